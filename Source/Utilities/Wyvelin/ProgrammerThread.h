// The one programming worker: every operation that talks to the programmer
// runs here, one at a time, as a thread message from the document; a 100 ms
// window-less timer polls the programmer between operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include <appframe/ThreadTimer.h>
#include <appframe/WorkerThread.h>
#include <winsupport/ComInitialization.h>
#include <winsupport/CriticalSection.h>

class CWyvelinDoc;

class CProgrammerThread : public appframe::WorkerThread {
public:
    static constexpr UINT kPollMs = 100;

    explicit CProgrammerThread(CWyvelinDoc& document);
    ~CProgrammerThread() override;

    // Posts a request's thread message (UM_PROGRAM under the program lock)
    // with the request's identity as lParam; 0 when posted, E_FAIL when the
    // post failed (nothing is queued then).
    HRESULT PostRequest(UINT message, WPARAM wParam, std::uint64_t request);

    // The timer poll works only while the ready flag is set.
    void SetReady() noexcept { ready_.store(true); }
    void ClearReady() noexcept { ready_.store(false); }
    bool IsReady() const noexcept { return ready_.load(); }

    // The poll timer's id; 0 before the thread runs and after it ended.
    UINT_PTR TimerId() const noexcept { return timerId_.load(); }

protected:
    bool InitInstance() override;
    void ExitInstance() override;

private:
    // Registers a message whose handler runs `operation` as the request's work.
    void Serve(UINT message, const char* title, std::function<void(WPARAM)> operation);

    CWyvelinDoc* document_;
    winsupport::CriticalSection programLock_; // held while UM_PROGRAM is posted
    appframe::ThreadTimer timer_;
    std::atomic<UINT_PTR> timerId_{0};
    std::atomic<bool> ready_{false};
    std::optional<winsupport::ComInitialization> com_; // from InitInstance to ExitInstance
};
