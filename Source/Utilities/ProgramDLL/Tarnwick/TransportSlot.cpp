// The current transport and the calls that hold it.
#include "TransportSlot.h"

#include <utility>

TransportSlot::Lease::~Lease()
{
    if (!transport_) {
        return;
    }
    {
        // Dropped under the lock, so that a waiting Replace sees the count
        // fall when it wakes.
        std::lock_guard hold(slot_.mutex_);
        transport_.reset();
    }
    slot_.callEnded_.notify_all();
}

TransportSlot::Lease TransportSlot::Acquire()
{
    std::lock_guard hold(mutex_);
    return Lease(*this, current_);
}

void TransportSlot::Replace(std::unique_ptr<CIceTransport> transport)
{
    std::shared_ptr<CIceTransport> previous;
    {
        std::unique_lock hold(mutex_);
        previous = std::exchange(current_, std::shared_ptr<CIceTransport>(std::move(transport)));
        callEnded_.wait(hold, [&] { return previous.use_count() <= 1; });
    }
    // Outside the lock: deleting a transport ends its device's threads.
    previous.reset();
}
