// Virtual time: the clock moves only when every host thread waits, then
// jumps to the earliest deadline, so driver time-outs cost no real time.
#include <chrono>

#include "HostFixture.h"

namespace {

using hosttest::HostFixture;
using kernelhost::Seconds;

LARGE_INTEGER Relative(kernelhost::Ticks ticks)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -ticks;
    return timeout;
}

class VirtualTime : public HostFixture {};

TEST_F(VirtualTime, TimeOutPassesInVirtualTime)
{
    const auto start = std::chrono::steady_clock::now();
    KEVENT event;
    const NTSTATUS status = host.Run([&] {
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        LARGE_INTEGER timeout = Relative(Seconds(30));
        return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    EXPECT_EQ(status, STATUS_TIMEOUT);
    EXPECT_EQ(host.Now(), Seconds(30));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A waiter with a long time-out is woken by another host thread whose own
// shorter time-out ran out first; the clock stops at that earlier deadline.
TEST_F(VirtualTime, JumpsToTheEarliestDeadline)
{
    KEVENT event;
    KEVENT never;
    host.Run([&] {
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        KeInitializeEvent(&never, NotificationEvent, FALSE);
    });
    NTSTATUS longWait = STATUS_PENDING;
    kernelhost::Ticks wokeAt = 0;
    host.Start([&] {
        LARGE_INTEGER timeout = Relative(Seconds(10));
        longWait = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
        wokeAt = host.Now();
    });
    host.Start([&] {
        LARGE_INTEGER timeout = Relative(Seconds(3));
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    host.JoinStarted();
    EXPECT_EQ(longWait, STATUS_SUCCESS);
    EXPECT_EQ(wokeAt, Seconds(3));
    EXPECT_EQ(host.Run([&] { return KeReadStateEvent(&event); }), 0) << "an auto-reset event";
}

// A thread outside the host (a client waiting in real time) does not hold
// the clock back; a test may move it on.
TEST_F(VirtualTime, TestsMayAdvanceTheClock)
{
    host.Advance(Seconds(2));
    EXPECT_EQ(host.Now(), Seconds(2));
}

} // namespace
