// The folder of the module (program or library) that holds a given address,
// for files and libraries that lie beside it.
#pragma once

#include <string>

#include <windows.h>

namespace winsupport {

// With a trailing backslash; empty when it cannot be had.
inline std::string ModuleFolderOf(const void* address)
{
    HMODULE module = nullptr;
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCSTR>(address), &module)) {
        return {};
    }
    char path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameA(module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return {};
    }
    const std::string file(path, length);
    return file.substr(0, file.find_last_of("\\/") + 1);
}

} // namespace winsupport
