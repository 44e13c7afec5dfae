// The device layer's start-up: hooks at driver entry, and for each device
// its interface GUID, handler table, the USBDI version record and its start.
#include "DeviceLayer.h"

#include "PoolMemory.h"

namespace {

// 256 characters and a terminating zero.
constexpr USHORT kValueBytes = 512;

// Nothing to undo on close. The hook reports zero bytes and returns its status without completing
// the IRP itself.
NTSTATUS CloseSucceeds(PDEVICE_OBJECT device, PIRP irp)
{
    (void)device;
    irp->IoStatus.Information = 0;
    return STATUS_SUCCESS;
}

// Runs as the unload hook and frees the record that `DeviceLayerInit` stored. Each device added
// keeps a bare pointer to this same record, so it must not be freed while a device can still use
// it.
void FreeUsbdiVersion(PDRIVER_OBJECT driver)
{
    (void)driver;
    DRIVER_GLOBALS* globals = DriverGlobals();
    if (globals->DeviceLayerData) {
        ExFreePool(globals->DeviceLayerData);
        globals->DeviceLayerData = nullptr;
    }
}

// Stop only deconfigures the device; the configuration is freed by `RemoveHook`.
NTSTATUS StopHook(PDEVICE_OBJECT device, PIRP irp)
{
    (void)irp;
    DeconfigureDevice(device);
    return STATUS_SUCCESS;
}

NTSTATUS RemoveHook(PDEVICE_OBJECT device, PIRP irp)
{
    (void)irp;
    FreeConfiguration(device);
    return STATUS_SUCCESS;
}

NTSTATUS SurpriseRemovalHook(PDEVICE_OBJECT device, PIRP irp)
{
    (void)device;
    (void)irp;
    return STATUS_SUCCESS;
}

// A string value of the device's hardware key, into a 512-byte string over
// a 514-byte buffer that the caller owns.
NTSTATUS ReadValue(PDEVICE_OBJECT device, PCWSTR name, PoolPtr<WCHAR>& buffer, UNICODE_STRING& text)
{
    // The buffer is zeroed and one character longer than the `MaximumLength` given below. A value
    // that fills all 512 bytes is therefore still followed by a zero. `text` points into `buffer`,
    // so the caller must keep both together.
    buffer = AllocateZeroed<WCHAR>(kValueBytes + sizeof(WCHAR), AllocationTag());
    if (!buffer) {
        return STATUS_NO_MEMORY;
    }
    text.Buffer = buffer.Get();
    text.Length = 0;
    text.MaximumLength = kValueBytes;
    return QueryRegistryString(device, nullptr, REG_SZ, name, &text);
}

// "DriverGUID" of the device's hardware key gives the GUID it registers
// under; without a readable one it keeps the driver's default.
NTSTATUS ReadInterfaceGuid(PDEVICE_OBJECT device)
{
    PoolPtr<WCHAR> buffer;
    UNICODE_STRING text;
    const NTSTATUS status = ReadValue(device, L"DriverGUID", buffer, text);
    // Running out of memory is the one failure passed on. A value that is missing or can't be read
    // is normal and leads to the default GUID.
    if (status == STATUS_NO_MEMORY) {
        return status;
    }
    GUID guid;
    // Parsed into a local first, so text that is not a GUID leaves the extension's value as it
    // was.
    if (NT_SUCCESS(status) && text.Length > 0 && NT_SUCCESS(RtlGUIDFromString(&text, &guid))) {
        ExtensionOf(device)->InterfaceGuid = guid;
    }
    return STATUS_SUCCESS;
}

// The serial-number string descriptor's characters, as a counted string
// with the driver's own tag (freed with the device).
void KeepSerialNumber(PDEVICE_OBJECT device)
{
    // A device can be started again after a stop, so a string from an earlier start is freed
    // first. The field is then reset, and the early returns below leave an empty string rather
    // than a pointer to freed memory.
    FDO_EXTENSION* extension = ExtensionOf(device);
    if (extension->SerialNumber.Buffer) {
        ExFreePool(extension->SerialNumber.Buffer);
    }
    extension->SerialNumber = {};
    const DESCRIPTOR_COPY& serial = EngineOf(device)->SerialNumber;
    if (!serial.Bytes || serial.Length < 2) {
        return;
    }
    const USHORT total =
        serial.Bytes[0] < serial.Length ? serial.Bytes[0] : static_cast<USHORT>(serial.Length);
    auto* text =
        static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, total, DriverGlobals()->PoolTag));
    if (!text) {
        return;
    }
    RtlCopyMemory(text, serial.Bytes + 2, total - 2u);
    extension->SerialNumber.Buffer = text;
    extension->SerialNumber.Length = static_cast<USHORT>(total - 2);
    extension->SerialNumber.MaximumLength = total;
}

} // namespace

