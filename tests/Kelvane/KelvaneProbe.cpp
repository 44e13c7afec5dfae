// The installer probe: the tests' stand-in for the product's setup program.
// Calls fnKelvane with the folder named on its command line ("-null": a null
// folder) and exits with its result.
#include <cstdio>
#include <cstring>

#include "Kelvane.h"

int main(int argc, char** argv)
{
    const char* folder = argc > 1 && std::strcmp(argv[1], "-null") != 0 ? argv[1] : nullptr;
    const int result = fnKelvane(folder);
    std::printf("fnKelvane = %d\n", result);
    return result;
}
