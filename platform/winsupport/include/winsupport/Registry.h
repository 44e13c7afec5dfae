// Small registry reads and writes over owned keys.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include <windows.h>

#include "winsupport/UniqueHandle.h"

namespace winsupport {

inline UniqueRegKey OpenRegKey(HKEY root, const std::string& path,
                               REGSAM access = KEY_READ) noexcept
{
    UniqueRegKey key;
    if (::RegOpenKeyExA(root, path.c_str(), 0, access, key.Put()) != ERROR_SUCCESS) {
        key.Reset();
    }
    return key;
}

inline UniqueRegKey CreateRegKey(HKEY root, const std::string& path) noexcept
{
    UniqueRegKey key;
    if (::RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                          key.Put(), nullptr) != ERROR_SUCCESS) {
        key.Reset();
    }
    return key;
}

inline std::optional<std::string> ReadRegString(HKEY key, const char* name)
{
    DWORD type = 0;
    DWORD size = 0;
    if (!key || ::RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return std::nullopt;
    }
    std::string value(size, '\0');
    if (::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                           &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.resize(size);
    while (!value.empty() && value.back() == '\0') {
        value.pop_back();
    }
    return value;
}

// A string value that takes at most maxBytes bytes, its terminator included
// when it has one: a longer value, or one that is not a string, counts as
// unreadable. A stored string need not end in a terminator; one is added.
inline std::optional<std::string> ReadRegString(HKEY key, const char* name, DWORD maxBytes)
{
    std::string value(maxBytes + 1, '\0');
    DWORD type = 0;
    DWORD size = maxBytes;
    if (!key ||
        ::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                           &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return std::nullopt;
    }
    value.resize(std::min<DWORD>(size, maxBytes));
    value.resize(std::strlen(value.c_str()));
    return value;
}

inline std::optional<DWORD> ReadRegDword(HKEY key, const char* name) noexcept
{
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (!key ||
        ::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD) {
        return std::nullopt;
    }
    return value;
}

// The raw bytes of a binary value of at most maxBytes (none when it is
// missing, longer or not binary).
inline std::optional<std::vector<std::uint8_t>> ReadRegBinary(HKEY key, const char* name,
                                                              DWORD maxBytes = 256)
{
    DWORD type = 0;
    std::vector<std::uint8_t> data(maxBytes);
    DWORD size = maxBytes;
    if (!key ||
        ::RegQueryValueExA(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS ||
        type != REG_BINARY) {
        return std::nullopt;
    }
    data.resize(size);
    return data;
}

inline bool WriteRegString(HKEY key, const char* name, const std::string& value) noexcept
{
    return key &&
           ::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
}

inline bool WriteRegDword(HKEY key, const char* name, DWORD value) noexcept
{
    return key && ::RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                   sizeof(value)) == ERROR_SUCCESS;
}

} // namespace winsupport
