// The Plug and Play manager: a device's arrival, the request sequences of its
// life (rebalance, orderly and surprise removal), handles opened on its
// stack, and the bus's answers to Plug and Play requests. One sequence runs
// at a time; after a removal the host checks what the driver must have done.
#include "HostState.h"
#include "RequestRules.h"

using namespace kernelhost::detail;

namespace kernelhost::detail {

// Waits until no other sequence runs, then claims the host for the object's lifetime. A thread
// that already has a sequence must not make a second one, since it would wait for itself; code
// inside a sequence calls SendPnpLocked instead of SendPnp.
PnpSequence::PnpSequence()
{
    HostState& state = State();
    std::unique_lock lock(state.scheduler.Mutex());
    state.scheduler.Wait(
        lock,
        [&state] {
            // The test and the claim happen in one step under the scheduler's mutex, so two
            // waiters can't both see the flag clear and go on.
            if (state.pnpBusy) {
                return false;
            }
            state.pnpBusy = true;
            return true;
        },
        std::nullopt);
}

PnpSequence::~PnpSequence()
{
    HostState& state = State();
    std::lock_guard lock(state.scheduler.Mutex());
    state.pnpBusy = false;
    // Tells the scheduler that pnpBusy changed, so that waiting sequences can test it again.
    state.scheduler.Changed();
}

// Callers hold the host state's mutex, for the lookup and for as long as they use the reference.
// The index operator creates a record for a device seen for the first time.
StackRecord& StackOf(PDEVICE_OBJECT physicalDevice)
{
    return State().stacks[physicalDevice];
}

// Follows the lower links of the device table from any device of a stack down to its physical one.
// Answers null when the device, or one below it, is not in the table, or when the chain ends
// without a physical device.
PDEVICE_OBJECT PhysicalBelow(PDEVICE_OBJECT device)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    while (device) {
        auto found = state.devices.find(device);
        if (found == state.devices.end()) {
            return nullptr;
        }
        if (found->second.physical) {
            return device;
        }
        device = found->second.lower;
    }
    return nullptr;
}

// False for a null device, and for every device while no driver is loaded.
bool IsDriverDevice(PDEVICE_OBJECT device)
{
    HostState& state = State();
    return device && state.driver && device->DriverObject == state.driver;
}

void NotifyInterface(const InterfaceInfo& info)
{
    std::function<void(const InterfaceInfo&)> listener;
    {
        HostState& state = State();
        std::lock_guard lock(state.mutex);
        // The listener is copied under the mutex and called after it is let go, so it may call
        // host methods that take the mutex themselves.
        listener = state.interfaceListener;
    }
    if (listener) {
        listener(info);
    }
}

