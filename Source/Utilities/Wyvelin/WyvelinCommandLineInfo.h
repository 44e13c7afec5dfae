// The programmer's command line: the framework's flags (started for
// automation, unregister), a flag holding a lower-case "r" (register and
// exit), and a HEX file to load.
#pragma once

#include <string>
#include <vector>

class CWyvelinCommandLineInfo {
public:
    enum class ShellCommand { New, Open };

    // Each parameter in order; a flag is given without its "/" or "-".
    void ParseParam(const std::string& param, bool flag, bool last);
    // The process's own command line.
    void ParseCommandLine();
    void ParseArguments(const std::vector<std::string>& arguments);

    ShellCommand shellCommand = ShellCommand::New;
    std::string fileName; // the first plain parameter: the shell's Open
    bool runEmbedded = false;
    bool runAutomated = false;
    bool unregister = false;
    bool registerOnly = false;
    bool loadHex = false;
    std::string hexPath;
};
