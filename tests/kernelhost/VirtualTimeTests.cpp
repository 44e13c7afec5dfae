// Virtual time: the clock moves only when every host thread waits, then
// jumps to the earliest deadline, so driver time-outs cost no real time.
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

// A week of virtual time: a host that waited for real would not end the test.
TEST_F(VirtualTime, TimeOutPassesInVirtualTime)
{
    constexpr kernelhost::Ticks kWeek = Seconds(7 * 24 * 3600);
    KEVENT event;
    const NTSTATUS status = host.Run([&] {
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        LARGE_INTEGER timeout = Relative(kWeek);
        return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    EXPECT_EQ(status, STATUS_TIMEOUT);
    EXPECT_EQ(host.Now(), kWeek);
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
    // Both start inside one host call: the clock cannot move before the
    // second is counted, or the first would wait alone and time out.
    host.Run([&] {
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
