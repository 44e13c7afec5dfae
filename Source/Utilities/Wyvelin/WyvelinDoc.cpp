// The document: construction and close, its views with the port list and
// the pods' notices, its state as the views read it, and the status
// operations and messages.
#include "WyvelinDoc.h"

#include <cstdarg>
#include <cstdio>

#include <objbase.h>

#include "ProgrammerThread.h"
#include "RegistrySettings.h"
#include "WyvelinErrors.h"
#include "WyvelinMessages.h"

using winsupport::CriticalSectionLock;

namespace {

// Together with the terminating null this gives a buffer of 512 characters.
constexpr size_t kLongestReportText = 511;

appframe::String FormatReport(const char* format, va_list args)
{
    char text[kLongestReportText + 1] = {};
    // Longer text is cut at 511 characters and still ends in a null, so a long path or reason
    // shortens the message but cannot overrun the buffer.
    std::vsnprintf(text, sizeof(text), format, args);
    return appframe::String(text);
}

} // namespace

// ---- Construction and close ----------------------------------------------------

appframe::DocumentPtr<CWyvelinDoc> CWyvelinDoc::Create(const DocumentSetup& setup)
{
    return appframe::DocumentPtr<CWyvelinDoc>(new CWyvelinDoc(setup));
}

// The queue's callback captures `this` and looks at worker_ only when a request is posted, so it
// may be set up here before the worker exists. No request may be submitted until worker_ is
// assigned in the body.
CWyvelinDoc::CWyvelinDoc(const DocumentSetup& setup)
    : automation_(setup.automation),
      requests_([this](UINT message, WPARAM wParam, std::uint64_t request) {
          return worker_->PostRequest(message, wParam, request);
      })
{
    com_.emplace();
    // The worker's queue exists from here on, so requests made before the
    // window shows are kept; the thread itself waits at its start gate.
    worker_ = std::make_unique<CProgrammerThread>(*this);
    worker_->CreateThread();
    LoadDatabase();
    port_ = std::make_unique<ProgrammerPortProxy>();
    device_ = std::make_unique<ProgramDeviceProxy>();
    programmer_ = std::make_unique<ProgrammerProxy>();
    port_->SetReport(setup.reportSink);
    device_->SetReport(setup.reportSink);
    programmer_->SetReport(setup.reportSink);
    port_->SetOptions(setup.commandLine);
    // Only now: the poll must not meet half-made proxies.
    if (automation_) {
        // A windowed start leaves the gate closed here; ResumeWorker opens it later.
        worker_->Resume();
    }
}

CWyvelinDoc::~CWyvelinDoc() = default;

// True means that the worker ended and the Loftmere objects were released; false means that the
// wait ran out and they were left in place. The worker must be stopped first, since its handlers
// use the proxies that are reset below.
bool CWyvelinDoc::OnCloseDocument() noexcept
{
    // Waits for a running operation to end; what is queued behind it never runs.
    const bool ended = worker_->Stop(shutdownWaitMs_);
    requests_.CancelAll();
    if (!ended) {
        // Abandoned, never terminated: the worker keeps the document and the
        // objects it may still be using, until the process ends.
        return false;
    }
    // Each proxy is released in a step of its own, and all of them before com_, because COM must
    // still be initialised while its objects are let go.
    Quietly([this] { port_.reset(); });
    Quietly([this] { programmer_.reset(); });
    Quietly([this] { device_.reset(); });
    com_.reset();
    return true;
}

void CWyvelinDoc::ResumeWorker() noexcept
{
    worker_->Resume();
}

bool CWyvelinDoc::IsWorkerReady() const noexcept
{
    return worker_->IsReady();
}

void CWyvelinDoc::LoadDatabase()
{
    installFolder_ = RegistrySettings::GetInstallFolder();
    CriticalSectionLock lock(documentLock_);
    database_.LoadDatabase(installFolder_);
    // Only the first problem fits the status text; ShowDatabaseProblems lists them all once a view
    // is there.
    if (!database_.Problems().empty()) {
        statusText_ = database_.Problems().front();
    }
}

// ---- Views -------------------------------------------------------------------------

void CWyvelinDoc::SetView(ResultsView* view)
{
    if (view_) {
        DetachView(view_->ResultsWindow());
    }
    view_ = view;
    if (view_) {
        // Attaching comes before the problem rows, because PostReport drops a row when there is no
        // view to take it.
        AttachView(view_->ResultsWindow());
        ShowDatabaseProblems();
    }
}

