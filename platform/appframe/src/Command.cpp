// Resource strings and the two halves of a command string.
#include "appframe/Command.h"

namespace appframe {

// Reads strings from the program's own resources and splits a command string at its first newline
// into prompt and tip.
std::string LoadResourceString(UINT id)
{
    char buffer[1024] = {};
    const int length = ::LoadStringA(::GetModuleHandleA(nullptr), id, buffer, sizeof(buffer));
    return std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

std::string PromptOf(const std::string& commandString)
{
    return commandString.substr(0, commandString.find('\n'));
}

std::string TipOf(const std::string& commandString)
{
    const size_t split = commandString.find('\n');
    // "Open a file\nOpen" gives "Open"; without a newline the tip is empty and PromptOf returns
    // everything.
    return split == std::string::npos ? std::string() : commandString.substr(split + 1);
}

} // namespace appframe
