// The document: construction and close, the request checks and the request
// interlock, the status operations and messages, and the database lookups of
// the views.
#include "WyvelinDoc.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <fstream>

#include <objbase.h>

#include <IntelHexImage.h>

#include "../ProgramDLL/Tarnwick/ZelmException.h"
#include "ProgrammerThread.h"
#include "RegistrySettings.h"
#include "WyvelinErrors.h"
#include "WyvelinMessages.h"

using winsupport::CriticalSectionLock;

namespace {

constexpr size_t kLongestReportText = 511;

appframe::String FormatReport(const char* format, va_list args)
{
    char text[kLongestReportText + 1] = {};
    std::vsnprintf(text, sizeof(text), format, args);
    return appframe::String(text);
}

bool FileExists(const std::string& path) noexcept
{
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A path from a client may carry a NUL, behind which the system would not
// look: such a path is refused, never cut short.
bool HoldsNul(const std::string& path) noexcept
{
    return path.find('\0') != std::string::npos;
}

appframe::String NulRefusal(const std::string& path)
{
    return "Invalid path (it holds a NUL character): " + path.substr(0, path.find('\0'));
}

// Runs a Loftmere call on a path that must not fail again: whatever it lets
// out is dropped.
template <typename Call> void Quietly(Call call) noexcept
{
    try {
        call();
    } catch (...) {
    }
}

} // namespace

// ---- Construction and close ----------------------------------------------------

appframe::DocumentPtr<CWyvelinDoc> CWyvelinDoc::Create(const DocumentSetup& setup)
{
    return appframe::DocumentPtr<CWyvelinDoc>(new CWyvelinDoc(setup));
}

CWyvelinDoc::CWyvelinDoc(const DocumentSetup& setup) : automation_(setup.automation)
{
    comInitialized_ = SUCCEEDED(::CoInitialize(nullptr));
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
        worker_->Resume();
    }
}

CWyvelinDoc::~CWyvelinDoc() = default;

bool CWyvelinDoc::OnCloseDocument() noexcept
{
    // Waits for a running operation to end; what is queued behind it never runs.
    const bool ended = worker_->Stop(shutdownWaitMs_);
    CancelOutstandingRequests();
    if (!ended) {
        // Abandoned, never terminated: the worker keeps the document and the
        // objects it may still be using, until the process ends.
        return false;
    }
    Quietly([this] { port_.reset(); });
    Quietly([this] { programmer_.reset(); });
    Quietly([this] { device_.reset(); });
    if (comInitialized_) {
        ::CoUninitialize();
    }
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
    if (!database_.Problems().empty()) {
        statusText_ = database_.Problems().front();
    }
}

// ---- Requests --------------------------------------------------------------------

std::shared_ptr<ProgrammingRequest> CWyvelinDoc::NewRequest(UINT message, bool checked)
{
    auto request = std::make_shared<ProgrammingRequest>(nextRequestId_++, message);
    outstanding_[request->Id()] = request;
    if (checked) {
        interlock_ = request->Id();
        passFail_.store(kNoVerdict); // the verdict shown belongs to the new request
    }
    return request;
}

