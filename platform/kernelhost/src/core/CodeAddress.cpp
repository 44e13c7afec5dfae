// Names an address in code by its module and offset, for reports of faults
// and of routines the host has no source place for.
#include <windows.h>

#include <cstdio>
#include <string>

#include "core/Violations.h"

namespace kernelhost::core {

std::string CodeAddress(const void* address)
{
    HMODULE module = nullptr;
    char path[MAX_PATH] = "?";
    if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                 GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCSTR>(address), &module)) {
        ::GetModuleFileNameA(module, path, sizeof path);
    }
    std::string name = path;
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    char offset[32];
    std::snprintf(offset, sizeof offset, "+0x%llx",
                  static_cast<unsigned long long>(static_cast<const char*>(address) -
                                                  reinterpret_cast<const char*>(module)));
    return name + offset;
}

} // namespace kernelhost::core
