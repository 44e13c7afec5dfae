// Plain 8-bit text on the clipboard.
#pragma once

#include <optional>
#include <string>
#include <windows.h>

namespace appframe {

// Empties the clipboard and, when the text is not empty, puts it there as
// CF_TEXT and as CF_UNICODETEXT (converted with the process's code page). False when the clipboard could not be opened or the memory not
// had; the clipboard is then left as it was.
bool PutClipboardText(HWND owner, const std::string& text);
// The CF_TEXT on the clipboard, if there is any.
std::optional<std::string> ClipboardText(HWND owner);

} // namespace appframe
