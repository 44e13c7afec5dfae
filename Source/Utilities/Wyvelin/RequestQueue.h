// The document's requests on their way to the worker: each is registered as
// outstanding under an identity of its own and posted to the worker with it;
// a checked request holds the interlock from its acceptance to its end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <windows.h>

#include <winsupport/CriticalSection.h>

#include "ProgrammingRequest.h"

class RequestQueue {
public:
    // Posts `message` to the worker with the request's identity as lParam;
    // S_OK when posted.
    using Poster = std::function<HRESULT(UINT message, WPARAM wParam, std::uint64_t request)>;

    // What Submit answers for a checked request while another holds the interlock.
    static constexpr HRESULT kInterlocked = HRESULT_FROM_WIN32(ERROR_BUSY);

    struct Submission {
        Submission(UINT message, WPARAM wParam = 0) : message(message), wParam(wParam) {}

        UINT message;
        WPARAM wParam;
        // Takes the interlock: refused while another checked request holds it.
        bool checked = false;
        // Runs once the request holds its place, before it is posted: what
        // its handler reads must be in place by then.
        std::function<void()> onAccepted;
        // What travels with the request.
        DumpFile dumpFile;
        std::function<HRESULT()> call;
        appframe::String hexPath; // the HEX file a File Load offers
    };

    explicit RequestQueue(Poster poster) : poster_(std::move(poster)) {}
    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;

    // S_OK: accepted and posted, and the ticket (when given) holds it.
    // kInterlocked: refused, nothing happened. E_FAIL: the post failed; the
    // request is withdrawn as never run, its interlock freed.
    HRESULT Submit(Submission submission, RequestTicket* ticket = nullptr);

    // The handler of a request takes it; null when it was withdrawn first.
    std::shared_ptr<ProgrammingRequest> Take(std::uint64_t id);
    // Ends a taken request with its outcome; a dump it did not commit goes,
    // and the interlock it held is freed.
    void Finish(const std::shared_ptr<ProgrammingRequest>& request, const RequestOutcome& outcome);
    // The requester gives up waiting: a request not taken yet never runs.
    void Withdraw(std::uint64_t id);
    // Every request not taken yet ends as never run; the interlock is freed.
    void CancelAll();

    bool IsInterlocked() const;

private:
    Poster poster_;
    mutable winsupport::CriticalSection lock_;
    // Under the lock.
    std::map<std::uint64_t, std::shared_ptr<ProgrammingRequest>> outstanding_;
    std::uint64_t nextId_ = 1;
    std::uint64_t interlock_ = 0; // the checked request holding it; 0: free
};
