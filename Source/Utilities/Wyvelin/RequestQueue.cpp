// Registering, posting, taking and ending the worker's requests.
#include "RequestQueue.h"

#include <utility>

using winsupport::CriticalSectionLock;

HRESULT RequestQueue::Submit(Submission submission, RequestTicket* ticket)
{
    std::shared_ptr<ProgrammingRequest> request;
    {
        // The interlock test and the registration share one lock, so two checked requests cannot
        // both be accepted. An unchecked request passes even while the interlock is held.
        CriticalSectionLock lock(lock_);
        if (submission.checked && interlock_ != 0) {
            return kInterlocked;
        }
        request = std::make_shared<ProgrammingRequest>(nextId_++, submission.message);
        request->dumpFile = std::move(submission.dumpFile);
        request->call = std::move(submission.call);
        request->hexPath = std::move(submission.hexPath);
        // Registered before the post, since the worker may call Take as soon as the message
        // arrives.
        outstanding_[request->Id()] = request;
        if (submission.checked) {
            interlock_ = request->Id();
        }
    }
    // Called outside the lock, so the callback may use the queue itself.
    if (submission.onAccepted) {
        submission.onAccepted();
    }
    if (FAILED(poster_(submission.message, submission.wParam, request->Id()))) {
        {
            CriticalSectionLock lock(lock_);
            outstanding_.erase(request->Id());
            // Compared by identity, because CancelAll may have freed the interlock meanwhile and a
            // newer request may hold it.
            if (interlock_ == request->Id()) {
                interlock_ = 0;
            }
        }
        request->Finish(RequestOutcome{});
        return E_FAIL;
    }
    if (ticket) {
        *ticket = RequestTicket(request);
    }
    return S_OK;
}

// Finding and removing happen under one lock, so of a worker, Withdraw and CancelAll only one gets
// the request and ends it. The interlock stays held until Finish.
std::shared_ptr<ProgrammingRequest> RequestQueue::Take(std::uint64_t id)
{
    CriticalSectionLock lock(lock_);
    const auto found = outstanding_.find(id);
    if (found == outstanding_.end()) {
        return nullptr;
    }
    auto request = found->second;
    outstanding_.erase(found);
    return request;
}

void RequestQueue::Finish(const std::shared_ptr<ProgrammingRequest>& request,
                          const RequestOutcome& outcome)
{
    if (!request) {
        return;
    }
    request->dumpFile.Discard(); // a dump not committed by its Read leaves the target alone
    {
        CriticalSectionLock lock(lock_);
        if (interlock_ == request->Id()) {
            interlock_ = 0;
        }
    }
    // The interlock is already free here, so whoever acts on the outcome can submit a checked
    // request at once.
    request->Finish(outcome);
}

void RequestQueue::Withdraw(std::uint64_t id)
{
    if (const auto request = Take(id)) {
        Finish(request, RequestOutcome{});
    }
}

void RequestQueue::CancelAll()
{
    std::map<std::uint64_t, std::shared_ptr<ProgrammingRequest>> cancelled;
    {
        CriticalSectionLock lock(lock_);
        // Swapped out under the lock and ended outside it, so that ending a request cannot block
        // the queue.
        cancelled.swap(outstanding_);
        interlock_ = 0;
    }
    for (auto& [id, request] : cancelled) {
        request->Finish(RequestOutcome{});
    }
}

bool RequestQueue::IsInterlocked() const
{
    CriticalSectionLock lock(lock_);
    return interlock_ != 0;
}
