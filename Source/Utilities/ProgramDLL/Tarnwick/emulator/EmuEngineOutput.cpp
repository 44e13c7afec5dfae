// The engine's output pipes. Anonymous pipes have no overlapped reads, so the
// reader looks at both every few milliseconds and reads only what is there:
// it never blocks, and stopping it takes one event.
#include "EmuEngineOutput.h"

#include <algorithm>
#include <chrono>

namespace {
// The wait on the stop event doubles as the pause between two looks at the pipes, so a stop
// request cuts the pause short.
constexpr DWORD kPollMs = 2;
} // namespace

EmuEngineOutput::EmuEngineOutput(winsupport::UniqueFileHandle output,
                                 winsupport::UniqueFileHandle error)
    : stop_(::CreateEventA(nullptr, TRUE, FALSE, nullptr))
{
    output_.pipe = std::move(output);
    error_.pipe = std::move(error);
    // Started last, once both pipes are in place, since Run uses them at once.
    reader_ = std::thread([this] { Run(); });
}

EmuEngineOutput::~EmuEngineOutput()
{
    ::SetEvent(stop_.Get());
    // Run works on the members, so it must have returned before they are destroyed.
    reader_.join();
}

void EmuEngineOutput::Run()
{
    do {
        Pump(output_, true);
        Pump(error_, false);
    } while (::WaitForSingleObject(stop_.Get(), kPollMs) == WAIT_TIMEOUT);
}

void EmuEngineOutput::Pump(Stream& stream, bool output)
{
    if (stream.ended) {
        return;
    }
    char buffer[4096];
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(stream.pipe.Get(), nullptr, 0, nullptr, &available, nullptr)) {
            stream.ended = true; // every write end is closed: the engine has gone
            break;
        }
        // Empty but still open: leaves without passing the end marking below, which only the two
        // breaks reach.
        if (available == 0) {
            return;
        }
        DWORD read = 0;
        // Asks for no more than the peek reported, so the read finds its bytes waiting and does
        // not block.
        if (!::ReadFile(stream.pipe.Get(), buffer, std::min<DWORD>(available, sizeof buffer), &read,
                        nullptr) ||
            read == 0) {
            stream.ended = true;
            break;
        }
        for (DWORD i = 0; i < read; ++i) {
            const char c = buffer[i];
            if (c == '\n') {
                // The partial line lives in the stream, not on the stack, because a line may
                // arrive split over several reads or passes.
                if (!stream.overlong) {
                    AddLine(std::move(stream.partial), output);
                }
                stream.partial.clear();
                stream.overlong = false;
            } else if (c != '\r' && !stream.overlong) {
                stream.partial += c;
                // A line of 4095 characters is kept; the 4096th discards it, and the flag swallows
                // the rest up to the next line feed.
                if (stream.partial.size() > kMaxLine) {
                    stream.overlong = true;
                    stream.partial.clear();
                }
            }
        }
    }
    if (output) {
        std::lock_guard hold(mutex_);
        outputEnded_ = true;
    }
    // Wakes a waiting NextLine, which can then give up before its deadline.
    changed_.notify_all();
}

void EmuEngineOutput::AddLine(std::string line, bool output)
{
    {
        std::lock_guard hold(mutex_);
        if (!output) {
            // Blank lines are skipped so that they don't replace the last line with text.
            if (!line.empty()) {
                lastError_ = std::move(line);
            }
            return;
        }
        lines_.push_back(std::move(line));
        if (lines_.size() > kKeptLines) {
            lines_.pop_front();
        }
    }
    changed_.notify_all();
}

std::optional<std::string> EmuEngineOutput::NextLine(std::string_view prefix, DWORD milliseconds)
{
    // Fixed once, so lines that don't match cannot prolong the wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock hold(mutex_);
    for (;;) {
        while (!lines_.empty()) {
            std::string line = std::move(lines_.front());
            lines_.pop_front();
            if (line.compare(0, prefix.size(), prefix) == 0) {
                return line;
            }
        }
        // Tested only after the queue is drained: lines read before the pipe ended are still
        // delivered.
        if (outputEnded_) {
            return std::nullopt;
        }
        // A line that came in just as the time ran out gets one more pass through the queue.
        if (changed_.wait_until(hold, deadline) == std::cv_status::timeout && lines_.empty()) {
            return std::nullopt;
        }
    }
}

std::string EmuEngineOutput::LastErrorLine() const
{
    std::lock_guard hold(mutex_);
    return lastError_;
}
