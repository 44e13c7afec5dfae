// The device layer's start-up: hooks at driver entry, and for each device
// its interface GUID, handler table and the USBDI version record.
#include "DeviceLayer.h"

#include "PoolMemory.h"
#include "UsbPipeEngine.h"

namespace {

// 256 characters and a terminating zero.
constexpr USHORT kValueBytes = 512;

NTSTATUS CloseSucceeds(PDEVICE_OBJECT device, PIRP irp)
{
    (void)device;
    // No byte count goes with a close, so none may be left over from earlier use of the IRP.
    irp->IoStatus.Information = 0;
    return STATUS_SUCCESS;
}

void FreeUsbdiVersion(PDRIVER_OBJECT driver)
{
    (void)driver;
    // Frees the version record that DeviceLayerInit stored; null when init failed before storing
    // it.
    DRIVER_GLOBALS* globals = DriverGlobals();
    if (globals->DeviceLayerData) {
        ExFreePool(globals->DeviceLayerData);
        globals->DeviceLayerData = nullptr;
    }
}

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

// "DriverGUID" of the device's hardware key gives the GUID it registers
// under; without a readable one it keeps the driver's default.
NTSTATUS ReadInterfaceGuid(PDEVICE_OBJECT device)
{
    // Allocates 514 bytes but offers only 512 as MaximumLength, so the last WCHAR stays zero even
    // when the value fills the buffer.
    auto buffer = AllocateZeroed<WCHAR>(kValueBytes + sizeof(WCHAR), DriverGlobals()->PoolTag);
    if (!buffer) {
        return STATUS_NO_MEMORY;
    }
    UNICODE_STRING text;
    text.Buffer = buffer.Get();
    text.Length = 0;
    text.MaximumLength = kValueBytes;
    GUID guid;
    // A missing, empty or malformed value is no error: InterfaceGuid is written only once the text
    // has parsed, and the device is still added. Only a failed allocation makes this routine fail.
    if (NT_SUCCESS(QueryRegistryString(device, nullptr, REG_SZ, L"DriverGUID", &text)) &&
        text.Length > 0 && NT_SUCCESS(RtlGUIDFromString(&text, &guid))) {
        ExtensionOf(device)->InterfaceGuid = guid;
    }
    return STATUS_SUCCESS;
}

} // namespace

const DRIVER_CONFIG QjUsbDriverConfig = {
    DeviceLayerInit,
    1,
    {0x6B2D8E41, 0x9C07, 0x4F5A, {0xB3, 0xE6, 0xD1, 0x4A, 0x7C, 0x02, 0xF9, 0x5B}},
    kDriverTag,
    0x0104,
    0x0380,
    sizeof(USB_DEVICE_EXTENSION),
    1,
};

NTSTATUS DeviceLayerInit(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    (void)driver;
    (void)registryPath;
    DRIVER_GLOBALS* globals = DriverGlobals();
    DISPATCH_HOOKS& hooks = globals->Hooks;
    hooks.AddDevice = DeviceLayerAddDevice;
    hooks.Close = CloseSucceeds;
    hooks.Unload = FreeUsbdiVersion;
    hooks.IdleTimeout = AbortBusyPipes;
    globals->PnpHooks[PnpEventStop] = StopHook;
    globals->PnpHooks[PnpEventRemove] = RemoveHook;
    // One version record serves the whole driver. Until Release the local owner frees it;
    // afterwards it belongs to DeviceLayerData and the unload hook frees it.
    auto version =
        AllocateZeroed<USBD_VERSION_INFORMATION>(sizeof(USBD_VERSION_INFORMATION), kUsbdiTag);
    if (!version) {
        return STATUS_UNSUCCESSFUL;
    }
    USBD_GetUSBDIVersion(version.Get());
    globals->DeviceLayerData = version.Release();
    return STATUS_SUCCESS;
}

NTSTATUS DeviceLayerAddDevice(PDEVICE_OBJECT device)
{
    USB_DEVICE_EXTENSION* layer = DerivedPartOf<USB_DEVICE_EXTENSION>(device);
    // Cleared before the other steps fill it; clearing later would lose UsbdiVersion.
    RtlZeroMemory(layer, sizeof *layer);
    InitializePipeEngine(device);
    const NTSTATUS status = ReadInterfaceGuid(device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Borrowed from the driver's globals: the devices share the record, so removing one device
    // must not free it.
    layer->UsbdiVersion = static_cast<PUSBD_VERSION_INFORMATION>(DriverGlobals()->DeviceLayerData);
    return STATUS_SUCCESS;
}
