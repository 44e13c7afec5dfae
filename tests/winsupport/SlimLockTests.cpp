// The slim locks keep threads apart and hand work between them as the
// standard ones do.
#include <thread>

#include <gtest/gtest.h>

#include "winsupport/SlimLock.h"

namespace {

using winsupport::SlimConditionVariable;
using winsupport::SlimMutex;
using winsupport::SlimRecursiveMutex;

TEST(SlimLock, KeepsThreadsApart)
{
    SlimMutex mutex;
    // A plain long, raised by a separate read and write: without the lock the two threads would
    // overwrite each other's steps and the sum would fall short of 2 x 100000.
    long counter = 0;
    auto add = [&] {
        for (int i = 0; i < 100000; ++i) {
            std::lock_guard lock(mutex);
            counter = counter + 1;
        }
    };
    std::thread other(add);
    add();
    other.join();
    EXPECT_EQ(counter, 200000);
}

// The parity of `turn` says who may go: even is this thread's turn, odd the other's. This thread
// raises 0 to 1 and waits, the other raises 1 to 2, and so on to 4000. The predicate is tested
// under the lock, so a notification sent before the wait begins is not lost.
TEST(SlimLock, HandsTurnsBetweenThreads)
{
    SlimMutex mutex;
    SlimConditionVariable changed;
    int turn = 0;
    constexpr int kTurns = 2000;
    std::thread other([&] {
        for (int i = 0; i < kTurns; ++i) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return turn % 2 == 1; });
            ++turn;
            changed.notify_all();
        }
    });
    for (int i = 0; i < kTurns; ++i) {
        std::unique_lock lock(mutex);
        ++turn;
        changed.notify_all();
        changed.wait(lock, [&] { return turn % 2 == 0; });
    }
    other.join();
    EXPECT_EQ(turn, 2 * kTurns);
}

TEST(SlimLock, WaitForAnswersWhetherTheConditionCameInTime)
{
    SlimMutex mutex;
    SlimConditionVariable changed;
    bool ready = false;
    std::unique_lock lock(mutex);
    EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return ready; }));
    // Starts while this thread holds the mutex, so `ready` can't be set until `wait_for` releases
    // it.
    std::thread other([&] {
        std::lock_guard held(mutex);
        ready = true;
        changed.notify_one();
    });
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return ready; }));
    // Unlocked before the join: had the wait timed out, the other thread could still be blocked on
    // the mutex and the join would hang.
    lock.unlock();
    other.join();
}

TEST(SlimLock, RecursiveMutexReentersOnItsOwnThreadOnly)
{
    SlimRecursiveMutex mutex;
    mutex.lock();
    // The mutex is now held twice and needs two unlocks before another thread can take it.
    EXPECT_TRUE(mutex.try_lock());
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = mutex.try_lock(); }).join();
    EXPECT_FALSE(otherGotIt);
    mutex.unlock();
    std::thread([&] { otherGotIt = mutex.try_lock(); }).join();
    EXPECT_FALSE(otherGotIt); // still held once
    mutex.unlock();
    // The thread that takes the mutex also gives it back, since ownership belongs to the thread.
    std::thread([&] {
        otherGotIt = mutex.try_lock();
        if (otherGotIt) {
            mutex.unlock();
        }
    }).join();
    EXPECT_TRUE(otherGotIt);
}

} // namespace
