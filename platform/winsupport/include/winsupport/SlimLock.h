// A mutex and a condition variable on the platform's slim reader/writer
// lock, usable with std::lock_guard and std::unique_lock. The toolchain's
// std::mutex and std::condition_variable take a round trip to the system for
// every contended lock, wait and wake (about ten times slower under Wine),
// which threads that hand work to each other all the time cannot afford.
// No <windows.h> here: code with kernel names of its own includes this.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>

namespace winsupport {

class SlimMutex {
public:
    SlimMutex() noexcept = default;
    SlimMutex(const SlimMutex&) = delete;
    SlimMutex& operator=(const SlimMutex&) = delete;

    void lock() noexcept;
    bool try_lock() noexcept;
    void unlock() noexcept;

private:
    friend class SlimConditionVariable;
    void* lock_ = nullptr; // the platform's lock, one pointer wide
};

// Re-entrant on the owning thread, for state whose callbacks come back in.
class SlimRecursiveMutex {
public:
    SlimRecursiveMutex() noexcept = default;
    SlimRecursiveMutex(const SlimRecursiveMutex&) = delete;
    SlimRecursiveMutex& operator=(const SlimRecursiveMutex&) = delete;

    void lock() noexcept;
    bool try_lock() noexcept;
    void unlock() noexcept;

private:
    SlimMutex mutex_;
    unsigned long owner_ = 0; // thread id while held
    unsigned depth_ = 0;
};

class SlimConditionVariable {
public:
    SlimConditionVariable() noexcept = default;
    SlimConditionVariable(const SlimConditionVariable&) = delete;
    SlimConditionVariable& operator=(const SlimConditionVariable&) = delete;

    void notify_one() noexcept;
    void notify_all() noexcept;

    void wait(std::unique_lock<SlimMutex>& lock) noexcept { WaitMs(lock, kForever); }
    template <typename Predicate> void wait(std::unique_lock<SlimMutex>& lock, Predicate ready)
    {
        while (!ready()) {
            wait(lock);
        }
    }
    // Answers whether ready() held before the time passed.
    template <typename Rep, typename Period, typename Predicate>
    bool wait_for(std::unique_lock<SlimMutex>& lock, std::chrono::duration<Rep, Period> time,
                  Predicate ready)
    {
        const auto deadline = std::chrono::steady_clock::now() + time;
        while (!ready()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return ready();
            }
            WaitMs(lock,
                   static_cast<unsigned long>(std::min<long long>(left.count(), kForever - 1)));
        }
        return true;
    }

private:
    static constexpr unsigned long kForever = 0xFFFFFFFF;
    void WaitMs(std::unique_lock<SlimMutex>& lock, unsigned long milliseconds) noexcept;

    void* variable_ = nullptr; // the platform's condition variable
};

} // namespace winsupport
