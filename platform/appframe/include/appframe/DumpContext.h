// Diagnostic dump target of the framework: text written to it goes to the
// debugger output, and to nowhere in a build without a debugger attached.
#pragma once

#include <string>
#include <windows.h>

namespace appframe {

class DumpContext {
public:
    DumpContext& operator<<(const std::string& text)
    {
        OutputDebugStringA(text.c_str());
        return *this;
    }
    DumpContext& operator<<(const char* text)
    {
        OutputDebugStringA(text ? text : "");
        return *this;
    }
};

} // namespace appframe
