// The engine's standard output and error, read as they come by a thread of
// their own, so that an engine that writes more than a pipe holds never
// blocks. Output lines wait for PollIceMessages; the last error line goes into
// failure texts.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <windows.h>

#include "winsupport/UniqueHandle.h"

class EmuEngineOutput {
public:
    // Takes the read ends of the engine's standard output and error.
    EmuEngineOutput(winsupport::UniqueFileHandle output, winsupport::UniqueFileHandle error);
    ~EmuEngineOutput();
    EmuEngineOutput(const EmuEngineOutput&) = delete;
    EmuEngineOutput& operator=(const EmuEngineOutput&) = delete;

    // The next output line that begins with `prefix`; the lines before it are
    // dropped. None when `milliseconds` pass first or the output has ended.
    std::optional<std::string> NextLine(std::string_view prefix, DWORD milliseconds);
    // The engine's last non-empty line on standard error, or "".
    std::string LastErrorLine() const;

    // Longer lines are broken: they are dropped whole.
    static constexpr std::size_t kMaxLine = 4095;
    // Output lines kept unread; older ones are dropped.
    static constexpr std::size_t kKeptLines = 1000;

private:
    struct Stream {
        winsupport::UniqueFileHandle pipe;
        std::string partial;
        bool overlong = false; // the line being read is too long and is dropped
        bool ended = false;
    };

    void Run();
    void Pump(Stream& stream, bool output);
    void AddLine(std::string line, bool output);

    Stream output_;
    Stream error_;
    mutable std::mutex mutex_; // the lines and the end flags
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    std::string lastError_;
    bool outputEnded_ = false;
    winsupport::UniqueKernelHandle stop_;
    std::thread reader_;
};