HRESULT CWyvelinDoc::Dispatch(const std::shared_ptr<ProgrammingRequest>& request,
                              const std::function<HRESULT(std::uint64_t)>& post,
                              RequestTicket* ticket)
{
    if (FAILED(post(request->Id()))) {
        {
            CriticalSectionLock lock(documentLock_);
            outstanding_.erase(request->Id());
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

std::shared_ptr<ProgrammingRequest> CWyvelinDoc::TakeRequest(std::uint64_t id)
{
    CriticalSectionLock lock(documentLock_);
    const auto found = outstanding_.find(id);
    if (found == outstanding_.end()) {
        return nullptr;
    }
    auto request = found->second;
    outstanding_.erase(found);
    return request;
}

void CWyvelinDoc::FinishRequest(const std::shared_ptr<ProgrammingRequest>& request, bool ran,
                                HRESULT callResult)
{
    if (!request) {
        return;
    }
    request->dumpFile.Discard(); // a dump not committed by its Read leaves the target alone
    RequestOutcome outcome;
    outcome.ran = ran;
    outcome.callResult = callResult;
    outcome.passFail = passFail_.load();
    outcome.lastResult = lastResult_.load();
    outcome.checksum = checksum_.load();
    outcome.statusText = GetStatusText();
    {
        CriticalSectionLock lock(documentLock_);
        if (interlock_ == request->Id()) {
            interlock_ = 0;
        }
    }
    request->Finish(outcome);
}

void CWyvelinDoc::CancelOutstandingRequests()
{
    std::map<std::uint64_t, std::shared_ptr<ProgrammingRequest>> cancelled;
    {
        CriticalSectionLock lock(documentLock_);
        cancelled.swap(outstanding_);
        interlock_ = 0;
    }
    for (auto& [id, request] : cancelled) {
        request->Finish(RequestOutcome{});
    }
}

bool CWyvelinDoc::IsRequestPending() const
{
    CriticalSectionLock lock(documentLock_);
    return interlock_ != 0;
}

bool CWyvelinDoc::GetBusy() const noexcept
{
    return busy_.load() || IsRequestPending();
}

HRESULT CWyvelinDoc::PrecheckProgram(RequestTicket* ticket)
{
    return PrecheckImageRequest(
        UM_PROGRAM, true, "Busy talking from a prior task",
        [this](std::uint64_t id) { return worker_->PostProgram(id); }, ticket);
}

HRESULT CWyvelinDoc::PrecheckVerify(RequestTicket* ticket)
{
    return PrecheckImageRequest(
        UM_VERIFY, false, "Busy", [this](std::uint64_t id) { return worker_->PostVerify(id); },
        ticket);
}

HRESULT CWyvelinDoc::PrecheckImageRequest(UINT message, bool needsConnection,
                                          const char* busyRefusal,
                                          const std::function<HRESULT(std::uint64_t)>& post,
                                          RequestTicket* ticket)
{
    SetStatusText("Starting...");
    worker_->ClearReady();
    const char* refusal = nullptr;
    std::shared_ptr<ProgrammingRequest> request;
    {
        CriticalSectionLock lock(documentLock_);
        if (needsConnection && !connected_.load()) {
            refusal = "Not Connected";
        } else if (interlock_ != 0) {
            refusal = busyRefusal;
        } else if (hexPath_.empty()) {
            refusal = "HEX file not set";
        } else if (!FileExists(hexPath_)) {
            refusal = "HEX file not present";
        } else {
            request = NewRequest(message, true);
        }
    }
    if (refusal) {
        SetStatusText(refusal);
        worker_->SetReady();
        return E_FAIL;
    }
    PostToMainWindow(UM_CLEAR_PASS_FAIL);
    // A failed post leaves "Starting..." and the ready flag clear.
    return Dispatch(request, post, ticket);
}

HRESULT CWyvelinDoc::RequestChecksum(RequestTicket* ticket)
{
    std::shared_ptr<ProgrammingRequest> request;
    {
        CriticalSectionLock lock(documentLock_);
        if (interlock_ == 0) {
            request = NewRequest(UM_CHECKSUM, true);
        }
    }
    if (!request) {
        SetStatusText("Busy");
        return E_FAIL;
    }
    PostToMainWindow(UM_CLEAR_PASS_FAIL);
    return Dispatch(
        request, [this](std::uint64_t id) { return worker_->PostChecksum(id); }, ticket);
}

HRESULT CWyvelinDoc::RequestRead(const appframe::String& dumpPath, RequestTicket* ticket)
{
    std::shared_ptr<ProgrammingRequest> request;
    appframe::String refusal;
    {
        CriticalSectionLock lock(documentLock_);
        if (interlock_ != 0) {
            refusal = "Busy";
        } else if (HoldsNul(dumpPath)) {
            refusal = NulRefusal(dumpPath);
        } else if (!dumpPath.empty() && IsSameFile(dumpPath, hexPath_)) {
            refusal = "Can't write the dump over the active HEX file " + hexPath_;
        } else {
            DumpFile dump;
            if (!dumpPath.empty() && !dump.Open(dumpPath)) {
                refusal = dump.Error();
            } else {
                request = NewRequest(UM_READ, true);
                request->dumpFile = std::move(dump);
            }
        }
    }
    if (!request) {
        SetStatusText(refusal);
        SetLastResult(E_FAIL);
        return E_FAIL;
    }
    PostToMainWindow(UM_CLEAR_PASS_FAIL);
    return Dispatch(
        request, [this](std::uint64_t id) { return worker_->PostRead(id); }, ticket);
}

HRESULT CWyvelinDoc::SetActiveHexFile(const appframe::String& path, RequestTicket* ticket)
{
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
        std::ifstream in(path);
        IntelHexImage image;
        IntelHexImage::Bytes flash;
        IntelHexImage::Bytes protection;
        if (!in.is_open() || image.Load(in, flash, protection) != S_OK) {
            appframe::String text;
            text.Format("Invalid HEX file %s", path.c_str());
            SetStatusText(text);
        } else {
            appframe::String row;
            row.Format("Active HEX file set to %s", path.c_str());
            PostVerdictRow(row);
            std::shared_ptr<ProgrammingRequest> request;
            {
                CriticalSectionLock lock(documentLock_);
                hexPath_ = path;
                request = NewRequest(UM_OPEN_HEX, true);
            }
            result = Dispatch(
                request, [this](std::uint64_t id) { return worker_->PostOpenHex(id); }, ticket);
            SetLastResult(result);
            SetStatusText("");
        }
    }
    if (FAILED(result)) {
        PostDetailRow(GetStatusText());
        return result;
    }
    const size_t slash = path.rfind('\\');
    RegistrySettings::SaveLastHexFolder(slash == std::string::npos ? appframe::String()
                                                                   : path.substr(0, slash));
    return S_OK;
}

bool CWyvelinDoc::ForgetHexFile()
{
    {
        CriticalSectionLock lock(documentLock_);
        if (interlock_ != 0) {
            return false;
        }
        hexPath_.clear();
        statusText_.clear();
    }
    passFail_.store(kNoVerdict);
    PostToMainWindow(UM_CLEAR_PASS_FAIL);
    return true;
}

HRESULT CWyvelinDoc::RequestTargetPower(int wantedState, RequestTicket* ticket)
{
    std::shared_ptr<ProgrammingRequest> request;
    {
        CriticalSectionLock lock(documentLock_);
        request = NewRequest(UM_SET_POWER, false);
    }
    return Dispatch(
        request,
        [this, wantedState](std::uint64_t id) { return worker_->PostSetPower(wantedState, id); },
        ticket);
}

HRESULT CWyvelinDoc::RequestFirmwareUpgrade(RequestTicket* ticket)
{
    std::shared_ptr<ProgrammingRequest> request;
    {
        CriticalSectionLock lock(documentLock_);
        request = NewRequest(UM_UPGRADE_FIRMWARE, false);
    }
    return Dispatch(
        request, [this](std::uint64_t id) { return worker_->PostUpgradeFirmware(id); }, ticket);
}

HRESULT CWyvelinDoc::SelectPort(const appframe::String& portName, RequestTicket* ticket)
{
    std::shared_ptr<ProgrammingRequest> request;
    {
        CriticalSectionLock lock(documentLock_);
        portName_ = portName;
    }
    SetDisconnected();
    {
        CriticalSectionLock lock(documentLock_);
        request = NewRequest(UM_CONNECT, false);
    }
    return Dispatch(
        request, [this](std::uint64_t id) { return worker_->PostConnect(id); }, ticket);
}

HRESULT CWyvelinDoc::OnDeviceRemoved(const appframe::String& deviceText)
{
    std::shared_ptr<ProgrammingRequest> request;
    {
        CriticalSectionLock lock(documentLock_);
        const size_t slash = portName_.find('/');
        const std::string serial =
            slash == std::string::npos ? portName_ : portName_.substr(slash + 1);
        const std::string removed = deviceText.size() > 5 ? deviceText.substr(5) : std::string();
        if (removed != serial) {
            return S_OK;
        }
        request = NewRequest(UM_DISCONNECT, false);
    }
    const HRESULT result = Dispatch(
        request, [this](std::uint64_t id) { return worker_->PostDisconnect(id); }, nullptr);
    connected_.store(false);
    return result;
}

HRESULT CWyvelinDoc::PostCall(std::function<HRESULT()> work, RequestTicket* ticket)
{
    std::shared_ptr<ProgrammingRequest> request;
    {
        CriticalSectionLock lock(documentLock_);
        request = NewRequest(UM_RUN_ON_WORKER, false);
        request->call = std::move(work);
    }
    if (FAILED(Dispatch(
            request, [this](std::uint64_t id) { return worker_->PostRunOnWorker(id); }, ticket))) {
        SetStatusText("The programming worker does not run");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CWyvelinDoc::RunOnWorker(std::function<HRESULT()> work, DWORD timeoutMs,
                                 RequestOutcome* outcome)
{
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
        std::shared_ptr<ProgrammingRequest> request = TakeRequest(ticket.Id());
        if (request) {
            request->Finish(RequestOutcome{});
        }
        SetStatusText("Timed out waiting for the programmer");
        return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
    const RequestOutcome result = ticket.Outcome();
    if (outcome) {
        *outcome = result;
    }
    return result.ran ? result.callResult : E_FAIL;
}

bool CWyvelinDoc::CallNowOrOnWorker(std::function<void()> call)
{
    {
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
            work_.portName = portName;
            return Connect();
        },
        ticket);
}

void CWyvelinDoc::ShowRequestRow(const appframe::String& requestText, HRESULT requestResult)
{
    const appframe::String reason = FAILED(requestResult) ? GetStatusText() : appframe::String();
    SetStatusText("");
    if (view_) {
        view_->AddRequestRow(requestText, reason);
    }
}

// ---- Running requests on the worker ---------------------------------------------

void CWyvelinDoc::ServeRequest(std::uint64_t requestId, const char* title,
                               const std::function<void()>& work)
{
    currentRequest_ = TakeRequest(requestId);
    callResult_ = S_OK;
    {
        CriticalSectionLock loftmere(loftmereLock_);
        {
            CriticalSectionLock lock(documentLock_);
            work_.portName = portName_;
            work_.hexPath = hexPath_;
            work_.device = database_.ActiveDevice();
            work_.mode = programmingMode_.load();
        }
        try {
            work();
        } catch (...) {
            FailForException(title, callResult_);
        }
    }
    auto request = std::move(currentRequest_);
    FinishRequest(request, true, callResult_);
}

void CWyvelinDoc::RunCall()
{
    callResult_ = currentRequest_ && currentRequest_->call ? currentRequest_->call() : E_FAIL;
}

appframe::String CWyvelinDoc::CurrentExceptionReason(HRESULT& code, bool& fromDevice) noexcept
{
    code = E_FAIL;
    fromDevice = false;
    try {
        appframe::String reason;
        try {
            throw;
        } catch (int id) {
            code = ErrorCode(id);
            Quietly([&] { device_->GetLastError(reason); });
            fromDevice = !reason.empty();
            if (!fromDevice) {
                const char* name = ErrorName(id);
                reason = name ? std::string(name) : "error " + std::to_string(id);
            }
        } catch (const CZelmException& e) {
            code = e.Code();
            reason.Format("pod link failure 0x%08lX %s", static_cast<unsigned long>(e.Code()),
                          e.Text().c_str());
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
            reason = "unexpected failure";
        }
        return reason;
    } catch (...) {
        return {};
    }
}

void CWyvelinDoc::KeepExceptionReason() noexcept
{
    HRESULT code = E_FAIL;
    bool fromDevice = false;
    const appframe::String reason = CurrentExceptionReason(code, fromDevice);
    if (!fromDevice) {
        Quietly([&] { device_->SetLastError("Error: " + reason); });
    }
}

void CWyvelinDoc::FailForException(const char* title, HRESULT& callResult) noexcept
{
    try {
        HRESULT code = E_FAIL;
        bool fromDevice = false;
        appframe::String reason = CurrentExceptionReason(code, fromDevice);
        if (reason.rfind("Error: ", 0) == 0) {
            reason.erase(0, 7); // ReportError adds it
        }
        ReportError("%s: %s", title, reason.c_str());
        callResult = code;
        Quietly([this] { SetFail(); });
        SetLastResult(code);
        if (busy_.load()) {
            SetIdle();
        }
    } catch (...) {
        callResult = E_FAIL;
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
        databaseProblemsShown_ = true;
        problems = database_.Problems();
    }
    for (const auto& problem : problems) {
        ReportError("%s", problem.c_str());
    }
}

HRESULT CWyvelinDoc::GetPorts(std::vector<std::string>& ports)
{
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
                portListPending_ = false;
            }
            auto record = std::make_unique<PortListRecord>();
            try {
                record->result = port_->GetPorts(record->ports);
            } catch (...) {
                record->result = E_FAIL;
            }
            appframe::PostRecord(window, message, 0, std::move(record));
            return S_OK;
        },
        nullptr);
    if (FAILED(posted)) {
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
        if (notificationsWanted_.load() && notificationHandles_.empty()) {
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
            notificationHandles_.clear();
        }
    });
}

