// The installer reports every step, and only, through the debugger output.
#pragma once

namespace kelvane {

// Formats one line (printf style) and writes it with OutputDebugStringA.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A text for "%s" that may be null.
inline const char* Shown(const char* text) noexcept
{
    return text ? text : "";
}

} // namespace kelvane
