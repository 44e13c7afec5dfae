// Module state of a server: instance handle, path and lock count.
#include "comserver/Module.h"

namespace comserver {
namespace {

HINSTANCE g_instance = nullptr;
LONG g_locks = 0;

// The module that holds this code, also when DllMain did not set it.
HINSTANCE OwnModule() noexcept
{
    HMODULE module = nullptr;
    ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCSTR>(&g_locks), &module);
    return module;
}

} // namespace

void Module::SetInstance(HINSTANCE instance) noexcept
{
    g_instance = instance;
}

HINSTANCE Module::Instance() noexcept
{
    return g_instance ? g_instance : OwnModule();
}

std::string Module::Path()
{
    std::string path(MAX_PATH, '\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameA(Instance(), path.data(),
                                                  static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

void Module::Lock() noexcept
{
    ::InterlockedIncrement(&g_locks);
}

void Module::Unlock() noexcept
{
    ::InterlockedDecrement(&g_locks);
}

long Module::LockCount() noexcept
{
    return ::InterlockedCompareExchange(&g_locks, 0, 0);
}

} // namespace comserver