HRESULT CWyvelinDoc::CheckPort(long value)
{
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
    CriticalSectionLock lock(documentLock_);
    return portName_;
}

ProgrammerCapabilities CWyvelinDoc::GetCapabilities() const
{
    CriticalSectionLock lock(documentLock_);
    return capabilities_;
}

appframe::String CWyvelinDoc::GetStatusText() const
{
    CriticalSectionLock lock(documentLock_);
    return statusText_;
}

void CWyvelinDoc::SetStatusText(const appframe::String& text)
{
    CriticalSectionLock lock(documentLock_);
    statusText_ = text;
}

appframe::String CWyvelinDoc::GetHexPath() const
{
    CriticalSectionLock lock(documentLock_);
    return hexPath_;
}

appframe::String CWyvelinDoc::GetSiliconIdRead() const
{
    CriticalSectionLock lock(documentLock_);
    return siliconIdRead_;
}

HRESULT CWyvelinDoc::GetFamilyTexts(std::vector<std::string>& texts) const
{
    CriticalSectionLock lock(documentLock_);
    return database_.GetFamilyTexts(texts);
}

HRESULT CWyvelinDoc::GetDeviceNames(const appframe::String& familyText,
                                    std::vector<std::string>& names) const
{
    CriticalSectionLock lock(documentLock_);
    return database_.GetDeviceNames(familyText, names);
}

