// The engine's command line: the fixed arguments the link passes, then the
// options of the work folder's option file. Also which tools folders may name
// the program: the folder decides what runs, so it must say so plainly.
#pragma once

#include <string>
#include <string_view>

// The options an option file's text gives: on each line, everything before
// the first "//", followed by one blank. CR LF and LF line ends read alike.
std::string EmuOptionsFromText(std::string_view text);

// "\"<program>\" -pdes -chip <chip> -fin <flash input file> -v2 -iapp " + options.
std::string EmuCommandLine(const std::string& program, const std::string& chip,
                           const std::string& flashInputFile, const std::string& options);

// A tools folder the program may be run from: not empty, absolute (a drive
// letter and ":\", or a UNC path), and without a double quote or a control
// character, which would change what the command line names.
bool IsPlainToolsFolder(std::string_view folder);

// The longest command line process creation takes, without its terminator.
inline constexpr std::size_t kMaxEmuCommandLine = 32766;
