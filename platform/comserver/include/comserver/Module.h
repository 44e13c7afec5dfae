// The server module: its instance handle and the lock count behind
// DllCanUnloadNow (live objects, class-factory locks and running threads).
#pragma once

#include <string>
#include <windows.h>

namespace comserver {

class Module {
public:
    static void SetInstance(HINSTANCE instance) noexcept;
    static HINSTANCE Instance() noexcept;
    // Full path of the server's DLL, in the system's 8-bit code page and in
    // UTF-16 (for the type library calls); empty when it cannot be had.
    static std::string Path();
    static std::wstring WidePath();

    static void Lock() noexcept;
    static void Unlock() noexcept;
    static long LockCount() noexcept;
};

// Holds one module lock for a scope or an object's life.
class ModuleLock {
public:
    ModuleLock() noexcept { Module::Lock(); }
    ModuleLock(const ModuleLock&) noexcept { Module::Lock(); }
    ModuleLock& operator=(const ModuleLock&) noexcept { return *this; }
    ~ModuleLock() { Module::Unlock(); }
};

} // namespace comserver
