// The pod link's two environment switches (ZELMNODECRYPT, ZELMUSBNOFWLOAD):
// each turns its step off when set to a value that begins with a lower-case
// "n".
#pragma once

#include <string>

#include <windows.h>

inline bool EnvironmentSwitchedOff(const char* name)
{
    const DWORD size = ::GetEnvironmentVariableA(name, nullptr, 0);
    if (size == 0) {
        return false;
    }
    std::string value(size, '\0');
    ::GetEnvironmentVariableA(name, value.data(), size);
    return value[0] == 'n';
}
