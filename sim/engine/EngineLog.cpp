// The engine program's log file.
#include "engine/EngineLog.h"

#include <cstdio>

namespace zelmsim {

// Opens the log file if a path is given and appends lines to it, each handed to the system in one
// unbuffered write; without an open file, Line does nothing.
EngineLog::EngineLog(const std::string& path)
{
    if (!path.empty()) {
        file_.Reset(::CreateFileA(path.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    }
}

void EngineLog::Line(const std::string& text)
{
    if (!file_) {
        return;
    }
    const std::string line = text + "\r\n";
    DWORD written = 0;
    ::WriteFile(file_.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::string EngineLog::Hex(const std::uint8_t* bytes, std::size_t count)
{
    std::string text;
    text.reserve(count * 3);
    // Room for a space, two digits and the terminator; bytes 0x10 and 0x05 become "10 05".
    char digits[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += digits;
    }
    return text;
}

} // namespace zelmsim
