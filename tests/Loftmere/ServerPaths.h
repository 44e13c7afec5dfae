// Where the tests find the server DLLs of this build, as Windows paths.
#pragma once

#include <string>

// The build passes the DLL's path as the build machine writes it; Wine sees
// the build machine's root as drive Z:.
inline std::wstring WindowsPath(const char* path)
{
    std::wstring result = path[0] == '/' ? L"Z:" : L"";
    for (const char* c = path; *c; ++c) {
        result += *c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(*c));
    }
    return result;
}

inline std::wstring LoftmereDllPath()
{
    return WindowsPath(LOFTMERE_DLL);
}
