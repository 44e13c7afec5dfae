// Requests and their completion.
#include "ProgrammingRequest.h"

// The event is manual-reset and starts unsignalled. Once set it stays set, so any number of
// waiters, early or late, get through.
ProgrammingRequest::ProgrammingRequest(std::uint64_t id, UINT message)
    : id_(id), message_(message), finished_(::CreateEventA(nullptr, TRUE, FALSE, nullptr))
{
}

void ProgrammingRequest::Finish(const RequestOutcome& outcome) noexcept
{
    {
        winsupport::CriticalSectionLock lock(lock_);
        if (isFinished_) {
            return;
        }
        try {
            outcome_ = outcome;
        } catch (...) {
            // Copying the text can run out of memory. The text is the last member, so the numbers
            // are already copied; the request still finishes, with an empty text.
            outcome_.statusText.clear();
        }
        isFinished_ = true;
    }
    ::SetEvent(finished_.Get());
}

bool ProgrammingRequest::IsFinished() const noexcept
{
    winsupport::CriticalSectionLock lock(lock_);
    return isFinished_;
}

// A timeout of 0 only tests the event and returns at once.
bool ProgrammingRequest::Wait(DWORD timeoutMs) const noexcept
{
    return ::WaitForSingleObject(finished_.Get(), timeoutMs) == WAIT_OBJECT_0;
}

RequestOutcome ProgrammingRequest::Outcome() const
{
    winsupport::CriticalSectionLock lock(lock_);
    return outcome_;
}