// Answers a request that has come down to the physical device, and completes it. The settings are
// copied under the mutex first, so the mutex is not held while the request completes, which can
// run the completion routines of the drivers above.
NTSTATUS BusPnp(PDEVICE_OBJECT device, PIRP irp)
{
    HostState& state = State();
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    // Starts from the status the request arrived with, so that a minor function not handled below
    // completes with it unchanged, as Plug and Play asks of a bus driver.
    NTSTATUS status = irp->IoStatus.Status;
    bool failForwarded = false;
    PhysicalDeviceInfo info;
    {
        std::lock_guard lock(state.mutex);
        failForwarded = state.failForwardedPnp;
        info = state.devices[device].pdo;
        if (location->MinorFunction == IRP_MN_REMOVE_DEVICE) {
            // Read by CheckRemoval to tell whether the driver passed the removal down.
            StackOf(device).removeReachedBus = true;
        }
    }
    switch (location->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        // Only these requests and the capabilities query follow the FailForwardedPnp switch.
        status = failForwarded ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_CAPABILITIES: {
        if (failForwarded) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        // The caller owns the structure and the request only points to it; SendPnpLocked supplies
        // one from its own stack.
        DEVICE_CAPABILITIES& caps = *location->Parameters.DeviceCapabilities.Capabilities;
        caps.Removable = info.removable ? 1 : 0;
        caps.SurpriseRemovalOK = 0;
        caps.DeviceD2 = 1;
        caps.WakeFromD2 = 1;
        // All ones stands for an unknown address, the same value SendPnpLocked puts in before
        // sending.
        caps.Address = info.busAddress.value_or(0xFFFFFFFF);
        caps.SystemWake = info.systemWake;
        caps.DeviceWake = PowerDeviceD2;
        for (int s = 0; s < PowerSystemMaximum; ++s) {
            caps.DeviceState[s] = info.deviceStates[static_cast<std::size_t>(s)];
        }
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
        // Stop and both removals succeed even when forwarded requests are set to fail, since a
        // driver may not refuse them.
        status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Answers from the local copy, because the request may no longer be touched once it is
    // completed.
    return status;
}

} // namespace kernelhost::detail

namespace kernelhost {

namespace {

// Climbs the AttachedDevice links to the device that receives requests first. With nothing
// attached it answers the physical device itself, which callers take to mean that no driver is on
// the stack.
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT physicalDevice)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    PDEVICE_OBJECT top = physicalDevice;
    while (top->AttachedDevice) {
        top = top->AttachedDevice;
    }
    return top;
}

// What the driver must have done by the time its removal returns.
void CheckRemoval(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT function, std::size_t size)
{
    // The facts are collected in one hold of the mutex and reported after it. The function pointer
    // serves only as a key and an address here, since the device may already be gone.
    HostState& state = State();
    const std::string device = "the driver's device of the removed stack";
    bool reachedBus = false;
    bool attached = false;
    bool deleted = false;
    bool interfaceEnabled = false;
    bool workItemQueued = false;
    {
        std::lock_guard lock(state.mutex);
        reachedBus = StackOf(physicalDevice).removeReachedBus;
        attached = physicalDevice->AttachedDevice != nullptr;
        auto found = state.devices.find(function);
        // A device whose deletion is still pending counts as deleted: the driver has done its
        // part.
        deleted = found == state.devices.end() || found->second.deletePending;
        for (const InterfaceInfo& entry : state.interfaces) {
            interfaceEnabled =
                interfaceEnabled || (entry.physicalDevice == physicalDevice && entry.enabled);
        }
        for (const auto& [item, record] : state.workItems) {
            workItemQueued = workItemQueued || (record.device == function && record.queued);
        }
    }
    if (!reachedBus) {
        Report("removal not passed down", device);
    }
    if (attached) {
        Report("device still attached after its removal returned", device);
    }
    if (!deleted) {
        Report("device not deleted when its removal returned", device);
    }
    if (interfaceEnabled) {
        Report("device interface still enabled after removal", device);
    }
    // Looks for threads by the address range the device took up, which is why the size has to be
    // handed in.
    if (ThreadRunningWithin(function, size)) {
        Report("system thread of a removed device still running", device);
    }
    if (workItemQueued) {
        Report("work item still queued for a removed device", device);
    }
}

} // namespace

// Only stores the entry and path; Arrive loads the driver from them when a device arrives and none
// is loaded.
void Host::SetDriverEntry(PDRIVER_INITIALIZE entry, const std::wstring& registryPath)
{
    std::lock_guard lock(state_->mutex);
    state_->pnpEntry = entry;
    state_->pnpRegistryPath = registryPath;
}

// Sends one request as a sequence of its own. Sequences of several requests hold one PnpSequence
// and call SendPnpLocked for each step, so nothing gets in between.
NTSTATUS Host::SendPnp(PDEVICE_OBJECT physicalDevice, UCHAR minor)
{
    return Run([&] {
        PnpSequence sequence;
        return SendPnpLocked(physicalDevice, minor);
    });
}

