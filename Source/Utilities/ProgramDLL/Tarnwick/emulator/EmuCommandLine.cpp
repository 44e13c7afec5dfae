// The engine's command line and the option file's text.
#include "EmuCommandLine.h"

#include <cctype>

// Builds the text that starts the engine and checks the folder it is started from. The option
// file's lines are flattened into one string, which goes unchanged to the end of the fixed
// arguments; the folder test stands apart, and no state is kept between calls.
std::string EmuOptionsFromText(std::string_view text)
{
    std::string options;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Without a "//", find gives npos and the whole line is kept: "-a 1 // x\r\n-b" becomes
        // "-a 1  -b ".
        options.append(line.substr(0, line.find("//")));
        options += ' ';
    }
    return options;
}

std::string EmuCommandLine(const std::string& program, const std::string& chip,
                           const std::string& flashInputFile, const std::string& options)
{
    return "\"" + program + "\" -pdes -chip " + chip + " -fin " + flashInputFile + " -v2 -iapp " +
           options;
}

bool IsPlainToolsFolder(std::string_view folder)
{
    for (const char c : folder) {
        // The cast keeps bytes above 0x7F from reaching iscntrl as negative values, which is
        // undefined.
        if (c == '"' || std::iscntrl(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    const bool drive = folder.size() >= 3 && std::isalpha(static_cast<unsigned char>(folder[0])) &&
                       folder[1] == ':' && folder[2] == '\\';
    const bool unc = folder.size() > 2 && folder.substr(0, 2) == "\\\\";
    return drive || unc;
}