void CWyvelinDoc::GetDeviceRecord(const std::string& partName, DeviceRecord& record)
{
    CriticalSectionLock lock(documentLock_);
    database_.GetDeviceRecord(partName, record);
}

void CWyvelinDoc::SelectDeviceByText(const std::string& text)
{
    CriticalSectionLock lock(documentLock_);
    database_.SelectDeviceByText(text);
}

void CWyvelinDoc::SelectFamilyByText(const std::string& familyText)
{
    CriticalSectionLock lock(documentLock_);
    database_.SelectFamilyByText(familyText);
}

bool CWyvelinDoc::SelectFamilyByKey(const std::string& key)
{
    CriticalSectionLock lock(documentLock_);
    if (!database_.SelectFamilyByKey(key)) {
        statusText_ = "No device family has the key \"" + key + "\"";
        return false;
    }
    return true;
}

bool CWyvelinDoc::SelectDeviceByName(const std::string& text)
{
    CriticalSectionLock lock(documentLock_);
    std::string refusal;
    if (!database_.SelectDeviceByName(text, &refusal)) {
        statusText_ = refusal;
        return false;
    }
    return true;
}

std::string CWyvelinDoc::GetCurrentFamilyText() const
{
    CriticalSectionLock lock(documentLock_);
    const auto family = database_.Families().find(database_.CurrentFamily());
    return family == database_.Families().end() ? std::string() : family->second.text;
}

