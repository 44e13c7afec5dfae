// The real-time clock of the pod operations.
#include "CallClock.h"

#include <winsupport/PerformanceClock.h>

CallClock::Duration CallClock::Now()
{
    return winsupport::PerformanceNow();
}

void CallClock::WaitUntil(Duration deadline)
{
    winsupport::WaitUntil(deadline);
}

CallClock& CallClock::RealTime()
{
    static CallClock clock;
    return clock;
}
