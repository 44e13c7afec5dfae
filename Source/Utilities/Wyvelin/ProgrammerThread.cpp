// The programming worker's handlers and posting operations.
#include "ProgrammerThread.h"

#include <objbase.h>

#include "WyvelinDoc.h"
#include "WyvelinMessages.h"

namespace {

// Runs an action when the scope ends, also when it ends by an exception.
template <typename Action> class AtScopeEnd {
public:
    explicit AtScopeEnd(Action action) : action_(std::move(action)) {}
    AtScopeEnd(const AtScopeEnd&) = delete;
    AtScopeEnd& operator=(const AtScopeEnd&) = delete;
    // The action runs inside a destructor, so it must not throw: an exception leaving it would end
    // the program.
    ~AtScopeEnd() { action_(); }

private:
    Action action_;
};

// Runs a document operation that shows busy until it ends, also by an exception.
void WhileBusy(CWyvelinDoc& document, void (CWyvelinDoc::*operation)())
{
    document.SetBusy();
    // Made after SetBusy, so SetIdle follows only a SetBusy that returned.
    AtScopeEnd idle([&document] { document.SetIdle(); });
    (document.*operation)();
}

} // namespace

// The handlers are registered here, before the thread can run and receive a message. They capture
// this object, which must therefore outlive the thread.
CProgrammerThread::CProgrammerThread(CWyvelinDoc& document) : document_(&document)
{
    Serve(UM_PROGRAM, "Program", [this](WPARAM) {
        // While the flag is clear, a timer message skips its poll. The guard sets the flag again
        // even if Program throws.
        ClearReady();
        AtScopeEnd ready([this] { SetReady(); });
        document_->Program();
    });
    Serve(UM_CONNECT, "Connect", [this](WPARAM) { document_->Connect(); });
    Serve(UM_DISCONNECT, "Disconnect", [this](WPARAM) { document_->Disconnect(); });
    Serve(UM_OPEN_HEX, "Open HEX file", [this](WPARAM) { document_->OpenHexFile(); });
    Serve(UM_ACQUIRE, "Acquire", [this](WPARAM) { document_->AcquireDevice(); });
    Serve(UM_READ, "Read", [this](WPARAM) { WhileBusy(*document_, &CWyvelinDoc::ReadDevice); });
    Serve(UM_VERIFY, "Verify", [this](WPARAM) {
        // The request check cleared the ready flag; the poll resumes after.
        AtScopeEnd ready([this] { SetReady(); });
        // The idle guard inside this call ends first, so the document is idle again before polling
        // resumes.
        WhileBusy(*document_, &CWyvelinDoc::Verify);
    });
    Serve(UM_CHECKSUM, "Checksum",
          [this](WPARAM) { WhileBusy(*document_, &CWyvelinDoc::Checksum); });
    Serve(UM_CHECK_SILICON_ID, "Check silicon id", [this](WPARAM) { document_->CheckSiliconId(); });
    Serve(UM_UPGRADE_FIRMWARE, "Upgrade firmware",
          [this](WPARAM) { document_->UpgradeFirmware(); });
    Serve(UM_SET_POWER, "Set target power",
          [this](WPARAM wanted) { document_->SetTargetPower(static_cast<int>(wanted)); });
    Serve(UM_RUN_ON_WORKER, "Automation call", [this](WPARAM) { document_->RunCall(); });
    OnThreadMessage(WM_TIMER, [this](WPARAM, LPARAM) {
        // A tick that finds the flag clear is dropped, not kept; a later tick polls again.
        if (IsReady()) {
            document_->PollProgrammer();
        }
    });
}

CProgrammerThread::~CProgrammerThread()
{
    // The thread must end here, while the timer, the COM holder and the lock still exist and
    // ExitInstance still resolves to this class.
    Stop(INFINITE);
}

void CProgrammerThread::Serve(UINT message, const char* title,
                              std::function<void(WPARAM)> operation)
{
    OnThreadMessage(message,
                    [this, title, operation = std::move(operation)](WPARAM wParam, LPARAM lParam) {
                        // The request's identity travels in lParam and the operation's argument in
                        // wParam. The inner function holds references to both locals, so it is
                        // valid only during this call.
                        document_->ServeRequest(static_cast<std::uint64_t>(lParam), title,
                                                [&] { operation(wParam); });
                    });
}

bool CProgrammerThread::InitInstance()
{
    timerId_.store(timer_.Start(kPollMs));
    SetReady();
    // COM is set up per thread, so this happens on the worker itself, and ExitInstance undoes it
    // on the same thread.
    com_.emplace();
    return true;
}

void CProgrammerThread::ExitInstance()
{
    timer_.Kill();
    timerId_.store(0);
    com_.reset();
}

// S_OK says only that the message is queued; the operation's result comes through the request's
// completion.
HRESULT CProgrammerThread::PostRequest(UINT message, WPARAM wParam, std::uint64_t request)
{
    const auto post = [&] {
        return PostThreadMessage(message, wParam, static_cast<LPARAM>(request)) ? S_OK : E_FAIL;
    };
    if (message != UM_PROGRAM) {
        return post();
    }
    winsupport::CriticalSectionLock lock(programLock_);
    return post();
}
