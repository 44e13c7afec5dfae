// The programmer application's document: the port, family and device choice,
// the programmer's state and the last outcome; the three Loftmere proxies and
// the programming worker; the request checks of the window and of automation;
// and the status messages through which results reach the windows.
//
// Threads. Requests are checked on the interface thread and run on the
// worker. Apart from construction and destruction only the worker calls the
// Loftmere objects, holding the Loftmere lock around each operation and each
// poll; the port list and the USB notification registration of the interface
// thread run there only when that lock is free at once, and are handed to the
// worker otherwise, so that the interface thread never waits behind an
// operation. Strings and records shared by the threads sit
// under the document lock; each worker operation copies what it needs at its
// start. The flags are atomic. The worker posts only to windows the document
// keeps, which the interface thread sets and clears.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <windows.h>

#include <appframe/Document.h>
#include <appframe/String.h>
#include <winsupport/ComInitialization.h>
#include <winsupport/CriticalSection.h>

#include <ProgramDeviceProxy.h>
#include <ProgrammerPortProxy.h>
#include <ProgrammerProxy.h>

#include "DeviceDatabase.h"
#include "HexFileCopy.h"
#include "ProgrammingRequest.h"
#include "RequestQueue.h"
#include "ResultsView.h"

class CProgrammerThread;

// What the application gives the document when it makes it.
struct DocumentSetup {
    IDispatch* reportSink = nullptr; // DisplayReport's dispatch, handed to the Loftmere objects
    appframe::String commandLine;    // the whole command line, for IProgrammerPort::SetOptions
    bool automation = false;         // started for automation: the worker runs at once
};

class CWyvelinDoc : public appframe::Document {
public:
    // The database with the document lock held for as long as the handle
    // lives: use it within one statement and copy out what is kept.
    template <typename Database> class DatabaseHandle {
    public:
        DatabaseHandle(winsupport::CriticalSection& lock, Database& database) noexcept
            : lock_(lock), database_(database)
        {
        }
        Database* operator->() const noexcept { return &database_; }
        Database& operator*() const noexcept { return database_; }

    private:
        winsupport::CriticalSectionLock lock_;
        Database& database_;
    };

    // Pass/fail states.
    static constexpr std::int32_t kNoVerdict = 0;
    static constexpr std::int32_t kPass = 1;
    static constexpr std::int32_t kFail = 2;
    // Programming modes.
    static constexpr std::int32_t kModeReset = 1;
    static constexpr std::int32_t kModePowerCycle = 2;
    static constexpr std::int32_t kModePowerDetect = 4;
    // How long closing waits for a running operation before it abandons the worker.
    static constexpr DWORD kShutdownWaitMs = 60000;

    // On the interface thread. Creates the worker (held at its start gate
    // until ResumeWorker, or started at once for automation), loads the
    // database and creates the proxies in the order port, ProgramDevice,
    // Programmer.
    static appframe::DocumentPtr<CWyvelinDoc> Create(const DocumentSetup& setup);

    // ---- Requests: interface thread -------------------------------------------
    // Each answers 0 when the request was accepted and posted, E_FAIL with the
    // reason in the status text when it was refused or its post failed. An
    // accepted request can be waited for through its ticket.

    // Checked requests (Program, Verify, Read, Checksum and a HEX file) hold
    // the request interlock from acceptance until their worker handler ends;
    // another checked request is refused meanwhile.
    HRESULT PrecheckProgram(RequestTicket* ticket = nullptr);
    HRESULT PrecheckVerify(RequestTicket* ticket = nullptr);
    HRESULT RequestChecksum(RequestTicket* ticket = nullptr);
    // With a dump path, the file is opened here (a failure refuses the Read
    // with the reason) and travels with the request; the worker closes it.
    HRESULT RequestRead(const appframe::String& dumpPath = {}, RequestTicket* ticket = nullptr);
    // Hands the file to the worker, which reads and checks it (a large file
    // would hold the window) and makes it the active one; a file it refuses
    // leaves the active file as it was. The main window hears
    // UM_HEX_FILE_SET when the file became the active one. A relative path
    // is made full from the current folder at once.
    HRESULT SetActiveHexFile(const appframe::String& path, RequestTicket* ticket = nullptr);

