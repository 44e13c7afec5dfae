// Command-line parsing.
#include "WyvelinCommandLineInfo.h"

#include <windows.h>
#include <shellapi.h>

#include <winsupport/Bstr.h>

namespace {

// Ignores case, so "embedding" and "EMBEDDING" both match "Embedding".
bool SameText(const std::string& a, const char* b)
{
    return ::lstrcmpiA(a.c_str(), b) == 0;
}

} // namespace

void CWyvelinCommandLineInfo::ParseParam(const std::string& param, bool flag, bool last)
{
    if (flag) {
        if (SameText(param, "Embedding")) {
            runEmbedded = true;
        } else if (SameText(param, "Automation")) {
            runAutomated = true;
        } else if (SameText(param, "unregserver")) {
            // Removes the registration: never taken for the "r" rule below.
            unregister = true;
        } else if (param.find('r') != std::string::npos) {
            // Unlike the names above, this test minds case and position: "Register" counts through
            // its last letter, while "R" sets nothing.
            registerOnly = true;
        }
        return;
    }
    // With "a.hex b.hex" the first name stays in fileName, while hexPath is overwritten each time
    // and ends as b.hex.
    if (fileName.empty()) {
        fileName = param;
        shellCommand = ShellCommand::Open;
    }
    hexPath = param;
    // A HEX file is loaded only when the plain parameter ends the line: "a.hex /x" fills hexPath
    // but leaves loadHex false.
    if (last && !param.empty()) {
        loadHex = true;
    }
}

void CWyvelinCommandLineInfo::ParseArguments(const std::vector<std::string>& arguments)
{
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "/" or "-" becomes an empty flag, which matches none of the rules.
        const bool flag = !argument.empty() && (argument[0] == '/' || argument[0] == '-');
        ParseParam(flag ? argument.substr(1) : argument, flag, i + 1 == arguments.size());
    }
}

void CWyvelinCommandLineInfo::ParseCommandLine()
{
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    // Index 0 is the program's own name. When the split failed, the list stays empty and every
    // setting keeps its default.
    for (int i = 1; wide && i < count; ++i) {
        winsupport::Bstr text(winsupport::Bstr::Adopt(::SysAllocString(wide[i])));
        arguments.push_back(text.ToString());
    }
    if (wide) {
        ::LocalFree(wide);
    }
    ParseArguments(arguments);
}
