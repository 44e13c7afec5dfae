// The process-wide state of the pod link objects.
#include "PodLinkProcessState.h"

using winsupport::CriticalSectionLock;

// Keeps the counters and the notify thread pointer behind one lock in a single object built on
// first use. The thread is given the address of the port list and fills it under its own lock, so
// list changes follow that lock while a thread exists. The two locks are taken one after the
// other, never nested.
PodLinkProcessState& PodLinkProcessState::Instance()
{
    static PodLinkProcessState state;
    return state;
}

void PodLinkProcessState::ObjectCreated()
{
    CriticalSectionLock hold(lock_);
    ++liveObjects_;
}

bool PodLinkProcessState::ObjectDestroyed()
{
    CriticalSectionLock hold(lock_);
    return --liveObjects_ == 0;
}

void PodLinkProcessState::UsbLinkOpened()
{
    CriticalSectionLock hold(lock_);
    ++usbLinks_;
}

void PodLinkProcessState::UsbLinkClosed()
{
    CriticalSectionLock hold(lock_);
    --usbLinks_;
}

bool PodLinkProcessState::AnyUsbLink()
{
    CriticalSectionLock hold(lock_);
    return usbLinks_ > 0;
}

std::shared_ptr<CUsbNotifyThread> PodLinkProcessState::EnsureNotifyThread()
{
    CriticalSectionLock hold(lock_);
    if (!notifyThread_) {
        auto thread = std::make_shared<CUsbNotifyThread>(&portList_, notifyEnvironment_);
        if (thread->Start()) {
            // A thread that fails to start is dropped, so the next call tries again.
            notifyThread_ = std::move(thread);
        }
    }
    return notifyThread_;
}

void PodLinkProcessState::SetNotifyEnvironmentForTesting(UsbNotifyEnvironment environment)
{
    CriticalSectionLock hold(lock_);
    notifyEnvironment_ = std::move(environment);
}

std::shared_ptr<CUsbNotifyThread> PodLinkProcessState::NotifyThread()
{
    CriticalSectionLock hold(lock_);
    return notifyThread_;
}

void PodLinkProcessState::StopNotifyThread()
{
    std::shared_ptr<CUsbNotifyThread> thread;
    {
        CriticalSectionLock hold(lock_);
        thread = std::move(notifyThread_);
    }
    if (thread) {
        // Stops outside the lock, so other callers are not held up during the wait.
        thread->Stop(kNotifyThreadStopMs);
    }
}

void PodLinkProcessState::ClearPortList()
{
    if (const std::shared_ptr<CUsbNotifyThread> thread = NotifyThread()) {
        CriticalSectionLock hold(thread->Lock());
        portList_.clear();
    } else {
        CriticalSectionLock hold(lock_);
        portList_.clear();
    }
}