// Locked refers to the PnpSequence the caller must hold, not to the state mutex, which is taken
// here and so must be free on entry. A removal also brings the checks, the stack's new state and
// perhaps the unloading of the driver.
NTSTATUS Host::SendPnpLocked(PDEVICE_OBJECT physicalDevice, UCHAR minor)
{
    PDEVICE_OBJECT top = TopOf(physicalDevice);
    if (top == physicalDevice) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // Size, version and the all-ones fields are filled in before sending, as the capabilities
    // query requires of its sender. The structure can live on the stack because the request is
    // waited for below.
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof capabilities;
    capabilities.Version = 1;
    capabilities.Address = capabilities.UINumber = 0xFFFFFFFF;
    if (minor == IRP_MN_REMOVE_DEVICE) {
        // What the bus answered meanwhile reaches the driver before its removal.
        RunDue(*state_);
    }
    Request request;
    request.major = IRP_MJ_PNP;
    request.minor = minor;
    // Read before sending: after a removal the device may be deleted and its Size out of reach.
    const std::size_t size = top->Size;
    const RequestResult result = SendAndWait(top, request, [&](PIO_STACK_LOCATION location) {
        if (minor == IRP_MN_QUERY_CAPABILITIES) {
            location->Parameters.DeviceCapabilities.Capabilities = &capabilities;
        } else if (minor == IRP_MN_QUERY_DEVICE_RELATIONS) {
            location->Parameters.QueryDeviceRelations.Type = BusRelations;
        }
    });
    if (minor == IRP_MN_REMOVE_DEVICE) {
        CheckRemoval(physicalDevice, top, size);
        bool unload = false;
        {
            std::lock_guard lock(state_->mutex);
            StackRecord& stack = StackOf(physicalDevice);
            stack.removed = true;
            stack.started = false;
            // The driver goes only if an arrival loaded it and its last device object is gone. A
            // driver loaded another way, or one that still has a device on another stack, stays.
            unload = state_->pnpLoaded && state_->driver && !state_->driver->DeviceObject;
            // Cleared in the same hold of the mutex as the decision, while the unloading itself
            // runs after the mutex is released.
            state_->pnpLoaded = state_->pnpLoaded && !unload;
        }
        if (unload) {
            UnloadDriver();
        }
    }
    return result.status;
}

// Plugs the device in, loads the driver if there is none, then adds, queries and starts the
// device. The first failing step ends the arrival with its status. The physical device is filled
// in even then, while function is set only after a successful start.
Arrival Host::Arrive(zelmsim::usb::UsbDevice& device, const PlugOptions& options)
{
    return Run([&] {
        PnpSequence sequence;
        Arrival arrival;
        arrival.physical = Plug(device, options);
        if (!Driver()) {
            PDRIVER_INITIALIZE entry = nullptr;
            std::wstring path;
            {
                std::lock_guard lock(state_->mutex);
                entry = state_->pnpEntry;
                path = state_->pnpRegistryPath;
            }
            if (!entry) {
                Report("a device arrived with no driver entry set", "");
                arrival.status = STATUS_NO_SUCH_DEVICE;
                return arrival;
            }
            arrival.status = LoadDriver(entry, path);
            if (!NT_SUCCESS(arrival.status)) {
                return arrival;
            }
            std::lock_guard lock(state_->mutex);
            // Marks the driver as loaded by an arrival, which lets the removal of its last device
            // unload it.
            state_->pnpLoaded = true;
        }
        arrival.status = AddDevice(arrival.physical);
        if (!NT_SUCCESS(arrival.status)) {
            return arrival;
        }
        // The answer is not looked at: a failed capabilities query does not stop the arrival.
        SendPnpLocked(arrival.physical, IRP_MN_QUERY_CAPABILITIES);
        arrival.status = SendPnpLocked(arrival.physical, IRP_MN_START_DEVICE);
        if (!NT_SUCCESS(arrival.status)) {
            // A device that was added but failed to start is still attached, so it gets a removal
            // to clean up. The status answered remains that of the start.
            SendPnpLocked(arrival.physical, IRP_MN_REMOVE_DEVICE);
            return arrival;
        }
        std::lock_guard lock(state_->mutex);
        StackOf(arrival.physical).started = true;
        arrival.function = arrival.physical->AttachedDevice;
        return arrival;
    });
}

