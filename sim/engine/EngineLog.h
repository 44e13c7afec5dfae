// The engine program's log file (knob -log): one line per entry, written
// through at once, so that a test reads it while the engine runs and after
// the engine has crashed.
#pragma once

#include <string>

#include <windows.h>

#include "winsupport/UniqueHandle.h"

namespace zelmsim {

class EngineLog {
public:
    // Made afresh; an empty path keeps no log.
    explicit EngineLog(const std::string& path);

    void Line(const std::string& text);

    // "10 12 34 55", for payloads.
    static std::string Hex(const std::uint8_t* bytes, std::size_t count);

private:
    winsupport::UniqueFileHandle file_;
};

} // namespace zelmsim
