// A window that the interface thread sets and clears and that any thread may
// post to, and the heap records that travel with posted messages.
#pragma once

#include <atomic>
#include <memory>
#include <windows.h>

namespace appframe {

// Posts a heap record as the lParam of a message. The receiver takes it back
// with AdoptPosted; when the post fails (no window, a destroyed window, a
// full queue) the record is freed here, so it never leaks.
template <typename Record>
bool PostRecord(HWND window, UINT message, WPARAM wParam, std::unique_ptr<Record> record) noexcept
{
    if (!window ||
        !::PostMessageA(window, message, wParam, reinterpret_cast<LPARAM>(record.get()))) {
        return false;
    }
    record.release(); // the receiver owns it now
    return true;
}

// The receiving side of PostRecord.
template <typename Record> std::unique_ptr<Record> AdoptPosted(LPARAM lParam) noexcept
{
    return std::unique_ptr<Record>(reinterpret_cast<Record*>(lParam));
}

// For a window that goes: frees the records of `message` still queued for it.
// Clear the targets that post to it first, so that no new record follows.
template <typename Record> void DropPostedRecords(HWND window, UINT message) noexcept
{
    MSG msg;
    while (window && ::PeekMessageA(&msg, window, message, message, PM_REMOVE)) {
        if (msg.message != message) {
            // A filtered peek still takes WM_QUIT: it goes back for the loop.
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        AdoptPosted<Record>(msg.lParam);
    }
}

class PostTarget {
public:
    PostTarget() noexcept = default;
    PostTarget(const PostTarget&) = delete;
    PostTarget& operator=(const PostTarget&) = delete;

    // Set when the window is created and cleared before it is destroyed, both
    // on the thread that owns the window.
    void Set(HWND window) noexcept { window_.store(window); }
    void Clear() noexcept { window_.store(nullptr); }
    HWND Get() const noexcept { return window_.load(); }

    // False when there is no window or the post failed.
    bool Post(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const noexcept
    {
        const HWND window = Get();
        return window && ::PostMessageA(window, message, wParam, lParam);
    }

    template <typename Record>
    bool PostRecord(UINT message, WPARAM wParam, std::unique_ptr<Record> record) const noexcept
    {
        return appframe::PostRecord(Get(), message, wParam, std::move(record));
    }

private:
    std::atomic<HWND> window_{nullptr};
};

} // namespace appframe