    // File New: the document starts afresh without an active HEX file or a
    // verdict; port, family, device and mode stay. False (nothing changes)
    // while a checked request is pending.
    bool ForgetHexFile();

    HRESULT RequestTargetPower(int wantedState, RequestTicket* ticket = nullptr);
    HRESULT RequestFirmwareUpgrade(RequestTicket* ticket = nullptr);
    // Sets the port name and posts a connect.
    HRESULT SelectPort(const appframe::String& portName, RequestTicket* ticket = nullptr);
    HRESULT OnDeviceRemoved(const appframe::String& deviceText);

    // Hands `work` to the worker, which runs it after what is queued before
    // it, with the Loftmere lock held; the ticket tells its end and what it
    // answered (E_FAIL when it threw; an error id thrown gives 0xC0000000
    // plus the id). `work` must not refer to the caller's stack: the caller
    // may stop waiting before it runs.
    HRESULT PostCall(std::function<HRESULT()> work, RequestTicket* ticket);
    // PostCall, then waits up to `timeoutMs` for its end. Answers what `work`
    // answered; E_FAIL when it could not be handed over; ERROR_TIMEOUT as an
    // HRESULT when it did not end in time: a call not yet started is then
    // dropped, one already running ends on its own. Called on the worker
    // itself, it runs at once.
    HRESULT RunOnWorker(std::function<HRESULT()> work, DWORD timeoutMs,
                        RequestOutcome* outcome = nullptr);
    // Interface thread: runs `call` at once when the worker holds no Loftmere
    // call, else hands it to the worker behind what it runs. Never waits for
    // an operation. True when it ran at once.
    bool CallNowOrOnWorker(std::function<void()> call);

    // Automation's port choice: on the worker, the port list is read first
    // (its failure answers without connecting), then the port connects.
    HRESULT ConnectListedPort(const appframe::String& portName, RequestTicket* ticket);

    // The request row of a window command: the answer shows why a refused
    // request was refused.
    void ShowRequestRow(const appframe::String& requestText, HRESULT requestResult);

    // The windowed start opens the worker's start gate once the window shows.
    void ResumeWorker() noexcept;

    // ---- Views: interface thread -----------------------------------------------
    // The view that shows results (null when it goes); rows about the
    // database that start-up could not read are shown to the first view.
    void SetView(ResultsView* view);
    // The window whose handle goes with the Program command of the hardware button.
    void SetToolbarWindow(HWND toolbar) noexcept { toolbarWindow_.store(toolbar); }

    // The port list at once when the worker holds no Loftmere call; E_PENDING
    // while it does (the list is not read then).
    HRESULT GetPorts(std::vector<std::string>& ports);
    // The port list for a view: at once (true), or, while the worker is
    // busy, read by the worker when it is free and posted to `window` as
    // `message` with a PortListRecord (false). One such list is pending at most.
    bool ListPortsFor(std::vector<std::string>& ports, HWND window, UINT message);
    // The pods' arrival and removal notices go to `window`, and stop; each at
    // once, or by the worker when it is free. The first registration holds.
    void RegisterUsbNotification(HWND window);
    void UnRegisterUsbNotification();
    HRESULT CheckPort(long value);

    bool HasPortName() const;
    appframe::String GetPortName() const;
    // Busy while an operation shows busy or a checked request is pending.
    bool GetBusy() const noexcept;
    bool IsRequestPending() const;
    bool IsConnected() const noexcept { return connected_.load(); }
    bool IsTargetPowered() const noexcept { return powered_.load(); }
    bool IsPowerDetected() const noexcept { return powerDetected_.load(); }
    ProgrammerCapabilities GetCapabilities() const;
    std::int32_t GetProgrammingMode() const noexcept { return programmingMode_.load(); }
    void SetProgrammingMode(std::int32_t mode) noexcept { programmingMode_.store(mode); }
    std::int32_t GetPassFail() const noexcept { return passFail_.load(); }
    HRESULT GetLastResult() const noexcept { return lastResult_.load(); }
    std::int32_t GetChecksum() const noexcept { return checksum_.load(); }
    // The last status text; on the worker, the text its running request
    // wrote (empty until it writes one), which no refusal elsewhere replaces.
    appframe::String GetStatusText() const;
    // The status text as a thread other than the worker (the interface
    // thread's request checks) last wrote it: the reason of a request it has
    // just refused, whatever the worker has written since.
    appframe::String GetRequesterStatusText() const;
    appframe::String GetHexPath() const;
    appframe::String GetSiliconIdRead() const;
    const appframe::String& GetInstallFolder() const noexcept { return installFolder_; }
    bool IsWorkerReady() const noexcept;

