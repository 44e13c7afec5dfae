// tolk_run.exe, our own emulator engine program: the pod link's emulator
// transport starts it and talks to it through the shared area; it answers
// from the simulated pod and chip. See sim/README.md.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "engine/EngineSetting.h"

int main(int argc, char** argv)
{
    using namespace zelmsim;
    std::string error;
    const auto options = ParseEngineOptions(std::vector<std::string>(argv + 1, argv + argc),
                                            ReadEngineKnobSetting(), error);
    if (!options) {
        std::fprintf(stderr, "tolk_run: %s\n", error.c_str());
        std::fflush(stderr);
        return engine_exit::BadCommandLine;
    }
    EngineLink link;
    std::string missing;
    if (!link.Open(missing)) {
        std::fprintf(stderr, "tolk_run: \"%s\" is missing: no link started this engine\n",
                     missing.c_str());
        std::fflush(stderr);
        return engine_exit::NoSharedObjects;
    }
    return Engine(*options, link).Run();
}
