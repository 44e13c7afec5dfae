// Deadline waits end at their deadline, never before it, and sleep for all
// but a short tail, so that a wait does not keep a core busy.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "winsupport/PerformanceClock.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A clock that each read moves on by 1 us, and a sleep that moves it by the
// length asked plus how late the wake-up is; an early wake-up comes after at
// least half the length.
struct FakeTime {
    nanoseconds now{1s};
    nanoseconds wakeUpLateness{};
    int sleeps = 0;
    nanoseconds lastWake{};

    nanoseconds Read() { return now += 1us; }
    void Sleep(nanoseconds length)
    {
        ++sleeps;
        now += std::max(length + wakeUpLateness, length / 2);
        lastWake = now;
    }
};

struct WaitCase {
    nanoseconds wait;
    nanoseconds wakeUpLateness;
};

constexpr nanoseconds kTail = 200us;

class DeadlineWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(DeadlineWait, EndsAtTheDeadlineAndSpinsOnlyTheTail)
{
    const WaitCase c = GetParam();
    FakeTime time;
    time.wakeUpLateness = c.wakeUpLateness;
    const nanoseconds deadline = time.now + c.wait;
    winsupport::SpinTail tail(kTail, kTail);
    winsupport::WaitUntilOn(
        deadline, [&] { return time.Read(); }, [&](nanoseconds length) { time.Sleep(length); },
        tail);

    EXPECT_GE(time.now, deadline);
    if (c.wait > kTail) {
        EXPECT_GE(time.sleeps, 1);
        // After the last wake-up only the tail is left to spin on the counter.
        EXPECT_LE(time.now - time.lastWake, kTail + 2us);
    } else {
        EXPECT_EQ(time.sleeps, 0) << "a wait within the tail is spun, not slept";
    }
    if (c.wakeUpLateness >= nanoseconds::zero()) {
        EXPECT_LE(time.sleeps, 1) << "a wake-up on time or late needs no second sleep";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, DeadlineWait,
    ::testing::Values(WaitCase{-1ms, 0ns},    // already passed
                      WaitCase{0ns, 0ns},     // now
                      WaitCase{100us, 0ns},   // within the tail
                      WaitCase{1ms, 0ns},     // a busy poll's wait, woken on time
                      WaitCase{1ms, 150us},   // woken late, within the tail
                      WaitCase{1ms, 400us},   // woken after the deadline
                      WaitCase{1ms, -300us},  // woken early: sleeps again
                      WaitCase{5ms, 100us},   // the wait after a call's sequence
                      WaitCase{37ms, 120us})); // a chip's own time

// The tail follows how late wake-ups come: a busy machine's late wake-ups
// make it longer, so that waits end at their deadline again; wake-ups on time
// bring it back to its floor, so that a 1 ms wait mostly sleeps.
TEST(SpinTail, FollowsTheLatenessOfWakeUps)
{
    winsupport::SpinTail tail(100us, 700us);
    FakeTime time;
    const auto wait = [&](nanoseconds length) {
        const nanoseconds deadline = time.now + length;
        winsupport::WaitUntilOn(
            deadline, [&] { return time.Read(); }, [&](nanoseconds l) { time.Sleep(l); }, tail);
        EXPECT_GE(time.now, deadline);
        return time.now - deadline; // how late the wait ended
    };
    EXPECT_EQ(tail.Length(), 100us);

    time.wakeUpLateness = 400us;
    EXPECT_GT(wait(5ms), 250us) << "the first late wake-up overshoots";
    for (int i = 0; i < 40; ++i) {
        wait(5ms);
    }
    EXPECT_LT(wait(5ms), 20us);
    EXPECT_GE(tail.Length(), 380us);

    time.wakeUpLateness = 0ns;
    for (int i = 0; i < 60; ++i) {
        wait(1ms);
    }
    EXPECT_EQ(tail.Length(), 100us);
    const nanoseconds before = time.now;
    wait(1ms);
    EXPECT_GE(time.lastWake - before, 890us) << "a 1 ms wait sleeps all but the tail";

    time.wakeUpLateness = 20ms;
    for (int i = 0; i < 20; ++i) {
        wait(30ms);
    }
    EXPECT_EQ(tail.Length(), 700us) << "never more than the ceiling";
    // A busy poll's wait still sleeps a part of its length.
    time.wakeUpLateness = 0ns;
    const nanoseconds start = time.now;
    wait(1ms);
    EXPECT_GE(time.lastWake - start, 290us);
}

// A timer that wakes a sleep at the next whole millisecond, 150 us late, as
// Wine's does: with a grain of 1 ms a wait sleeps whole milliseconds once and
// spins the rest, so it ends at its deadline rather than most of a
// millisecond after it; a busy poll's wait still sleeps its fraction.
TEST(SpinTail, WholeMillisecondSleepsWhereTheTimerRoundsUp)
{
    struct RoundingTime : FakeTime {
        void Sleep(nanoseconds length)
        {
            ++sleeps;
            now += (length + 999'999ns) / 1ms * 1ms + 150us;
            lastWake = now;
        }
    };
    const auto overshoot = [](winsupport::SpinTail& tail, nanoseconds wait, int& sleeps) {
        RoundingTime time;
        const nanoseconds deadline = time.now + wait;
        winsupport::WaitUntilOn(
            deadline, [&] { return time.Read(); }, [&](nanoseconds l) { time.Sleep(l); }, tail);
        EXPECT_GE(time.now, deadline);
        sleeps = time.sleeps;
        return time.now - deadline;
    };
    int sleeps = 0;
    winsupport::SpinTail grained(200us, 200us, 1ms);
    EXPECT_LT(overshoot(grained, 5ms, sleeps), 5us);
    EXPECT_EQ(sleeps, 1);
    EXPECT_LT(overshoot(grained, 37300us, sleeps), 5us);
    EXPECT_EQ(sleeps, 1);
    overshoot(grained, 1ms, sleeps);
    EXPECT_EQ(sleeps, 1) << "a busy poll's wait sleeps its fraction";

    winsupport::SpinTail plain(200us, 200us);
    EXPECT_GT(overshoot(plain, 5ms, sleeps), 100us) << "without the grain the sleep overshoots";
}

TEST(PerformanceClock, RealWaitsNeverEndBeforeTheirDeadline)
{
    for (const nanoseconds wait : {nanoseconds(0), nanoseconds(50us), nanoseconds(1ms),
                                   nanoseconds(3ms)}) {
        for (int i = 0; i < 20; ++i) {
            const nanoseconds deadline = winsupport::PerformanceNow() + wait;
            winsupport::WaitUntil(deadline);
            ASSERT_GE(winsupport::PerformanceNow(), deadline) << "wait of " << wait.count() << " ns";
        }
    }
}

TEST(PerformanceClock, SleepsFromManyThreadsAtOnce)
{
    // Each thread takes a timer of its own from the pool for its sleep.
    std::vector<std::thread> threads;
    std::vector<int> done(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const nanoseconds deadline = winsupport::PerformanceNow() + 1ms;
                winsupport::WaitUntil(deadline);
                done[t] += winsupport::PerformanceNow() >= deadline;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const int n : done) {
        EXPECT_EQ(n, 20);
    }
}

} // namespace
