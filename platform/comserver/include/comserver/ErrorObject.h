// An object's last-error text as its failures describe themselves through
// the COM error object (winsupport/ErrorObject.h, DescribedFailures in
// MethodGuards.h).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "winsupport/SlimLock.h"

namespace comserver {

// The last-error text, counting its writes: a failed call shows it only when
// that call wrote it, never a text left by an earlier one. Threads that call
// one object directly (through the free-threaded marshaler) may write and
// read it at once, so it is read as a copy.
class ErrorText {
public:
    ErrorText() = default;
    ErrorText(const ErrorText&) = delete;
    ErrorText& operator=(const ErrorText&) = delete;

    ErrorText& operator=(std::string text)
    {
        {
            const std::lock_guard hold(mutex_);
            text_.swap(text);
        }
        writes_.fetch_add(1, std::memory_order_release);
        return *this; // the old text goes outside the lock
    }
    std::string Text() const
    {
        const std::lock_guard hold(mutex_);
        return text_;
    }
    operator std::string() const { return Text(); }
    unsigned long Writes() const noexcept { return writes_.load(std::memory_order_acquire); }

private:
    mutable winsupport::SlimMutex mutex_;
    std::string text_;
    std::atomic<unsigned long> writes_{0};
};

} // namespace comserver
