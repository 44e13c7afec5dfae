// The debug-output listener of the installer tests.
#include "DebugOutputListener.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "PrefixFiles.h"

namespace kelvane_test {

namespace {

// The writer's process id takes the first 4 bytes, which leaves 4092 for the text and its
// terminator.
constexpr DWORD kBufferBytes = 4096;
constexpr auto kDrainTimeout = std::chrono::seconds(20);
// A writer holds the buffer's events while it writes, and up to 10 s while
// it waits for a reader that went away.
constexpr auto kTakeTimeout = std::chrono::seconds(30);

// A new event of that name, or nothing when one exists already: it belongs
// to another reader, or to a writer that has it open.
winsupport::UniqueKernelHandle CreateOwnEvent(const char* name)
{
    // The event resets itself and starts unset, so one signal lets one waiter through.
    winsupport::UniqueKernelHandle event(::CreateEventA(nullptr, FALSE, FALSE, name));
    // CreateEventA also succeeds when the name exists and then merely opens that event. Only the
    // last error tells, so it must be read before another system call changes it.
    if (event && ::GetLastError() == ERROR_ALREADY_EXISTS) {
        event.Reset();
    }
    return event;
}

} // namespace

// The events come first, since owning them proves that no other reader is active. The thread
// starts last, when all it uses is ready; an exception before that leaves no thread to join.
DebugOutputListener::DebugOutputListener()
{
    TakeBuffer();
    mapping_.Reset(::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        kBufferBytes, "DBWIN_BUFFER"));
    if (mapping_) {
        view_.Reset(::MapViewOfFile(mapping_.Get(), FILE_MAP_READ, 0, 0, kBufferBytes));
    }
    if (!view_) {
        throw std::runtime_error("the debug-output buffer cannot be mapped");
    }
    thread_ = std::thread([this] { Receive(); });
}

void DebugOutputListener::TakeBuffer()
{
    const auto deadline = std::chrono::steady_clock::now() + kTakeTimeout;
    for (;;) {
        bufferReady_ = CreateOwnEvent("DBWIN_BUFFER_READY");
        dataReady_ = CreateOwnEvent("DBWIN_DATA_READY");
        if (bufferReady_ && dataReady_) {
            return;
        }
        // Both events are given up, even if only one was obtained. If it were kept, the next round
        // would find its name in use by this very object and could never succeed.
        bufferReady_.Reset();
        dataReady_.Reset();
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the debug-output buffer is in use by another listener");
        }
        ::Sleep(100);
    }
}

DebugOutputListener::~DebugOutputListener()
{
    // The thread sees the flag within about 50 ms, the length of its wait. It must be joined
    // before the members go, because it reads the view and the events.
    stop_ = true;
    thread_.join();
}

// Runs on the listener's thread. The first signal admits a writer; after that, each message is
// copied out before the buffer is released again, because the next writer overwrites it.
void DebugOutputListener::Receive()
{
    const auto* buffer = static_cast<const char*>(view_.Get());
    ::SetEvent(bufferReady_.Get());
    while (!stop_) {
        if (::WaitForSingleObject(dataReady_.Get(), 50) != WAIT_OBJECT_0) {
            continue;
        }
        DWORD processId = 0;
        std::memcpy(&processId, buffer, sizeof(processId));
        const char* text = buffer + sizeof(DWORD);
        // The length is bounded in case the text has no terminator within the buffer.
        std::string message(text, ::strnlen(text, kBufferBytes - sizeof(DWORD)));
        {
            const std::lock_guard lock(mutex_);
            messages_.emplace_back(processId, std::move(message));
        }
        received_.notify_all();
        ::SetEvent(bufferReady_.Get());
    }
}

// Sends a marker down the same channel. The buffer holds one message at a time, so once the marker
// is in, the messages written before it are too.
void DebugOutputListener::Drain()
{
    // The number makes each marker unique, so one left from an earlier call cannot end the wait
    // too soon.
    static std::atomic<int> next{0};
    const std::string marker = "kelvane-test drain " + std::to_string(++next);
    ::OutputDebugStringA(marker.c_str());
    std::unique_lock lock(mutex_);
    const DWORD self = ::GetCurrentProcessId();
    // The condition is tested before the first wait, so a marker that arrived before the lock was
    // taken is not missed.
    const bool arrived = received_.wait_for(lock, kDrainTimeout, [&] {
        for (const auto& [processId, text] : messages_) {
            if (processId == self && text == marker) {
                return true;
            }
        }
        return false;
    });
    if (!arrived) {
        throw std::runtime_error("the debug output did not arrive");
    }
}

void DebugOutputListener::Clear()
{
    const std::lock_guard lock(mutex_);
    messages_.clear();
}

std::vector<std::string> DebugOutputListener::LinesOf(DWORD processId)
{
    std::string text;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& [from, message] : messages_) {
            if (from == processId) {
                // Messages are joined before they are split, because a line may come in pieces:
                // "ab" and then "c\n" give the one line "abc".
                text += message;
            }
        }
    }
    return SplitLines(text);
}

DebugOutputListener& SessionListener()
{
    // If the constructor throws, the next call tries again. The object lasts until the program
    // ends, when its destructor stops the thread.
    static DebugOutputListener listener;
    return listener;
}

} // namespace kelvane_test
