// Test double of a device co-installer, named in a phantom pod's driver key
// ("CoInstallers32"): the system calls it for each device installer request
// on that pod while the key is there. It appends the request's number to the
// file beside itself with ".log" appended to its name.
#include <cstdio>
#include <cstring>

#include <windows.h>

#include <setupapi.h>

namespace {

HMODULE ThisModule()
{
    HMODULE module = nullptr;
    ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCSTR>(&ThisModule), &module);
    return module;
}

} // namespace

extern "C" __declspec(dllexport) DWORD CALLBACK CoInstaller(DI_FUNCTION request, HDEVINFO,
                                                            PSP_DEVINFO_DATA, void*)
{
    char path[MAX_PATH + 8] = {};
    const DWORD length = ::GetModuleFileNameA(ThisModule(), path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        std::strcat(path, ".log");
        if (FILE* log = std::fopen(path, "a")) {
            std::fprintf(log, "%u\n", static_cast<unsigned>(request));
            std::fclose(log);
        }
    }
    return NO_ERROR;
}
