// Driver entry and unload, and adding a device: the device object, its
// place in the stack, the extension, the device layer's hook and the
// device interface. Every failure after the attach undoes the add.
#include "BaseDispatch.h"
#include "DriverBase.h"
#include "PoolMemory.h"

namespace {

// Builds the driver-wide record and the dispatch table at load, adds a device object to a stack,
// and takes both down again. Entry publishes the finished record through gGlobals before the
// device layer's init runs, because the dispatch routines and hooks are reached through it.
// AddDevice creates and attaches the device, fills its extension, runs the add-device hook and
// then registers the interface. DeleteFunctionDevice undoes one device, and DriverUnload frees the
// record last.
DRIVER_GLOBALS* gGlobals = nullptr;

// WDM 1.20, 1.10, 1.05 and 1.00 give levels 8, 4, 2 and 1; none gives 0.
ULONG WdmLevel()
{
    // The check succeeds for each version up to the system's own, so the highest is asked first;
    // asking for 1.00 first would give level 1 on every later system.
    if (IoIsWdmVersionAvailable(1, 0x20)) {
        return 8;
    }
    if (IoIsWdmVersionAvailable(1, 0x10)) {
        return 4;
    }
    if (IoIsWdmVersionAvailable(1, 0x05)) {
        return 2;
    }
    if (IoIsWdmVersionAvailable(1, 0x00)) {
        return 1;
    }
    return 0;
}

void FreeGlobals(DRIVER_GLOBALS* globals)
{
    // The path goes first, since its pointer lives in the record.
    if (globals->RegistryPath.Buffer) {
        ExFreePool(globals->RegistryPath.Buffer);
    }
    ExFreePool(globals);
}

void InitializeExtension(PDEVICE_OBJECT device, PDEVICE_OBJECT physicalDevice)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    DRIVER_GLOBALS* globals = DriverGlobals();
    extension->Self = device;
    extension->PhysicalDevice = physicalDevice;
    extension->Signature1 = kSignature1;
    extension->Signature2 = kSignature2;
    extension->InstanceNumber = 0;
    extension->HookFlag = 1;
    extension->PendingWaitWake = nullptr;
    extension->SystemPowerPhase = 0;
    // Must be set before UsesRemoveLock and the claim functions below, which read the record
    // through the extension.
    extension->Globals = globals;
    // Current and previous start equal, so a restore before any change gives the new state and not
    // 0, which is no state at all.
    extension->PnpState = extension->PreviousPnpState = PnpStateNew;
    extension->IoState = extension->PreviousIoState = IoStateHold;
    extension->PowerTransitionState = extension->PreviousPowerTransitionState =
        PowerStateNotPowered;
    InitializePnpHandlers(extension);
    InitializePowerHandlers(extension);
    // Starts signalled because no wait-wake request is out yet.
    KeInitializeEvent(&extension->WaitWakeEnded, NotificationEvent, TRUE);
    KeInitializeSpinLock(&extension->WaitWakeLock);
    KeInitializeSpinLock(&extension->HeldRequestsLock);
    KeInitializeSpinLock(&extension->IdleLock);
    extension->OutstandingTransfers = 0;
    extension->OpenHandles = 0;
    KeInitializeEvent(&extension->IdleEvent, NotificationEvent, TRUE);
    InitializeListHead(&extension->HeldRequests);
    InitializeListHead(&extension->Children);
    extension->InterfaceGuid = globals->Config->DefaultInterfaceGuid;
    if (globals->WdmLevel < 4) {
        KeInitializeEvent(&extension->ThreadWakeEvent, SynchronizationEvent, FALSE);
        KeInitializeEvent(&extension->ThreadExitEvent, SynchronizationEvent, FALSE);
    }
    // The extension and the power manager start from the same state, D3.
    extension->DevicePowerState = PowerDeviceD3;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    PoSetPowerState(device, DevicePowerState, state);
    if (UsesRemoveLock(extension)) {
        IoInitializeRemoveLock(&extension->RemoveLock, globals->PoolTag, 1, 0x40);
        ULONG address = 0;
        ULONG length = 0;
        if (NT_SUCCESS(IoGetDeviceProperty(physicalDevice, DevicePropertyAddress, sizeof address,
                                           &address, &length))) {
            // Only the low byte of the bus address is tried: 0x103 asks for number 3. An address
            // of 0x100 gives 0, which the claim refuses, and a number already taken also comes
            // back as 0; both fall through to the free search below.
            extension->InstanceNumber = ClaimInstanceNumber(device, address & 0xFF);
        }
    }
    if (extension->InstanceNumber == 0) {
        extension->InstanceNumber = ClaimFreeInstanceNumber(device);
    }
    // With all 255 numbers taken the device is still added, with number 0, and the clear flag
    // keeps DeleteFunctionDevice from releasing anything.
    extension->InstanceClaimed = extension->InstanceNumber != 0;
}

} // namespace

DRIVER_GLOBALS* DriverGlobals()
{
    return gGlobals;
}

