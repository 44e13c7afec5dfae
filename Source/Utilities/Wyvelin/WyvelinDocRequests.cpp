// The document's requests: the checks of the window's and automation's
// requests on the interface thread, their hand-over to the worker through the
// request queue, calls run on the worker, and the worker's side that serves
// each request and ends it with its outcome.
#include "WyvelinDoc.h"

#include <PodLinkOperation.h>
#include <winsupport/Utf8.h>

#include "ProgrammerThread.h"
#include "ReplacingFile.h"
#include "RegistrySettings.h"
#include "WyvelinErrors.h"
#include "WyvelinMessages.h"

using winsupport::CriticalSectionLock;

namespace {

// Asks only for the attributes, so the file is not opened; any failed query counts as absent, not
// just a missing file.
bool FileExists(const std::string& path) noexcept
{
    return ::GetFileAttributesW(winsupport::Utf8ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Why the file at `path` cannot be looked at, as the system words it; empty
// when it can.
std::string WhyAbsent(const std::string& path)
{
    if (FileExists(path)) {
        return {};
    }
    return SystemReason(::GetLastError());
}

// A path from a client may carry a NUL, behind which the system would not
// look: such a path is refused, never cut short.
bool HoldsNul(const std::string& path) noexcept
{
    return path.find('\0') != std::string::npos;
}

appframe::String NulRefusal(const std::string& path)
{
    // Cut at the NUL so that the shown text ends where the system would have stopped reading the
    // path.
    return "Invalid path (it holds a NUL character): " + path.substr(0, path.find('\0'));
}

// A relative path is made full when it is taken: a file dialog moves the
// current folder later. A device name ("LPT1") stays as it was given.
appframe::String TakenPath(const std::string& given)
{
    if (HoldsNul(given)) {
        return given; // refused as it is
    }
    const std::string full = FullPath(given);
    // The system resolves a device name such as "LPT1" to a path starting with this prefix, which
    // is how such names are recognised.
    return full.rfind("\\\\.\\", 0) == 0 ? given : full;
}

} // namespace

// ---- Handing requests to the worker ----------------------------------------------

HRESULT CWyvelinDoc::Submit(RequestQueue::Submission submission, RequestTicket* ticket)
{
    // A checked request clears the old verdict when the queue accepts it, before its own callback
    // runs. A refused request therefore leaves the last verdict standing.
    if (submission.checked) {
        submission.onAccepted = [this, then = std::move(submission.onAccepted)] {
            passFail_.store(kNoVerdict);
            if (then) {
                then();
            }
        };
    }
    return requests_.Submit(std::move(submission), ticket);
}

// Shared by Program, Verify, Checksum and Read. Callers must expect RequestQueue::kInterlocked and
// word the refusal themselves. The dump file moves into the submission, so the caller no longer
// owns it after the call.
HRESULT CWyvelinDoc::SubmitChipRequest(UINT message, RequestTicket* ticket, DumpFile dumpFile)
{
    RequestQueue::Submission submission(message);
    submission.checked = true;
    submission.dumpFile = std::move(dumpFile);
    submission.onAccepted = [this] { PostToMainWindow(UM_CLEAR_PASS_FAIL); };
    return Submit(std::move(submission), ticket);
}

bool CWyvelinDoc::IsRequestPending() const
{
    return requests_.IsInterlocked();
}

bool CWyvelinDoc::GetBusy() const noexcept
{
    // The flag covers an operation that has called SetBusy, the queue a request that is accepted
    // but may not have begun.
    return busy_.load() || IsRequestPending();
}

// ---- Requests ----------------------------------------------------------------------

HRESULT CWyvelinDoc::PrecheckProgram(RequestTicket* ticket)
{
    // Only Program demands a connection here; Verify is let through and refused on the worker by
    // RefusedUnconnected.
    return PrecheckImageRequest(UM_PROGRAM, true, "Busy talking from a prior task", ticket);
}

HRESULT CWyvelinDoc::PrecheckVerify(RequestTicket* ticket)
{
    return PrecheckImageRequest(UM_VERIFY, false, "Busy", ticket);
}

// The first check that fails gives the refusal. A refusal replaces "Starting..." and sets the
// ready flag again, since no request will run to do so.
HRESULT CWyvelinDoc::PrecheckImageRequest(UINT message, bool needsConnection,
                                          const char* busyRefusal, RequestTicket* ticket)
{
    SetStatusText("Starting...");
    worker_->ClearReady();
    appframe::String refusal;
    bool fileGone = false;
    {
        // Guards hexPath_ while it is tested. The lock ends before the hand-over, so another
        // request can get in between; that is why the result is tested for kInterlocked once more
        // below.
        CriticalSectionLock lock(documentLock_);
        if (needsConnection && !connected_.load()) {
            refusal = "Not Connected";
        } else if (requests_.IsInterlocked()) {
            refusal = busyRefusal;
        } else if (hexPath_.empty()) {
            refusal = "HEX file not set";
        } else if (const std::string why = WhyAbsent(hexPath_); !why.empty()) {
            // Named as Checksum names it: the file and the system's reason.
            refusal = "HEX file not present: " + CantOpenHexFile(hexPath_, why);
            fileGone = true;
        }
    }
    // A failed post leaves "Starting..." and the ready flag clear.
    const HRESULT result = !refusal.empty() ? E_FAIL : SubmitChipRequest(message, ticket);
    if (result == RequestQueue::kInterlocked) {
        refusal = busyRefusal;
        fileGone = false;
    }
    if (!refusal.empty()) {
        SetStatusText(refusal);
        if (fileGone) {
            // The operation failed on its file; the request row above says why.
            PostVerdictRow(message == UM_PROGRAM ? "Programming Failed" : "Verify Failed");
        }
        worker_->SetReady();
        return E_FAIL;
    }
    return result;
}

// Tests neither the connection nor the HEX file: Checksum does both on the worker and posts its
// own failure row.
HRESULT CWyvelinDoc::RequestChecksum(RequestTicket* ticket)
{
    const HRESULT result = SubmitChipRequest(UM_CHECKSUM, ticket);
    if (result == RequestQueue::kInterlocked) {
        SetStatusText("Busy");
        return E_FAIL;
    }
    return result;
}

// The dump file is opened before the request is handed over, so a path that cannot be written is
// refused without touching the chip. An empty path asks for a Read without a file.
HRESULT CWyvelinDoc::RequestRead(const appframe::String& dumpPath, RequestTicket* ticket)
{
    DumpFile dump;
    appframe::String refusal;
    {
        CriticalSectionLock lock(documentLock_);
        // Comes before the Open further down, so a request refused as busy leaves the dump file
        // untouched.
        if (requests_.IsInterlocked()) {
            refusal = "Busy";
        } else if (HoldsNul(dumpPath)) {
            refusal = NulRefusal(dumpPath);
        } else if (!dumpPath.empty() && IsSameFile(dumpPath, hexPath_)) {
            refusal = "Can't write the dump over the active HEX file " + hexPath_;
        } else if (!dumpPath.empty() && !dump.Open(dumpPath)) {
            refusal = dump.Error();
        }
    }
    HRESULT result = E_FAIL;
    if (refusal.empty()) {
        result = SubmitChipRequest(UM_READ, ticket, std::move(dump));
        if (result == RequestQueue::kInterlocked) {
            refusal = "Busy";
        }
    }
    if (!refusal.empty()) {
        SetStatusText(refusal);
        SetLastResult(E_FAIL);
        return E_FAIL;
    }
    return result;
}

// S_OK means that the worker has accepted the file, not that it was loaded. hexPath_ is not
// changed here, so after a refusal the former file stays active, as the second row says.
HRESULT CWyvelinDoc::SetActiveHexFile(const appframe::String& given, RequestTicket* ticket)
{
    const appframe::String path = TakenPath(given);
    // Preset to a failure, so that an earlier success cannot be taken for the outcome of this
    // file.
    SetLastResult(E_FAIL);
    HRESULT result = E_FAIL;
    if (IsRequestPending()) {
        SetStatusText("Busy");
    } else if (HoldsNul(path)) {
        SetStatusText(NulRefusal(path));
    } else if (!FileExists(path)) {
        appframe::String text;
        text.Format("HEX file %s does not exist", path.c_str());
        SetStatusText(text);
    } else {
        // Emptied before the hand-over: a worker quicker than this thread
        // keeps the reason it writes for a file it refuses.
        SetStatusText("");
        // The worker reads the file: a large one would hold the window.
        RequestQueue::Submission submission(UM_OPEN_HEX);
        submission.checked = true;
        submission.hexPath = path;
        result = Submit(std::move(submission), ticket);
        // The test above can be overtaken by another request before the submission, so the queue
        // has the last word.
        if (result == RequestQueue::kInterlocked) {
            SetStatusText("Busy");
            result = E_FAIL;
        } else if (FAILED(result)) {
            SetStatusText("The programming worker does not run");
        }
    }
    if (FAILED(result)) {
        PostDetailRow(GetRequesterStatusText());
        PostDetailRow(KeptHexFileText());
        return result;
    }
    return S_OK;
}

appframe::String CWyvelinDoc::KeptHexFileText() const
{
    const appframe::String active = GetHexPath();
    if (active.empty()) {
        return "No HEX file is active: load a valid one to Program or Verify";
    }
    return "The active HEX file is still " + active;
}

// Returns false and changes nothing while a request holds the interlock. The image inside the
// ProgramDevice is not dropped, which is why Checksum tests for an empty path itself.
bool CWyvelinDoc::ForgetHexFile()
{
    {
        CriticalSectionLock lock(documentLock_);
        if (requests_.IsInterlocked()) {
            return false;
        }
        hexPath_.clear();
        WriteStatusText("");
    }
    passFail_.store(kNoVerdict);
    PostToMainWindow(UM_CLEAR_PASS_FAIL);
    return true;
}

HRESULT CWyvelinDoc::RequestTargetPower(int wantedState, RequestTicket* ticket)
{
    // Only the low byte travels in the message parameter: a wanted state of -1 arrives as 255.
    return Submit({UM_SET_POWER, static_cast<WPARAM>(wantedState & 0xFF)}, ticket);
}

HRESULT CWyvelinDoc::RequestFirmwareUpgrade(RequestTicket* ticket)
{
    return Submit({UM_UPGRADE_FIRMWARE}, ticket);
}

// The name is stored before the submission, because ServeRequest copies portName_ into work_ when
// it takes the connect request.
HRESULT CWyvelinDoc::SelectPort(const appframe::String& portName, RequestTicket* ticket)
{
    {
        CriticalSectionLock lock(documentLock_);
        portName_ = portName;
    }
    SetDisconnected();
    return Submit({UM_CONNECT}, ticket);
}

// Acts only when the removed device is the selected one; otherwise it returns S_OK and changes
// nothing.
HRESULT CWyvelinDoc::OnDeviceRemoved(const appframe::String& deviceText)
{
    {
        CriticalSectionLock lock(documentLock_);
        // The serial is what follows the first slash, or the whole name without one. With the port
        // "pod/0042", a text of five leading characters and then "0042" matches; a text of five
        // characters or fewer yields an empty serial.
        const size_t slash = portName_.find('/');
        const std::string serial =
            slash == std::string::npos ? portName_ : portName_.substr(slash + 1);
        const std::string removed = deviceText.size() > 5 ? deviceText.substr(5) : std::string();
        if (removed != serial) {
            return S_OK;
        }
    }
    const HRESULT result = Submit({UM_DISCONNECT}, nullptr);
    // Cleared at once, without waiting for the worker, so that PrecheckProgram refuses new
    // requests from here on.
    connected_.store(false);
    return result;
}

// S_OK means only that the call was queued; the result of the work itself reaches the caller
// through the ticket's outcome.
HRESULT CWyvelinDoc::PostCall(std::function<HRESULT()> work, RequestTicket* ticket)
{
    RequestQueue::Submission submission(UM_RUN_ON_WORKER);
    submission.call = std::move(work);
    if (FAILED(Submit(std::move(submission), ticket))) {
        SetStatusText("The programming worker does not run");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CWyvelinDoc::RunOnWorker(std::function<HRESULT()> work, DWORD timeoutMs,
                                 RequestOutcome* outcome)
{
    // The worker would wait for itself if it queued the call, so it runs the work directly. In
    // this case `outcome` is not filled.
    if (worker_->IsCurrentThread()) {
        HRESULT result = E_FAIL;
        try {
            result = work();
        } catch (...) {
            FailForException("Automation call", result);
        }
        return result;
    }
    RequestTicket ticket;
    if (FAILED(PostCall(std::move(work), &ticket))) {
        return E_FAIL;
    }
    if (!ticket.Wait(timeoutMs)) {
        // Not started yet: it never will be. Already running: it ends on its own.
        requests_.Withdraw(ticket.Id());
        SetStatusText("Timed out waiting for the programmer");
        return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
    const RequestOutcome result = ticket.Outcome();
    if (outcome) {
        *outcome = result;
    }
    // callResult means something only if the work ran; a request ended without running counts as a
    // failure.
    return result.ran ? result.callResult : E_FAIL;
}

// Returns true when the call has already been made, false when it was left to the worker. In the
// second case it may run after the caller is gone, so it must own what it captures.
bool CWyvelinDoc::CallNowOrOnWorker(std::function<void()> call)
{
    {
        // ServeRequest holds this lock for the whole of an operation. Trying instead of waiting
        // keeps the calling thread from standing still until that ends.
        winsupport::CriticalSectionTryLock loftmere(loftmereLock_);
        if (loftmere.Owns()) {
            Quietly(call);
            return true;
        }
    }
    // The worker runs an operation (or a poll): the call waits its turn there.
    PostCall(
        [call = std::move(call)] {
            Quietly(call);
            return S_OK;
        },
        nullptr);
    return false;
}

HRESULT CWyvelinDoc::ConnectListedPort(const appframe::String& portName, RequestTicket* ticket)
{
    return PostCall(
        [this, portName] {
            std::vector<std::string> ports;
            // Both names change only after this has succeeded, so a failed listing leaves the
            // selected port as it was.
            const HRESULT listed = port_->GetPorts(ports);
            if (FAILED(listed)) {
                appframe::String reason;
                reason.Format("The port list could not be read (0x%08lX)",
                              static_cast<unsigned long>(listed));
                SetStatusText(reason);
                SetLastResult(listed);
                return listed;
            }
            {
                CriticalSectionLock lock(documentLock_);
                portName_ = portName;
            }
            // ServeRequest filled work_ before this call began, so the new name must be put there
            // too, or Connect would work with the old one.
            work_.portName = portName;
            return Connect();
        },
        ticket);
}

void CWyvelinDoc::ShowRequestRow(const appframe::String& requestText, HRESULT requestResult)
{
    // Fetched before the status text is emptied below, otherwise the row would have no reason to
    // show.
    const appframe::String reason =
        FAILED(requestResult) ? GetRequesterStatusText() : appframe::String();
    SetStatusText("");
    if (view_) {
        view_->AddRequestRow(requestText, reason);
    }
}

// ---- Serving requests on the worker ------------------------------------------------

void CWyvelinDoc::ServeRequest(std::uint64_t requestId, const char* title,
                               const std::function<void()>& work)
{
    currentRequest_ = requests_.Take(requestId);
    callResult_ = S_OK;
    {
        // Held until the work and its failure handling are done. The order is this lock first,
        // then documentLock_; taking them the other way round elsewhere could deadlock.
        CriticalSectionLock loftmere(loftmereLock_);
        {
            CriticalSectionLock lock(documentLock_);
            // The operation works on these copies without holding documentLock_. A change of file,
            // device or mode made meanwhile takes effect with the next request.
            work_.portName = portName_;
            work_.hexPath = hexPath_;
            work_.device = database_.ActiveDevice();
            work_.mode = programmingMode_.load();
            workStatus_.clear();
        }
        try {
            work();
        } catch (const LinkBusy& busy) {
            RefuseAsBusy(title, busy.reason, callResult_);
        } catch (...) {
            FailForException(title, callResult_);
        }
    }
    // Done after both locks are released, so a client woken by the outcome does not run into them.
    auto request = std::move(currentRequest_);
    FinishRequest(request, true, callResult_);
}

void CWyvelinDoc::RunCall()
{
    // A request that is gone or carries no call ends as E_FAIL instead of keeping the S_OK set by
    // ServeRequest.
    callResult_ = currentRequest_ && currentRequest_->call ? currentRequest_->call() : E_FAIL;
}

// Collects verdict, result, checksum and status text in one outcome before the request is
// finished, so later requests cannot alter what its ticket holder sees. A null request is ignored.
void CWyvelinDoc::FinishRequest(const std::shared_ptr<ProgrammingRequest>& request, bool ran,
                                HRESULT callResult)
{
    if (!request) {
        return;
    }
    RequestOutcome outcome;
    outcome.ran = ran;
    outcome.callResult = callResult;
    outcome.passFail = passFail_.load();
    outcome.lastResult = lastResult_.load();
    outcome.checksum = checksum_.load();
    outcome.statusText = Guarded(workStatus_); // this request's own, not another's since
    requests_.Finish(request, outcome);
}

void CWyvelinDoc::RefuseAsBusy(const char* title, const appframe::String& reason,
                               HRESULT& callResult) noexcept
{
    // Set before anything that can throw, so the caller gets the busy code even if the reporting
    // below is cut short.
    callResult = PROG_E_BUSY;
    try {
        // No verdict: the chip was not judged. The pass/fail state stays
        // as the request's acceptance left it (none).
        appframe::String text;
        text.Format("%s refused: %s", title, reason.c_str());
        SetStatusText(text);
        SetLastResult(PROG_E_BUSY);
        PostDetailRow(reason);
        PostVerdictRow(appframe::String(title) + " Refused");
        // Program leaves by LinkBusy before its own SetIdle, so the busy state is ended here.
        if (busy_.load()) {
            SetIdle();
        }
    } catch (...) {
    }
}

// For use inside a catch handler, as CurrentFailure is given only the device and not the
// exception. If the reporting itself throws, the call still ends with E_FAIL.
void CWyvelinDoc::FailForException(const char* title, HRESULT& callResult) noexcept
{
    try {
        const Failure failure = CurrentFailure(*device_);
        appframe::String reason = failure.reason;
        if (reason.rfind("Error: ", 0) == 0) {
            // Seven is the length of "Error: ", so "Error: no pod" becomes "no pod".
            reason.erase(0, 7); // ReportError adds it
        }
        ReportError("%s: %s", title, reason.c_str());
        callResult = failure.code;
        // Wrapped so that a failure to show the verdict does not skip the last result and the
        // return to idle.
        Quietly([this] { SetFail(); });
        SetLastResult(failure.code);
        if (busy_.load()) {
            SetIdle();
        }
    } catch (...) {
        callResult = E_FAIL;
    }
}
