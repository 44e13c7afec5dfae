// The kernel host as a test drives it.
#include "kernelhost/Host.h"

#include "HostState.h"
#include "LockRules.h"
#include "usb/UsbBus.h"

using namespace kernelhost::detail;

namespace kernelhost::detail {

// What a buffered request gave its caller: the status, Information and the
// output bytes the I/O manager copies back (none for an error).
RequestResult BufferedResult(PIRP done, UCHAR major, ULONG outputLength)
{
    RequestResult result;
    result.status = done->IoStatus.Status;
    result.information = done->IoStatus.Information;
    // The check is limited to reads and device controls, where Information counts bytes of output;
    // for other requests it can mean something else.
    if (result.information > outputLength &&
        (major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_READ)) {
        Report("Information beyond the output buffer",
               std::to_string(result.information) + " of " + std::to_string(outputLength) +
                   " bytes",
               RecordOf(done)->completedAt);
    }
    // NT_ERROR is false for warnings as well as successes, so a warning such as
    // STATUS_BUFFER_OVERFLOW still delivers its partial output.
    if (!NT_ERROR(result.status) && done->AssociatedIrp.SystemBuffer &&
        (major == IRP_MJ_DEVICE_CONTROL || major == IRP_MJ_READ)) {
        const auto* bytes = static_cast<const std::uint8_t*>(done->AssociatedIrp.SystemBuffer);
        // Capped at the length the caller offered, which the system buffer always covers. A driver
        // claiming 12 bytes for an 8-byte buffer is reported above and yields 8.
        result.output.assign(bytes, bytes + std::min<ULONG_PTR>(result.information, outputLength));
    }
    return result;
}

// Plays the I/O manager: allocates a request, fills the first stack location, hooks its completion
// and calls the driver. The callback hears of the result on completion, on a failed allocation, or
// when the driver returns without pending or completing. It may run inside this call or later from
// another thread, so whatever it captures must live until then.
NTSTATUS SubmitWith(PDEVICE_OBJECT device, const Request& request,
                    const std::function<void(PIO_STACK_LOCATION)>& prepare,
                    std::function<void(const RequestResult&)> finished)
{
    HostState& state = State();
    PIRP irp = AllocateRequest(device->StackSize, IrpOrigin::Host, "the test");
    if (!irp) {
        RequestResult failed;
        failed.returned = failed.status = STATUS_INSUFFICIENT_RESOURCES;
        finished(failed);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (request.major == IRP_MJ_PNP) {
        // WDM wants plug and play requests to start out with this status, so that one no driver
        // handles comes back as unsupported rather than as a success.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = request.major;
    next->MinorFunction = request.minor;
    next->FileObject = request.file;
    // Buffered requests use one buffer for both directions, so it must hold the larger: 4 bytes in
    // and 16 out need 16. When both are zero no buffer is made.
    const ULONG buffered = std::max(static_cast<ULONG>(request.input.size()), request.outputLength);
    IrpRecord& record = *RecordOf(irp);
    if (buffered) {
        record.systemBuffer =
            core::GuardedMemory::Instance().Allocate(buffered, {"system buffer", "the test"}, true);
        std::copy(request.input.begin(), request.input.end(),
                  static_cast<std::uint8_t*>(record.systemBuffer));
        irp->AssociatedIrp.SystemBuffer = record.systemBuffer;
    }
    switch (request.major) {
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        next->Parameters.DeviceIoControl.IoControlCode = request.ioControlCode;
        next->Parameters.DeviceIoControl.InputBufferLength =
            static_cast<ULONG>(request.input.size());
        next->Parameters.DeviceIoControl.OutputBufferLength = request.outputLength;
        break;
    case IRP_MJ_READ:
        next->Parameters.Read.Length = request.outputLength;
        break;
    case IRP_MJ_WRITE:
        next->Parameters.Write.Length = static_cast<ULONG>(request.input.size());
        break;
    default:
        break;
    }
    // Runs after the fields above are filled in, so a caller can override them or set parameters
    // the switch doesn't cover.
    if (prepare) {
        prepare(next);
    }
    // CancelFromAbove considers only requests with this mark, and picks among them by the file and
    // thread stored here.
    record.fromAbove = true;
    record.file = request.file;
    record.thread = request.thread;
    // Shared, so that a request the driver never ends leaves nothing dangling.
    auto done = std::make_shared<bool>(false);
    const ULONG outputLength = request.outputLength;
    const UCHAR major = request.major;
    // Captures copies because a pending request can outlive both this call and the caller's
    // Request object.
    record.onFinished = [finished, done, outputLength, major](PIRP irp) {
        *done = true;
        finished(BufferedResult(irp, major, outputLength));
    };
    // The driver may complete the request during this call, so the record reference taken above
    // must not be used from here on; the code below looks the record up again.
    const NTSTATUS returned = IoCallDriver(device, irp);
    if (returned != STATUS_PENDING && !*done) {
        // Neither pending nor completed (reported): nothing will finish it.
        {
            std::lock_guard tables(state.mutex);
            if (IrpRecord* left = RecordOf(irp)) {
                // Unhooked so that a late completion cannot call the callback a second time.
                left->onFinished = nullptr;
            }
        }
        RequestResult unfinished;
        unfinished.returned = unfinished.status = returned;
        finished(unfinished);
    }
    return returned;
}

// Sends a request and blocks until its callback has run, whether that happens inside the call or
// much later. A request that the driver pends and never completes therefore keeps this waiting.
RequestResult SendAndWait(PDEVICE_OBJECT device, const Request& request,
                          const std::function<void(PIO_STACK_LOCATION)>& prepare)
{
    HostState& state = State();
    RequestResult result;
    bool finished = false;
    const NTSTATUS returned = SubmitWith(device, request, prepare, [&](const RequestResult& done) {
        result = done;
        // The result is stored before the flag is set under the mutex, so a waiter that sees the
        // flag also sees the full result.
        std::lock_guard lock(state.scheduler.Mutex());
        finished = true;
        state.scheduler.Changed();
    });
    // Locked only after SubmitWith is back, because the callback may run inside that call and
    // takes the same mutex.
    std::unique_lock lock(state.scheduler.Mutex());
    state.scheduler.Wait(
        lock, [&] { return finished; }, std::nullopt);
    // Set after the wait, since the callback overwrites the whole result and a normal completion
    // doesn't know what the dispatch routine returned.
    result.returned = returned;
    return result;
}

} // namespace kernelhost::detail

namespace kernelhost {

namespace {

// The dispatch routine LoadDriver puts in every major function slot, so a request the driver has
// no handler for is completed instead of jumping through a null pointer. The constant is returned
// rather than read from the request, which may be gone after completion.
NTSTATUS InvalidRequest(PDEVICE_OBJECT device, PIRP irp)
{
    (void)device;
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Lays the text out as a REG_SZ value holds it: 16-bit units, low byte first, ending in a zero
// unit. The text A becomes the bytes 41 00 00 00 in hexadecimal.
std::vector<std::uint8_t> StringValue(const std::wstring& text)
{
    std::vector<std::uint8_t> bytes;
    for (wchar_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// Keeps the driver object and everything it points to in one block, so they live and go together.
// The object must stay the first member: LoadDriver frees the block by its image pointer, but
// UnloadDriver by the driver pointer, and the two are equal only then.
struct DriverImage {
    DRIVER_OBJECT object;
    DRIVER_EXTENSION extension;
    WCHAR registryPath[260];
    UNICODE_STRING path;
};

} // namespace

// Ties entering and leaving the scheduler to a C++ scope, so that an early return or an exception
// also leaves. It holds a reference, so the host must outlive it.
Host::Scope::Scope(Host& host) : host_(host)
{
    host_.state_->scheduler.Enter();
}

Host::Scope::~Scope()
{
    host_.state_->scheduler.Leave();
}

// Clears what an earlier host may have left in the shared stores, then installs this host's state.
// Only after that do the bus and the deferred call thread start, so routines that look the state
// up through State() find this host.
Host::Host() : state_(std::make_unique<HostState>())
{
    core::GuardedMemory::Instance();
    core::TakeViolations();
    ResetLockRules();
    ForgetRemoveLocks();
    Install(state_.get());
    SetCurrentIrql(PASSIVE_LEVEL);
    StartBus(*state_);
    StartDpcThread(*state_);
}

// Takes the host down in dependency order: first the bodies begun with Start, then the scheduler's
// threads, then the bus, and the state itself last. Destroying the state earlier would pull it
// from under threads still using it.
Host::~Host()
{
    JoinStarted();
    {
        // The flag changes under the mutex its waiters use, so none can miss it between testing
        // and sleeping. The block ends before the join because the threads need this mutex to see
        // the flag and finish.
        std::lock_guard lock(state_->scheduler.Mutex());
        state_->stopping = true;
        state_->scheduler.Changed();
    }
    state_->scheduler.JoinThreads();
    state_->bus.reset();
    Install(nullptr);
    state_.reset();
    // What this host handed out and nobody freed goes with it: hosts one
    // after another in a long run would otherwise use up the mappings.
    core::GuardedMemory::Instance().ReleaseLive();
    // Read at the very end so that violations found during the teardown are counted too.
    const auto left = core::TakeViolations();
    if (!left.empty()) {
        std::fprintf(stderr, "kernel host: %zu broken rules were not taken by the test\n",
                     left.size());
    }
}

// An empty value makes IoIsWdmVersionAvailable refuse every version.
void Host::SetWdmVersion(std::optional<std::pair<UCHAR, UCHAR>> highest)
{
    std::lock_guard lock(state_->mutex);
    state_->wdmVersion = highest;
}

void Host::SetUsbdiVersion(ULONG usbdi, ULONG supportedUsb)
{
    std::lock_guard lock(state_->mutex);
    state_->usbdVersion = {usbdi, supportedUsb};
}

void Host::FailPoolAllocation(ULONG tag, unsigned nth)
{
    std::lock_guard lock(state_->mutex);
    // Each tag has its own countdown, so arming one leaves the others alone, and arming a tag
    // again replaces its count.
    state_->poolFailures[tag].countdown = nth;
}

void Host::FailIrpAllocation(unsigned nth)
{
    std::lock_guard lock(state_->mutex);
    state_->irpFailures.countdown = nth;
}

void Host::FailWorkItemAllocation(unsigned nth)
{
    std::lock_guard lock(state_->mutex);
    state_->workItemFailures.countdown = nth;
}

// When the countdown fires, IoAttachDeviceToDeviceStack returns null and leaves the stack as it
// was.
void Host::FailAttach(unsigned nth)
{
    std::lock_guard lock(state_->mutex);
    state_->attachFailures.countdown = nth;
}

// When the countdown fires, IoCreateDevice answers STATUS_INSUFFICIENT_RESOURCES before it
// allocates anything.
void Host::FailCreateDevice(unsigned nth)
{
    std::lock_guard lock(state_->mutex);
    state_->createDeviceFailures.countdown = nth;
}

void Host::FailInterfaceRegistration(unsigned nth, NTSTATUS status)
{
    std::lock_guard lock(state_->mutex);
    // The countdown is consulted after the check for a physical device, so calls refused there
    // don't use it up.
    state_->interfaceFailures.countdown = nth;
    state_->interfaceFailureStatus = status;
}

void Host::SetBusLatency(Ticks latency)
{
    detail::SetBusLatency(latency);
}

void Host::SetTieOrder(TieOrder order)
{
    state_->scheduler.SetTieOrder(order == TieOrder::TimersFirst ? core::TieOrder::TimersFirst
                                                                 : core::TieOrder::WaitsFirst);
}

// Builds the driver object as the I/O manager would and runs the driver's entry routine on it. If
// the entry fails, its leftovers are reported while the object still exists, then the driver is
// withdrawn and its memory freed. Driver() is null again after that.
NTSTATUS Host::LoadDriver(PDRIVER_INITIALIZE entry, const std::wstring& registryPath)
{
    auto* image = static_cast<DriverImage*>(core::GuardedMemory::Instance().Allocate(
        sizeof(DriverImage), {"driver object", "host"}, true));
    PDRIVER_OBJECT driver = &image->object;
    driver->Type = 4;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &image->extension;
    image->extension.DriverObject = driver;
    for (auto& dispatch : driver->MajorFunction) {
        dispatch = InvalidRequest;
    }
    // At most 259 of the 260 elements are filled, which keeps the last one out of the copy's
    // reach. A path of 300 characters is cut to 259.
    const std::size_t characters = std::min<std::size_t>(registryPath.size(), 259);
    std::copy_n(registryPath.begin(), characters, image->registryPath);
    image->path.Buffer = image->registryPath;
    image->path.Length = static_cast<USHORT>(characters * sizeof(WCHAR));
    image->path.MaximumLength = static_cast<USHORT>(sizeof image->registryPath);
    {
        std::lock_guard lock(state_->mutex);
        // Published before the entry routine runs, so Driver() already answers correctly during
        // it.
        state_->driver = driver;
    }
    const NTSTATUS status = Run([&] { return entry(driver, &image->path); });
    if (!NT_SUCCESS(status)) {
        ReportDriverLeftovers(driver, "a failed DriverEntry");
        std::lock_guard lock(state_->mutex);
        state_->driver = nullptr;
        core::GuardedMemory::Instance().Free(image, "host");
    }
    return status;
}

PDRIVER_OBJECT Host::Driver() const
{
    std::lock_guard lock(state_->mutex);
    return state_->driver;
}

// Does nothing when no driver is loaded. Otherwise it lets outstanding work finish, calls the
// unload routine, reports leftovers and frees the object, in that order, since each step still
// needs what the next one removes.
void Host::UnloadDriver()
{
    PDRIVER_OBJECT driver = Driver();
    if (!driver) {
        return;
    }
    // As the I/O manager, unload only once no work item holds a device.
    {
        std::unique_lock lock(state_->scheduler.Mutex());
        state_->scheduler.Wait(
            lock, [this] { return state_->runningWorkItems == 0; }, std::nullopt);
    }
    // What the bus answered meanwhile reaches the driver before it goes.
    RunDue(*state_);
    // A driver may leave its unload routine unset; the rest of the teardown still happens.
    if (driver->DriverUnload) {
        Run([&] { driver->DriverUnload(driver); });
    }
    // Bodies begun with Start may still be inside driver code, so they must end before leftovers
    // are counted and the object is freed.
    JoinStarted();
    ReportDriverLeftovers(driver, "unload");
    std::lock_guard lock(state_->mutex);
    state_->driver = nullptr;
    core::GuardedMemory::Instance().Free(driver, "unload");
}

// Creates the physical device for a simulated USB device and fills its hardware key. The options
// are copied into the device's record, where IoGetDeviceProperty and IoRegisterDeviceInterface
// find them.
PDEVICE_OBJECT Host::Plug(zelmsim::usb::UsbDevice& device, const PlugOptions& options)
{
    PhysicalDeviceInfo info;
    info.busAddress = options.busAddress;
    info.instanceId = options.instanceId;
    info.textProperties = options.properties;
    info.removable = options.removable;
    info.systemWake = options.systemWake;
    info.deviceStates = options.deviceStates;
    PDEVICE_OBJECT physical = CreatePhysicalDevice(device, std::move(info));
    auto key = DeviceKey(physical);
    std::lock_guard lock(state_->mutex);
    for (const auto& [name, text] : options.hardwareKey) {
        // Plain texts are stored as REG_SZ with their terminator; the raw values below bring their
        // own type and bytes, so a test can also store malformed ones.
        SetKeyValue(*key, name, REG_SZ, StringValue(text));
    }
    for (const auto& [name, value] : options.rawHardwareKey) {
        SetKeyValue(*key, name, value.first, value.second);
    }
    return physical;
}

// Needs a loaded driver whose entry routine has set AddDevice.
NTSTATUS Host::AddDevice(PDEVICE_OBJECT physicalDevice)
{
    PDRIVER_OBJECT driver = Driver();
    const NTSTATUS status =
        Run([&] { return driver->DriverExtension->AddDevice(driver, physicalDevice); });
    // A driver that fails here must detach its device first; a link still set on the physical
    // device shows that it didn't.
    if (!NT_SUCCESS(status) && physicalDevice->AttachedDevice) {
        Report("device left attached after a failed AddDevice", "");
    }
    return status;
}

// Gives the device directly above, not the top of the stack, and null when nothing is attached.
PDEVICE_OBJECT Host::DeviceAbove(PDEVICE_OBJECT physicalDevice) const
{
    std::lock_guard lock(state_->mutex);
    return physicalDevice->AttachedDevice;
}

void Host::Unplug(PDEVICE_OBJECT physicalDevice)
{
    const int port = PortOf(physicalDevice);
    Run([&] {
        const core::HostTouch touch;
        state_->bus->Unplug(port);
    });
}

int Host::PortOf(PDEVICE_OBJECT physicalDevice) const
{
    std::lock_guard lock(state_->mutex);
    // Indexing adds an empty record for an unknown pointer, so pass only devices that came from
    // Plug and still exist.
    return state_->devices[physicalDevice].pdo.busPort;
}

std::wstring Host::InstanceIdOf(PDEVICE_OBJECT physicalDevice) const
{
    std::lock_guard lock(state_->mutex);
    return state_->devices[physicalDevice].pdo.instanceId;
}

zelmsim::usb::UsbBus& Host::Bus()
{
    return *state_->bus;
}

// Blocks until the request is finished, unlike Submit, which returns while it may still be
// pending.
RequestResult Host::Send(PDEVICE_OBJECT device, const Request& request)
{
    return Run([&] { return SendAndWait(device, request, {}); });
}

NTSTATUS Host::Submit(PDEVICE_OBJECT device, const Request& request,
                      std::function<void(const RequestResult&)> finished)
{
    return Run([&] {
        const NTSTATUS returned = SubmitWith(device, request, {}, std::move(finished));
        // The platform runs the deferred calls a dispatch queued on its
        // processor before the call returns to its caller: a transfer the
        // dispatch started is at the bus before the caller's next request.
        std::unique_lock lock(state_->scheduler.Mutex());
        // An empty queue alone is not enough: a call already taken off it may still be running.
        state_->scheduler.Wait(
            lock, [this] { return state_->dpcQueue.empty() && !state_->dpcRunning; }, std::nullopt);
        return returned;
    });
}

namespace {

// IoCancelIrp from above on every pending host request that `which` picks.
// Each is checked and cancelled under the host's lock, so that a request
// completed meanwhile is never touched; its cancel routine runs outside it.
std::size_t CancelFromAbove(HostState& state, const std::function<bool(const IrpRecord&)>& which)
{
    std::vector<PIRP> picked;
    {
        std::lock_guard lock(state.mutex);
        for (const auto& [irp, record] : state.irps) {
            // Records can stay in the table after their request was freed, so the mark has to be
            // checked as well as the entry.
            if (record.fromAbove && !record.freed && which(record)) {
                picked.push_back(irp);
            }
        }
    }
    std::size_t cancelled = 0;
    for (PIRP irp : picked) {
        PDRIVER_CANCEL routine = nullptr;
        PDEVICE_OBJECT device = nullptr;
        {
            std::lock_guard lock(state.mutex);
            // Looked up again because the request may have been completed since it was picked, for
            // instance by a cancel routine run earlier in this loop.
            IrpRecord* record = RecordOf(irp);
            if (!record || record->freed) {
                continue;
            }
            // As IoCancelIrp: the I/O manager reaches a request wherever it is.
            const core::HostTouch touch;
            core::GuardedMemory::Instance().EndLoan(irp);
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            irp->Cancel = TRUE;
            // Swapping the routine for null decides who cancels: whoever gets the old routine owns
            // the cancellation. A null result means there is none to run, and the request only
            // keeps its Cancel flag and isn't counted.
            routine = IoSetCancelRoutine(irp, nullptr);
            if (!routine) {
                IoReleaseCancelSpinLock(irql);
                continue;
            }
            // A WDM cancel routine is entered with the cancel spin lock held and releases it
            // itself with this saved level. That is why the lock is not released on this path.
            irp->CancelIrql = irql;
            // Before its first dispatch a request has no current stack location: with a StackCount
            // of 2, CurrentLocation starts at 3. The device is null then.
            device = irp->CurrentLocation <= irp->StackCount
                         ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                         : nullptr;
        }
        routine(device, irp);
        ++cancelled;
    }
    return cancelled;
}

} // namespace

// Compares the file pointer only, so a null file picks the requests that were sent without one.
std::size_t Host::CancelRequests(PFILE_OBJECT file)
{
    return Run([&] {
        return CancelFromAbove(*state_,
                               [file](const IrpRecord& record) { return record.file == file; });
    });
}

std::size_t Host::CancelThreadRequests(ULONG_PTR thread)
{
    return Run([&] {
        return CancelFromAbove(*state_, [thread](const IrpRecord& record) {
            // Zero stands for no thread and must match nothing, or it would cancel the requests
            // sent without a thread.
            return thread != 0 && record.thread == thread;
        });
    });
}

// Runs a body on a scheduler thread at PASSIVE_LEVEL. The count goes up before the thread starts,
// so a JoinStarted right after this call cannot miss it.
void Host::Start(std::function<void()> body)
{
    {
        std::lock_guard lock(state_->scheduler.Mutex());
        ++started_;
    }
    state_->scheduler.StartThread([this, body = std::move(body)] {
        SetCurrentIrql(PASSIVE_LEVEL);
        body();
        // Taken only once the body is done, so the body itself can use the scheduler freely.
        std::lock_guard lock(state_->scheduler.Mutex());
        --started_;
        state_->scheduler.Changed();
    });
}

// Waits until the bodies have finished, not the threads that ran them; the destructor joins those.
void Host::JoinStarted()
{
    std::unique_lock lock(state_->scheduler.Mutex());
    state_->scheduler.Wait(
        lock, [this] { return started_ == 0; }, std::nullopt);
}

Ticks Host::Now() const
{
    return state_->scheduler.Now();
}

// Moves the clock and then runs what has come due, so the effects of the elapsed time are
// delivered before this returns.
void Host::Advance(Ticks by)
{
    state_->scheduler.Advance(by);
    RunDue(*state_);
}

// Hands over the collected violations as text and so clears them; those a test never takes are
// counted on stderr by the destructor.
std::vector<std::string> Host::TakeViolations()
{
    std::vector<std::string> texts;
    for (const core::Violation& violation : core::TakeViolations()) {
        texts.push_back(violation.Text());
    }
    return texts;
}

TagCounts Host::Pool(ULONG tag) const
{
    std::lock_guard lock(state_->mutex);
    auto found = state_->tags.find(tag);
    // A tag never seen gives zero counts, and the lookup doesn't add an entry for it.
    return found == state_->tags.end() ? TagCounts{} : found->second;
}

std::vector<InterfaceInfo> Host::Interfaces() const
{
    std::lock_guard lock(state_->mutex);
    // Returned by value, so the caller's list doesn't follow later registrations or state changes.
    return state_->interfaces;
}

std::uint64_t Host::RemoveLockAcquires() const
{
    return detail::RemoveLockAcquires();
}

DEVICE_POWER_STATE Host::ReportedPowerState(PDEVICE_OBJECT device) const
{
    std::lock_guard lock(state_->mutex);
    auto found = state_->devices.find(device);
    // A device without a record, such as one already deleted, reads as PowerDeviceUnspecified.
    return found == state_->devices.end() ? PowerDeviceUnspecified : found->second.reportedPower;
}

} // namespace kernelhost
