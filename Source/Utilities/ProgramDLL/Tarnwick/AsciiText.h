// Letter case of port names, instance ids and device paths: ASCII only, so
// that no locale changes what a name matches.
#pragma once

#include <string>

// ASCII upper case; other bytes stay as they are.
inline std::string ToUpperAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// ASCII lower case; other bytes stay as they are.
inline std::string ToLowerAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}
