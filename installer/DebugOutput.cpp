// Debugger output of the installer: one formatted line per call.
#include "DebugOutput.h"

#include <cstdarg>
#include <cstdio>
#include <windows.h>

namespace kelvane {

void Trace(const char* format, ...)
{
    // Paths and registry values end up in lines, so leave room for several.
    char line[2048];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    ::OutputDebugStringA(line);
}

} // namespace kelvane
