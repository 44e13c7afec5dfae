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

// A module's file name, grown until it fits: a name that fills the buffer
// may have been cut short.
template <typename Char, typename GetName>
std::basic_string<Char> PathOf(HMODULE module, GetName getName)
{
    std::basic_string<Char> path(MAX_PATH, Char{});
    for (;;) {
        const DWORD length = getName(module, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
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
    return PathOf<char>(Instance(), ::GetModuleFileNameA);
}

std::wstring Module::WidePath()
{
    return PathOf<wchar_t>(Instance(), ::GetModuleFileNameW);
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