void CWyvelinDoc::ShowDatabaseProblems()
{
    std::vector<std::string> problems;
    {
        CriticalSectionLock lock(documentLock_);
        if (databaseProblemsShown_) {
            return;
        }
        // Set even when the list is empty, so the check is made once per document and a later view
        // does not get the rows again. The copy lets the rows be posted after the lock is
        // released.
        databaseProblemsShown_ = true;
        problems = database_.Problems();
    }
    if (problems.empty()) {
        return;
    }
    // Each problem whole, as a row of the wide results column (newest rows
    // stand on top: the heading comes last).
    for (auto problem = problems.rbegin(); problem != problems.rend(); ++problem) {
        // For problems A and B this posts B, then A, then the heading, so the column reads
        // heading, A, B from the top.
        PostDetailRow(*problem);
    }
    // This also makes the count the status text, in place of the first problem, and sets the last
    // result to E_FAIL.
    ReportError("Device database: %u problem(s), listed below",
                static_cast<unsigned>(problems.size()));
}

HRESULT CWyvelinDoc::GetPorts(std::vector<std::string>& ports)
{
    // Only tries the lock: the interface thread gets E_PENDING at once instead of waiting for the
    // worker's operation to end.
    winsupport::CriticalSectionTryLock loftmere(loftmereLock_);
    if (!loftmere.Owns()) {
        return E_PENDING;
    }
    try {
        return port_->GetPorts(ports);
    } catch (...) {
        SetStatusText("The port list could not be read");
        return E_FAIL;
    }
}

bool CWyvelinDoc::ListPortsFor(std::vector<std::string>& ports, HWND window, UINT message)
{
    // Any answer but E_PENDING is final, a failure included: the caller then gets true with
    // whatever `ports` holds, and nothing is posted later.
    if (GetPorts(ports) != E_PENDING) {
        return true;
    }
    {
        CriticalSectionLock lock(documentLock_);
        if (portListPending_) {
            return false; // the list on its way serves this request too
        }
        portListPending_ = true;
    }
    const HRESULT posted = PostCall(
        [this, window, message] {
            {
                CriticalSectionLock lock(documentLock_);
                // Cleared before the ports are read, so a request that arrives during the reading
                // queues a fresh list instead of relying on one that may already be out of date.
                portListPending_ = false;
            }
            auto record = std::make_unique<PortListRecord>();
            try {
                record->result = port_->GetPorts(record->ports);
            } catch (...) {
                // A failed reading is still posted, so the waiting view gets an answer; the
                // failure travels in the record, and the call itself answers S_OK.
                record->result = E_FAIL;
            }
            appframe::PostRecord(window, message, 0, std::move(record));
            return S_OK;
        },
        nullptr);
    if (FAILED(posted)) {
        // The call will not run, so the flag must be taken back here; left set, it would turn away
        // each later request for a deferred list.
        CriticalSectionLock lock(documentLock_);
        portListPending_ = false;
    }
    return false;
}

void CWyvelinDoc::RegisterUsbNotification(HWND window)
{
    notificationsWanted_.store(true);
    // Both run under the Loftmere lock, which also guards the handles.
    CallNowOrOnWorker([this, window] {
        // The wish is tested again when the call runs. If the registration was queued and
        // UnRegisterUsbNotification came meanwhile, it is skipped; handles already held keep a
        // second registration from being made.
        if (notificationsWanted_.load() && notificationHandles_.empty()) {
            // Window handles carry only 32 significant bits, so the cast to long loses nothing in
            // a 64-bit process.
            port_->USBRegisterNotification(static_cast<long>(reinterpret_cast<LONG_PTR>(window)),
                                           notificationHandles_);
        }
    });
}

void CWyvelinDoc::UnRegisterUsbNotification()
{
    notificationsWanted_.store(false);
    CallNowOrOnWorker([this] {
        if (!notificationHandles_.empty()) {
            port_->USBUnRegisterNotification(notificationHandles_);
            // An empty list is what allows a later registration to go through.
            notificationHandles_.clear();
        }
    });
}

HRESULT CWyvelinDoc::CheckPort(long value)
{
    // The value is captured by copy because the call may run after this method has returned. S_OK
    // therefore says nothing about the outcome of the check.
    CallNowOrOnWorker([this, value] { port_->CheckPort(value); });
    return S_OK;
}

bool CWyvelinDoc::HasPortName() const
{
    CriticalSectionLock lock(documentLock_);
    return !portName_.empty();
}

appframe::String CWyvelinDoc::GetPortName() const
{
    return Guarded(portName_);
}

ProgrammerCapabilities CWyvelinDoc::GetCapabilities() const
{
    return Guarded(capabilities_);
}

appframe::String CWyvelinDoc::GetStatusText() const
{
    // The null test covers calls made during construction, before the worker exists.
    return worker_ && worker_->IsCurrentThread() ? Guarded(workStatus_) : Guarded(statusText_);
}

