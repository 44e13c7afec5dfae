// The debug-output listener of the installer tests.
#include "DebugOutputListener.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "PrefixFiles.h"

namespace kelvane_test {

namespace {

constexpr DWORD kBufferBytes = 4096;
constexpr auto kDrainTimeout = std::chrono::seconds(20);

// A new event of that name; one that exists already belongs to another reader.
winsupport::UniqueKernelHandle CreateOwnEvent(const char* name)
{
    winsupport::UniqueKernelHandle event(::CreateEventA(nullptr, FALSE, FALSE, name));
    if (!event || ::GetLastError() == ERROR_ALREADY_EXISTS) {
        throw std::runtime_error("the debug-output buffer is in use by another listener");
    }
    return event;
}

} // namespace

DebugOutputListener::DebugOutputListener()
    : bufferReady_(CreateOwnEvent("DBWIN_BUFFER_READY")),
      dataReady_(CreateOwnEvent("DBWIN_DATA_READY"))
{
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

DebugOutputListener::~DebugOutputListener()
{
    stop_ = true;
    thread_.join();
}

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
        std::string message(text, ::strnlen(text, kBufferBytes - sizeof(DWORD)));
        {
            const std::lock_guard lock(mutex_);
            messages_.emplace_back(processId, std::move(message));
        }
        received_.notify_all();
        ::SetEvent(bufferReady_.Get());
    }
}

void DebugOutputListener::Drain()
{
    static std::atomic<int> next{0};
    const std::string marker = "kelvane-test drain " + std::to_string(++next);
    ::OutputDebugStringA(marker.c_str());
    std::unique_lock lock(mutex_);
    const DWORD self = ::GetCurrentProcessId();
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
                text += message;
            }
        }
    }
    return SplitLines(text);
}

} // namespace kelvane_test