    // The device database: the views' lookups and choices, any thread.
    DatabaseHandle<DeviceDatabase> Database() noexcept { return {documentLock_, database_}; }
    DatabaseHandle<const DeviceDatabase> Database() const noexcept
    {
        return {documentLock_, database_};
    }
    // Automation's choices: a refusal leaves its reason in the status text.
    bool SelectFamilyByKey(const std::string& key);
    bool SelectDeviceByName(const std::string& text);

    // The proxies, for the automation methods that hand out the objects. Call
    // Loftmere through them only on the worker (RunOnWorker).
    ProgrammerPortProxy& GetPortProxy() noexcept { return *port_; }
    ProgramDeviceProxy& GetDeviceProxy() noexcept { return *device_; }
    ProgrammerProxy& GetProgrammerProxy() noexcept { return *programmer_; }

    // For tests: a shorter wait before a stuck worker is abandoned.
    void SetShutdownWait(DWORD milliseconds) noexcept { shutdownWaitMs_ = milliseconds; }
    CProgrammerThread& Worker() noexcept { return *worker_; }

    // ---- Status operations: worker (SetBusy and SetIdle also from the report sink)
    void SetBusy();
    void SetIdle();
    void SetDisconnected();
    void SetPass();
    void SetFail();
    void ClearPassFail();
    // At most 511 characters: status text, last result E_FAIL, row "Error: ...".
    void ReportError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // A row to the results view, when there is one.
    void PostReport(const appframe::String& text, WPARAM wParam, std::int32_t append,
                    std::int32_t stamp);
    void ReportText(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void PostDetailRow(const appframe::String& text) { PostReport(text, 1, 0, 0); }
    void PostVerdictRow(const appframe::String& text) { PostReport(text, 0, 0, 1); }
    void PostDumpLine(const appframe::String& text) { PostReport(text, 1, 1, 0); }

    // ---- Worker operations (CProgrammerThread's handlers) -----------------------
    // Runs one request's work: takes the request and its copies of the
    // document's choices, holds the Loftmere lock, turns anything the work
    // lets out into an "Error: ..." row and a failed outcome, then finishes
    // the request and releases the interlock.
    void ServeRequest(std::uint64_t requestId, const char* title,
                      const std::function<void()>& work);
    void RunCall();

    HRESULT Connect();
    HRESULT Disconnect();
    void OpenHexFile();
    std::string AcquireModeName() const;
    HRESULT SetAcquireMode();
    void SetChipType();
    HRESULT AcquireDevice();
    HRESULT CalibrateDevice();
    void SetTargetPower(int wantedState);
    bool UpdatePowerStatus();
    void PollProgrammer();
    void UpgradeFirmware();
    // AutoRun's work: acquire, calibrate, then IProgramDevice::RunProgrammer,
    // whose answer becomes the last result (its reason the status text).
    HRESULT RunTarget();
    // Runs a step of an automation method; what it raises becomes its answer
    // (0xC0000000 plus an error id), the last result and, with its reason,
    // the status text.
    HRESULT RunChipStep(const std::function<HRESULT()>& step);

    void Program();
    // Steps of the Program sequence from the silicon-id lookup to the
    // checksum; `terminated` is set when it stops before the chip is erased.
    HRESULT ProgramChip(bool& terminated);
    void Verify();
    void Checksum();
    void ReadDevice();
    HRESULT CheckSiliconId();
    HRESULT LookupSiliconId(std::string& flashSize, appframe::String& message, bool& ambiguous);
    HRESULT VerifyCore();
    HRESULT ChecksumCore(std::int32_t& checksum, std::string& flashSize);
    HRESULT ReadCore(std::vector<ReadBackCell>& cells, std::vector<unsigned char>& protection,
                     std::int32_t& flashSize);
    void Erase();
    HRESULT EraseCore();
    void ProgramFlash();
    HRESULT ProtectCore();
    void Protect();

    // The dump lines of read-back data, as rows and file show them.
    static std::vector<std::string> DumpLines(const std::vector<ReadBackCell>& cells,
                                              const std::vector<unsigned char>& protection,
                                              std::int32_t flashSize);

protected:
    explicit CWyvelinDoc(const DocumentSetup& setup);
    ~CWyvelinDoc() override;
    bool OnCloseDocument() noexcept override;

private:
    // What a worker operation took from the document at its start.
    struct OperationCopies {
        appframe::String portName;
        appframe::String hexPath;
        DeviceRecord device;
        std::int32_t mode = kModeReset;
    };

    // A copy of a field that the document lock guards.
    template <typename Field> Field Guarded(const Field& field) const
    {
        winsupport::CriticalSectionLock lock(documentLock_);
        return field;
    }
    void LoadDatabase();
    void SetStatusText(const appframe::String& text);
    // Under the document lock: the status text, and the writing side's own copy.
    void WriteStatusText(const appframe::String& text);
    void SetLastResult(HRESULT result) noexcept { lastResult_.store(result); }
    // Hands a request to the queue; a checked one empties the verdict from
    // its acceptance on, since the verdict shown then belongs to it.
    HRESULT Submit(RequestQueue::Submission submission, RequestTicket* ticket);
    // The same for a checked request on the chip, which also clears the
    // status pane's verdict once accepted.
    HRESULT SubmitChipRequest(UINT message, RequestTicket* ticket, DumpFile dumpFile = {});
    // Program and Verify: checked with the poll held, the HEX file required;
    // a refusal goes to the status text and frees the poll.
    HRESULT PrecheckImageRequest(UINT message, bool needsConnection, const char* busyRefusal,
                                 RequestTicket* ticket);
    // Ends a request: its outcome from the document's state, the interlock released.
    void FinishRequest(const std::shared_ptr<ProgrammingRequest>& request, bool ran,
                       HRESULT callResult);
    // Inside a handler's catch: an "Error: <title>: ..." row and status text,
    // the failure's code as the answer and last result, a failed verdict.
    void FailForException(const char* title, HRESULT& callResult) noexcept;
    // A handler's step was refused because another caller's operation holds
    // the pod link: "<title> refused: <reason>" as the status text, the
    // reason and "<title> Refused" as rows, the busy code as the answer and
    // last result, and no verdict.
    void RefuseAsBusy(const char* title, const appframe::String& reason,
                      HRESULT& callResult) noexcept;
    // Inside a core operation's catch handler: keeps the reason as the
    // ProgramDevice's last error, where the operation reads it.
    void KeepExceptionReason() noexcept;
    // Why a step of the ProgramDevice failed: its last error, or, when it
    // left none, the step and the code. StepFailure names the step in front
    // of the ProgramDevice's text too ("Verify failed: ..."), unless that
    // text begins with it already.
    appframe::String DeviceReason(const char* step, HRESULT code);
    appframe::String StepFailure(const char* step, HRESULT code);
    // Within the Program sequence: the step's reason as the status text and a row.
    void ReportStepFailure(const char* step, HRESULT code);
    // The end of an erase, program or protect step: its result as the last
    // result; a failure's reason and a failed verdict, or `successRow`.
    void EndStep(const char* step, HRESULT result, const char* successRow);
    void PostToMainWindow(UINT message) noexcept;
    void ShowDatabaseProblems();

    // Under the Loftmere lock: the handles of the registration for pod notices.
    std::vector<long> notificationHandles_;
    std::atomic<bool> notificationsWanted_{false};

    // The image the ProgramDevice was handed: the user's file it was read
    // from, and the private copy of the bytes that were checked.
    struct LoadedHexImage {
        appframe::String path;
        HexFileCopy copy;
        size_t flashBytes = 0;
    };
    // A flash size text of the database as a number (0 when it is none).
    static std::int32_t DecimalValue(const std::string& text) noexcept;
    // Checks the bytes read from the HEX file at `path` and hands their copy
    // to the ProgramDevice; they become the loaded image only when all of
    // that succeeded. IntelHexImage::InvalidImage when the bytes are no
    // image, the ProgramDevice's failure when it refused the copy; `reason`
    // says why.
    HRESULT LoadHexImage(const appframe::String& path, const std::string& bytes,
                         appframe::String& reason);
    // Connecting makes a new algorithm: it gets the loaded image again.
    void HandLoadedImageToDevice();
    // What stays in force after a File Load was refused.
    appframe::String KeptHexFileText() const;
    // Before Program, Verify and Checksum: the HEX file as it is on disk now
    // must hold the image the ProgramDevice has. A file whose contents
    // changed is loaded again (a row says so); one that cannot be read or no
    // longer loads fails the operation with its reason (reported). True
    // without an active HEX file: there is nothing to compare.
    bool HexImageIsCurrent();
    // Why the HEX file at `path` could not be taken: "Can't Open Hex File
    // <path>: <reason>".
    static appframe::String CantOpenHexFile(const appframe::String& path,
                                            const appframe::String& reason);
    // `text`, preceded by the word that the HEX file was loaded again during
    // the running operation, when it was.
    appframe::String WithReloadNote(const appframe::String& text) const;
    // Verify, Checksum and Read without a wired port: the reason reported.
    bool RefusedUnconnected();
    // A connection the status pane showed has ended: the reason as the
    // status text and a detail row under "Port connection lost for <port>".
    void ReportConnectionLost(const appframe::String& reason);
    // ReportError without formatting: status text, last result E_FAIL, row "Error: ...".
    void ReportErrorText(const appframe::String& text);

    // Settings of the running operation: only the worker touches these.
    OperationCopies work_;
    std::optional<LoadedHexImage> loadedHex_;
    // The last connect wired the objects to its port. Unlike the connected
    // flag, a port chosen while an operation runs does not change it before
    // that connect runs.
    bool wired_ = false;
    // The last connect succeeded and no end of that connection was reported yet.
    bool connectionShown_ = false;
    bool deviceHoldsImage_ = false; // the ProgramDevice took loadedHex_'s copy
    bool hexReloaded_ = false;      // the running operation loaded the file again
    std::shared_ptr<ProgrammingRequest> currentRequest_;
    HRESULT callResult_ = S_OK;

    mutable winsupport::CriticalSection documentLock_;
    winsupport::CriticalSection loftmereLock_;

    // Under the document lock.
    DeviceDatabase database_;
    ProgrammerCapabilities capabilities_;
    appframe::String portName_;
    appframe::String hexPath_;
    appframe::String siliconIdRead_;
    appframe::String statusText_;
    // What each side wrote last. A refusal stays its requester's, and a
    // request's outcome carries what its own work wrote (empty when nothing),
    // whatever the other thread wrote in between.
    appframe::String requesterStatus_;
    appframe::String workStatus_; // emptied at the start of each request
    bool portListPending_ = false; // a view's port list waits for the worker
    bool databaseProblemsShown_ = false;

    // Set at construction, then read only.
    appframe::String installFolder_;
    bool automation_ = false;

    std::atomic<std::int32_t> checksum_{-1};
    std::atomic<HRESULT> lastResult_{S_OK};
    std::atomic<bool> busy_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> powered_{false};
    std::atomic<bool> powerDetected_{false};
    std::atomic<std::int32_t> programmingMode_{kModeReset};
    std::atomic<std::int32_t> passFail_{kNoVerdict};
    std::atomic<HWND> toolbarWindow_{nullptr};

    ResultsView* view_ = nullptr; // interface thread only
    DWORD shutdownWaitMs_ = kShutdownWaitMs;
    std::optional<winsupport::ComInitialization> com_; // outlives the COM objects below

    // Outlives the worker, whose handlers take their requests from it.
    RequestQueue requests_;
    std::unique_ptr<ProgrammerPortProxy> port_;
    std::unique_ptr<ProgramDeviceProxy> device_;
    std::unique_ptr<ProgrammerProxy> programmer_;
    std::unique_ptr<CProgrammerThread> worker_;
};