NTSTATUS Host::Rebalance(PDEVICE_OBJECT physicalDevice)
{
    return Run([&] {
        PnpSequence sequence;
        const NTSTATUS query = SendPnpLocked(physicalDevice, IRP_MN_QUERY_STOP_DEVICE);
        if (!NT_SUCCESS(query)) {
            // A refused query is still followed by a cancel, so that drivers which had already
            // prepared to stop can go back to normal work. The caller gets the query's status, not
            // the cancel's.
            SendPnpLocked(physicalDevice, IRP_MN_CANCEL_STOP_DEVICE);
            return query;
        }
        SendPnpLocked(physicalDevice, IRP_MN_STOP_DEVICE);
        // The start's status is the result, as it tells whether the device works again after the
        // stop.
        return SendPnpLocked(physicalDevice, IRP_MN_START_DEVICE);
    });
}

NTSTATUS Host::RemoveOrderly(PDEVICE_OBJECT physicalDevice)
{
    return Run([&] {
        PnpSequence sequence;
        {
            std::lock_guard lock(state_->mutex);
            // An open handle blocks an orderly removal before the driver is asked at all, so no
            // cancel is needed here.
            if (StackOf(physicalDevice).openHandles > 0) {
                return STATUS_DEVICE_BUSY;
            }
        }
        const NTSTATUS query = SendPnpLocked(physicalDevice, IRP_MN_QUERY_REMOVE_DEVICE);
        if (!NT_SUCCESS(query)) {
            // Takes back the prepared removal in drivers that had agreed before another refused.
            SendPnpLocked(physicalDevice, IRP_MN_CANCEL_REMOVE_DEVICE);
            return query;
        }
        return SendPnpLocked(physicalDevice, IRP_MN_REMOVE_DEVICE);
    });
}

void Host::SurpriseRemove(PDEVICE_OBJECT physicalDevice)
{
    Run([&] {
        PnpSequence sequence;
        Unplug(physicalDevice);
        bool removeNow = false;
        {
            std::lock_guard lock(state_->mutex);
            StackRecord& stack = StackOf(physicalDevice);
            // Set before the driver hears of the removal, so that Close can tell that the last
            // handle has to bring the final removal.
            stack.surpriseRemoved = true;
        }
        // No driver is attached, so nobody has to be told.
        if (TopOf(physicalDevice) == physicalDevice) {
            return;
        }
        SendPnpLocked(physicalDevice, IRP_MN_SURPRISE_REMOVAL);
        {
            std::lock_guard lock(state_->mutex);
            // Counted only after the surprise removal has returned, since handles may be closed
            // meanwhile. With handles left, the removal is put off until Close brings the count to
            // zero.
            removeNow = StackOf(physicalDevice).openHandles == 0;
        }
        if (removeNow) {
            SendPnpLocked(physicalDevice, IRP_MN_REMOVE_DEVICE);
        }
    });
}

// The device attached directly to the physical one, or null when there is none.
PDEVICE_OBJECT Host::FunctionDevice(PDEVICE_OBJECT physicalDevice) const
{
    std::lock_guard lock(state_->mutex);
    return physicalDevice->AttachedDevice;
}

// Makes the bus fail the start, query, cancel and capabilities requests that reach it, to show how
// a driver copes when the devices below it refuse. It stays in force until set back.
void Host::FailForwardedPnp(bool fail)
{
    std::lock_guard lock(state_->mutex);
    state_->failForwardedPnp = fail;
}