// Fills the tables through which the driver calls this layer, then gets the USBDI version once for
// all devices. Reads and writes share one hook. A failed allocation makes the whole start-up fail.
NTSTATUS DeviceLayerInit(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    (void)driver;
    (void)registryPath;
    DRIVER_GLOBALS* globals = DriverGlobals();
    DISPATCH_HOOKS& hooks = globals->Hooks;
    hooks.AddDevice = DeviceLayerAddDevice;
    hooks.Create = PipeCreate;
    hooks.Close = CloseSucceeds;
    hooks.Read = PipeReadWrite;
    hooks.Write = PipeReadWrite;
    hooks.DeviceControl = DispatchDeviceControl;
    hooks.Unload = FreeUsbdiVersion;
    hooks.IdleTimeout = AbortBusyPipes;
    hooks.Cleanup = CancelTransfersOf;
    globals->PnpHooks[PnpEventStart] = DeviceLayerStartDevice;
    globals->PnpHooks[PnpEventStop] = StopHook;
    globals->PnpHooks[PnpEventRemove] = RemoveHook;
    globals->PnpHooks[PnpEventSurpriseRemoval] = SurpriseRemovalHook;
    auto version =
        AllocateZeroed<USBD_VERSION_INFORMATION>(sizeof(USBD_VERSION_INFORMATION), kWdmTag);
    if (!version) {
        return STATUS_UNSUCCESSFUL;
    }
    USBD_GetUSBDIVersion(version.Get());
    // `Release` passes the record from the local owner to the globals; without it the record would
    // be freed on return. From here `FreeUsbdiVersion` is responsible for it.
    globals->DeviceLayerData = version.Release();
    return STATUS_SUCCESS;
}

NTSTATUS DeviceLayerAddDevice(PDEVICE_OBJECT device)
{
    USB_DEVICE_EXTENSION* layer = DerivedPartOf<USB_DEVICE_EXTENSION>(device);
    // Zeroing comes first, so that it can't wipe what the later steps set, such as the version
    // pointer below.
    RtlZeroMemory(layer, sizeof *layer);
    InitializePipeEngine(device);
    const NTSTATUS status = ReadInterfaceGuid(device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FillIoctlHandlers(device);
    // Borrowed from the globals: a device never frees it.
    layer->UsbdiVersion = static_cast<PUSBD_VERSION_INFORMATION>(DriverGlobals()->DeviceLayerData);
    return STATUS_SUCCESS;
}

// Configures the device first, since the serial number, the wake-up flag and the script all depend
// on that. Without a configuration descriptor the start still succeeds, but those three are
// skipped.
NTSTATUS DeviceLayerStartDevice(PDEVICE_OBJECT device, PIRP irp)
{
    (void)irp;
    NTSTATUS status = ConfigureDevice(device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PUSB_CONFIGURATION_DESCRIPTOR configuration = CurrentConfigurationDescriptor(device);
    if (!configuration) {
        return STATUS_SUCCESS;
    }
    KeepSerialNumber(device);
    // Remote wake-up is bit 0x20 of the attributes: 0xA0 gives 1 and 0x80 gives 0.
    ExtensionOf(device)->RemoteWakeup =
        (configuration->bmAttributes & USB_CONFIG_REMOTE_WAKEUP) ? 1 : 0;
    PoolPtr<WCHAR> buffer;
    UNICODE_STRING script;
    // The script is optional: a missing or empty value just skips it, and only a failed allocation
    // fails the start.
    status = ReadValue(device, L"DriverEXECSCRIPT", buffer, script);
    if (status == STATUS_NO_MEMORY) {
        return status;
    }
    if (NT_SUCCESS(status) && script.Length > 0) {
        // The replay's outcome does not change the start.
        ExecuteScriptFile(device, &script);
    }
    return STATUS_SUCCESS;
}