appframe::String CWyvelinDoc::GetRequesterStatusText() const
{
    return Guarded(requesterStatus_);
}

void CWyvelinDoc::SetStatusText(const appframe::String& text)
{
    CriticalSectionLock lock(documentLock_);
    WriteStatusText(text);
}

// The caller holds the document lock. Each text is stored twice, as the latest overall and as the
// latest of the writing thread's side, so a refusal on the interface thread does not overwrite
// what the worker's request reported.
void CWyvelinDoc::WriteStatusText(const appframe::String& text)
{
    statusText_ = text;
    (worker_ && worker_->IsCurrentThread() ? workStatus_ : requesterStatus_) = text;
}

appframe::String CWyvelinDoc::GetHexPath() const
{
    return Guarded(hexPath_);
}

appframe::String CWyvelinDoc::GetSiliconIdRead() const
{
    return Guarded(siliconIdRead_);
}

bool CWyvelinDoc::SelectFamilyByKey(const std::string& key)
{
    CriticalSectionLock lock(documentLock_);
    if (!database_.SelectFamilyByKey(key)) {
        // The lock is already held here, hence WriteStatusText and not SetStatusText; choice and
        // reason change as one step for other threads.
        WriteStatusText("No device family has the key \"" + key + "\"");
        return false;
    }
    return true;
}

bool CWyvelinDoc::SelectDeviceByName(const std::string& text)
{
    CriticalSectionLock lock(documentLock_);
    std::string refusal;
    if (!database_.SelectDeviceByName(text, &refusal)) {
        WriteStatusText(refusal);
        return false;
    }
    return true;
}

// ---- Status operations ------------------------------------------------------------

void CWyvelinDoc::PostToMainWindow(UINT message) noexcept
{
    MainWindow().Post(message);
}

void CWyvelinDoc::SetBusy()
{
    // Set before the message is posted, so a window that handles UM_BUSY does not find the flag
    // still unset from before.
    busy_.store(true);
    PostToMainWindow(UM_BUSY);
}

void CWyvelinDoc::SetIdle()
{
    PostToMainWindow(UM_IDLE);
    busy_.store(false);
}

void CWyvelinDoc::SetDisconnected()
{
    connected_.store(false);
    // A running request keeps the busy state it shows.
    if (!IsRequestPending()) {
        busy_.store(false);
    }
    PostToMainWindow(UM_DISCONNECTED);
}

void CWyvelinDoc::SetPass()
{
    PostToMainWindow(UM_PASS);
    // Comes before the stores below: should the call throw, no pass is recorded.
    programmer_->SetPassIndicator();
    passFail_.store(kPass);
    SetLastResult(S_OK);
    // A pass wipes the text of an earlier failure; SetFail leaves the status text alone, so the
    // reason written before it stays readable.
    SetStatusText("");
}

void CWyvelinDoc::SetFail()
{
    PostToMainWindow(UM_FAIL);
    passFail_.store(kFail);
    SetLastResult(E_FAIL);
    // Comes last, so the failed verdict and result are already stored should the call throw.
    programmer_->SetFailIndicator();
}

void CWyvelinDoc::ClearPassFail()
{
    PostToMainWindow(UM_CLEAR_PASS_FAIL);
    programmer_->ClearPassFailIndicator();
    passFail_.store(kNoVerdict);
    SetLastResult(S_OK);
}

void CWyvelinDoc::ReportError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const appframe::String text = FormatReport(format, args);
    va_end(args);
    // The finished text goes on as plain text, so a percent sign in an inserted path or reason is
    // not read as a format again.
    ReportErrorText(text);
}

void CWyvelinDoc::ReportErrorText(const appframe::String& text)
{
    // The status text goes without the "Error: " that the row carries. Status and last result are
    // kept even when there is no view to show the row.
    SetStatusText(text);
    SetLastResult(E_FAIL);
    PostReport("Error: " + text, 0, 0, 1);
}

void CWyvelinDoc::ReportText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const appframe::String text = FormatReport(format, args);
    va_end(args);
    // Adds a row only; the status text and the last result stay as they were.
    PostReport(text, 0, 0, 1);
}

void CWyvelinDoc::PostReport(const appframe::String& text, WPARAM wParam, std::int32_t append,
                             std::int32_t stamp)
{
    // Without a view the row is dropped, not kept for a later one.
    const HWND view = FirstView();
    if (!view) {
        return;
    }
    auto record = std::make_unique<ReportRecord>();
    record->text = text;
    record->stamp = stamp;
    record->append = append;
    // The record is on the heap and handed over with the message, because the view reads it after
    // this method has returned, often on another thread.
    appframe::PostRecord(view, UM_REPORT, wParam, std::move(record));
}