OpenFile Host::Open(PDEVICE_OBJECT physicalDevice, const std::wstring& name)
{
    return Run([&] {
        OpenFile opened;
        PDEVICE_OBJECT top = TopOf(physicalDevice);
        {
            std::lock_guard lock(state_->mutex);
            const StackRecord& stack = StackOf(physicalDevice);
            // Refused when no driver is on the stack or its removal is complete. A stack only
            // surprise-removed still gets the create, and its driver decides.
            if (top == physicalDevice || stack.removed) {
                opened.status = STATUS_NO_SUCH_DEVICE;
                return opened;
            }
        }
        const std::size_t nameBytes = name.size() * sizeof(WCHAR);
        // One block takes the file object, the name right behind it and room for a closing zero,
        // so a single Free releases them all.
        auto* file = static_cast<PFILE_OBJECT>(core::GuardedMemory::Instance().Allocate(
            sizeof(FILE_OBJECT) + nameBytes + sizeof(WCHAR),
            {"file object", "the I/O manager", "file object touched after its close"}, true));
        auto* text = reinterpret_cast<PWSTR>(file + 1);
        std::copy(name.begin(), name.end(), text);
        file->Type = 5;
        file->Size = sizeof(FILE_OBJECT);
        file->DeviceObject = top;
        file->FileName.Buffer = text;
        // Lengths are in bytes and Length leaves out the closing zero: with two-byte characters, a
        // name of 3 gives Length 6 and MaximumLength 8.
        file->FileName.Length = static_cast<USHORT>(nameBytes);
        file->FileName.MaximumLength = static_cast<USHORT>(nameBytes + sizeof(WCHAR));
        Request create;
        create.major = IRP_MJ_CREATE;
        create.file = file;
        opened.status = SendAndWait(top, create, {}).status;
        if (!NT_SUCCESS(opened.status)) {
            // A failed create never opened the file, so it gets no cleanup or close and is not
            // counted.
            core::GuardedMemory::Instance().Free(file, "a failed create");
            return opened;
        }
        std::lock_guard lock(state_->mutex);
        // Counted only once the create has succeeded; Close takes it off again.
        ++StackOf(physicalDevice).openHandles;
        opened.file = file;
        return opened;
    });
}

// Sends the cleanup, checks for requests left pending, then sends the close and frees the file
// object, which the caller must not use afterwards. The status is that of the close, even when a
// removal follows.
NTSTATUS Host::Close(PFILE_OBJECT file)
{
    return Run([&] {
        PDEVICE_OBJECT top = file->DeviceObject;
        // Looked up before anything is sent, while the stack is known to be whole.
        PDEVICE_OBJECT physical = PhysicalBelow(top);
        Request cleanup;
        cleanup.major = IRP_MJ_CLEANUP;
        cleanup.file = file;
        SendAndWait(top, cleanup, {});
        // Has to come between the two requests: a driver must finish the file's pending requests
        // in its cleanup, before the close.
        CheckPendingAfterCleanup(file);
        Request close;
        close.major = IRP_MJ_CLOSE;
        close.file = file;
        const NTSTATUS status = SendAndWait(top, close, {}).status;
        core::GuardedMemory::Instance().Free(file, "its close");
        bool removeNow = false;
        {
            std::lock_guard lock(state_->mutex);
            StackRecord& stack = StackOf(physical);
            // The count goes down on each close, as it is the first operand. On a surprise-removed
            // stack, going from 2 to 1 sends nothing, and going from 1 to 0 sends the removal that
            // SurpriseRemove put off.
            removeNow = --stack.openHandles == 0 && stack.surpriseRemoved && !stack.removed;
        }
        if (removeNow) {
            // Begun only now, so cleanup and close do not wait for a running sequence, and after
            // the mutex is released, which SendPnpLocked takes itself.
            PnpSequence sequence;
            SendPnpLocked(physical, IRP_MN_REMOVE_DEVICE);
        }
        return status;
    });
}

int Host::OpenHandles(PDEVICE_OBJECT physicalDevice) const
{
    std::lock_guard lock(state_->mutex);
    return StackOf(physicalDevice).openHandles;
}

void Host::MapFiles(const std::wstring& prefix, const std::wstring& folder)
{
    std::lock_guard lock(state_->mutex);
    state_->fileNamespace.emplace_back(prefix, folder);
}

void Host::OnInterfaceChange(std::function<void(const InterfaceInfo&)> listener)
{
    std::lock_guard lock(state_->mutex);
    // There is one listener; a new one replaces it, and an empty function turns notification off.
    state_->interfaceListener = std::move(listener);
}

void Host::After(Ticks delay, std::function<void()> fire)
{
    // The delay counts from the host's current time at the call.
    AddTimer(Now() + delay, std::move(fire));
}

} // namespace kernelhost