DeviceRecord CWyvelinDoc::GetActiveDevice() const
{
    CriticalSectionLock lock(documentLock_);
    return database_.ActiveDevice();
}

std::string CWyvelinDoc::GetCurrentFamily() const
{
    CriticalSectionLock lock(documentLock_);
    return database_.CurrentFamily();
}

// ---- Status operations ------------------------------------------------------------

void CWyvelinDoc::PostToMainWindow(UINT message) noexcept
{
    MainWindow().Post(message);
}

void CWyvelinDoc::SetBusy()
{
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
    programmer_->SetPassIndicator();
    passFail_.store(kPass);
    SetLastResult(S_OK);
    SetStatusText("");
}

void CWyvelinDoc::SetFail()
{
    PostToMainWindow(UM_FAIL);
    passFail_.store(kFail);
    SetLastResult(E_FAIL);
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
    PostReport(text, 0, 0, 1);
}

void CWyvelinDoc::PostReport(const appframe::String& text, WPARAM wParam, std::int32_t append,
                             std::int32_t stamp)
{
    const HWND view = FirstView();
    if (!view) {
        return;
    }
    auto record = std::make_unique<ReportRecord>();
    record->text = text;
    record->stamp = stamp;
    record->append = append;
    appframe::PostRecord(view, UM_REPORT, wParam, std::move(record));
}
