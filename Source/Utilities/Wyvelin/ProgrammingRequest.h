// One request handed to the worker: its identity, what travels with it, and
// its completion, which the requester can wait for. The outcome is taken when
// the request's own handler ends, so it never belongs to another operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <windows.h>

#include <appframe/String.h>
#include <winsupport/CriticalSection.h>
#include <winsupport/UniqueHandle.h>

#include "DumpFile.h"

struct RequestOutcome {
    bool ran = false;            // false: it never ran (its post failed, or the document closed)
    std::int32_t passFail = 0;   // 0 none, 1 pass, 2 fail, as the handler left it
    HRESULT lastResult = S_OK;   // the document's last result at the end
    HRESULT callResult = S_OK;   // what a RunOnWorker call answered
    std::int32_t checksum = -1;  // the document's checksum at the end
    appframe::String statusText; // the status text at the end
};

class ProgrammingRequest {
public:
    ProgrammingRequest(std::uint64_t id, UINT message);
    ProgrammingRequest(const ProgrammingRequest&) = delete;
    ProgrammingRequest& operator=(const ProgrammingRequest&) = delete;

    std::uint64_t Id() const noexcept { return id_; }
    UINT Message() const noexcept { return message_; }

    // The first call wins; later calls change nothing.
    void Finish(const RequestOutcome& outcome) noexcept;
    bool IsFinished() const noexcept;
    // True when it finished within the time.
    bool Wait(DWORD timeoutMs) const noexcept;
    // Signalled at the finish, for waits that also pump messages.
    HANDLE FinishedEvent() const noexcept { return finished_.Get(); }
    RequestOutcome Outcome() const;

    // What travels with the request to the worker.
    DumpFile dumpFile;
    std::function<HRESULT()> call;
    appframe::String hexPath; // the HEX file a File Load offers

private:
    const std::uint64_t id_;
    const UINT message_;
    mutable winsupport::CriticalSection lock_;
    RequestOutcome outcome_;
    bool isFinished_ = false;
    winsupport::UniqueKernelHandle finished_;
};

// The requester's hold on an accepted request.
class RequestTicket {
public:
    RequestTicket() = default;
    explicit RequestTicket(std::shared_ptr<ProgrammingRequest> request)
        : request_(std::move(request))
    {
    }

    explicit operator bool() const noexcept { return static_cast<bool>(request_); }
    std::uint64_t Id() const noexcept { return request_ ? request_->Id() : 0; }
    bool Wait(DWORD timeoutMs) const noexcept { return request_ && request_->Wait(timeoutMs); }
    bool IsFinished() const noexcept { return request_ && request_->IsFinished(); }
    HANDLE FinishedEvent() const noexcept { return request_ ? request_->FinishedEvent() : nullptr; }
    RequestOutcome Outcome() const { return request_ ? request_->Outcome() : RequestOutcome{}; }

private:
    std::shared_ptr<ProgrammingRequest> request_;
};
