// A timer without a window: WM_TIMER arrives in the creating thread's own
// queue, with no window handle. Start and Kill belong on that thread.
#pragma once

#include <windows.h>

namespace appframe {

class ThreadTimer {
public:
    ThreadTimer() noexcept = default;
    ThreadTimer(const ThreadTimer&) = delete;
    ThreadTimer& operator=(const ThreadTimer&) = delete;
    ~ThreadTimer() { Kill(); }

    // The system picks the id of a timer without a window; 0 on failure.
    UINT_PTR Start(UINT elapseMs) noexcept
    {
        Kill();
        id_ = ::SetTimer(nullptr, 1, elapseMs, nullptr);
        return id_;
    }
    void Kill() noexcept
    {
        if (id_ != 0) {
            ::KillTimer(nullptr, id_);
            id_ = 0;
        }
    }
    UINT_PTR Id() const noexcept { return id_; }

private:
    UINT_PTR id_ = 0;
};

} // namespace appframe