NTSTATUS QjwdmDriverEntry(const DRIVER_CONFIG& config, PDRIVER_OBJECT driver,
                          PUNICODE_STRING registryPath)
{
    gGlobals = nullptr;
    // The default goes into every slot first, so the specific routines below must be set after
    // this loop.
    for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
        driver->MajorFunction[major] = DefaultDispatch;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = CreateDispatch;
    driver->MajorFunction[IRP_MJ_CLOSE] = CloseDispatch;
    driver->MajorFunction[IRP_MJ_READ] = ReadWriteDispatch;
    driver->MajorFunction[IRP_MJ_WRITE] = ReadWriteDispatch;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControlDispatch;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = SystemControlDispatch;
    driver->MajorFunction[IRP_MJ_CLEANUP] = CleanupDispatch;
    driver->MajorFunction[IRP_MJ_PNP] = PnpDispatch;
    driver->MajorFunction[IRP_MJ_POWER] = PowerDispatch;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = DriverUnload;

    const ULONG tag = config.OlderLine ? kWdmTag : config.PoolTag;
    auto globals = AllocateZeroed<DRIVER_GLOBALS>(sizeof(DRIVER_GLOBALS), tag);
    if (!globals) {
        return STATUS_UNSUCCESSFUL;
    }
    KeInitializeSpinLock(&globals->Lock);
    KeInitializeSpinLock(&globals->DeferredThreadsLock);
    InitializeListHead(&globals->DeferredThreads);
    globals->Version = static_cast<ULONG>(config.MajorVersion) << 16 | config.MinorVersion;
    globals->PoolTag = config.PoolTag;
    globals->AllocationTag = tag;
    globals->Config = &config;
    globals->WdmLevel = WdmLevel();
    if (globals->WdmLevel == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // An empty path still asks for one byte, so a null buffer below means only that the allocation
    // failed.
    const USHORT pathBytes = registryPath->Length;
    globals->RegistryPath.Buffer =
        static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, pathBytes ? pathBytes : 1, tag));
    if (!globals->RegistryPath.Buffer) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(globals->RegistryPath.Buffer, registryPath->Buffer, pathBytes);
    // Length and maximum are equal and no terminator is copied, so readers must go by Length.
    globals->RegistryPath.Length = pathBytes;
    globals->RegistryPath.MaximumLength = pathBytes;
    gGlobals = globals.Get();
    NTSTATUS status = STATUS_SUCCESS;
    if (config.DeviceLayerInit) {
        status = config.DeviceLayerInit(driver, registryPath);
    }
    if (!NT_SUCCESS(status)) {
        // Cleared before the record is freed, so DriverGlobals does not return a pointer to freed
        // memory.
        gGlobals = nullptr;
        FreeGlobals(globals.Release());
        return status;
    }
    // From here the record is owned through gGlobals until DriverUnload frees it.
    globals.Release();
    return status;
}

void DriverUnload(PDRIVER_OBJECT driver)
{
    DRIVER_GLOBALS* globals = gGlobals;
    if (!globals) {
        return;
    }
    if (globals->Hooks.Unload) {
        globals->Hooks.Unload(driver);
    }
    // The list of deferred threads and its lock are in the record, so the wait must end before the
    // record is freed.
    WaitForDeferredThreads(globals);
    gGlobals = nullptr;
    FreeGlobals(globals);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice)
{
    DRIVER_GLOBALS* globals = DriverGlobals();
    const ULONG extensionSize = sizeof(FDO_EXTENSION) + globals->Config->DerivedExtensionSize;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, extensionSize, nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    device->Flags |= DO_POWER_PAGABLE | DO_BUFFERED_IO;
    // DeleteFunctionDevice takes a null buffer or pointer to mean there is nothing to undo, which
    // holds only if the extension starts out zeroed.
    RtlZeroMemory(device->DeviceExtension, extensionSize);
    FDO_EXTENSION* extension = ExtensionOf(device);
    extension->LowerDevice = IoAttachDeviceToDeviceStack(device, physicalDevice);
    if (!extension->LowerDevice) {
        // Nothing but the device object exists yet, so it is deleted directly; no instance number
        // has been claimed.
        IoDeleteDevice(device);
        return STATUS_DEVICE_REMOVED;
    }
    InitializeExtension(device, physicalDevice);
    if (globals->Hooks.AddDevice) {
        status = globals->Hooks.AddDevice(device);
        // A hook that fails gets no remove event, unlike the interface failure below, where the
        // hook had already succeeded.
        if (!NT_SUCCESS(status)) {
            DeleteFunctionDevice(device);
            return status;
        }
    }
    if (globals->Config->RegisterInterface) {
        status = IoRegisterDeviceInterface(physicalDevice, &extension->InterfaceGuid, nullptr,
                                           &extension->InterfaceName);
        // There is no request at this point, so the remove hook is called with a null IRP.
        if (!NT_SUCCESS(status)) {
            // What the add-device hook set up goes with the device.
            CallPnpEventHook(device, nullptr, PnpEventRemove);
            DeleteFunctionDevice(device);
            return status;
        }
    }
    // The I/O manager refuses opens while this flag is set, so it is cleared only once the device
    // is fully set up.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

void DeleteFunctionDevice(PDEVICE_OBJECT device)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    if (extension->InstanceClaimed) {
        ReleaseInstanceNumber(device, extension->InstanceNumber);
        extension->InstanceClaimed = 0;
    }
    if (extension->SerialNumber.Buffer) {
        ExFreePool(extension->SerialNumber.Buffer);
        extension->SerialNumber.Buffer = nullptr;
    }
    if (extension->InterfaceName.Buffer) {
        // The interface is disabled while its name still exists, since the name identifies it.
        IoSetDeviceInterfaceState(&extension->InterfaceName, FALSE);
        RtlFreeUnicodeString(&extension->InterfaceName);
    }
    if (extension->LowerDevice) {
        IoDetachDevice(extension->LowerDevice);
    }
    // Comes last because the extension is freed with the device object.
    IoDeleteDevice(device);
}
