// The I/O-control gate and the handlers of the codes that answer from the
// device's own records or make one pipe or port request. The gate accepts
// exactly the driver's codes: device type 0x22, buffered, any access.
#include "IoctlHandlers.h"

namespace {

NTSTATUS GetDriverVersion(PDEVICE_OBJECT device, PIRP irp)
{
    const IOCTL_BUFFER buffer = IoctlBufferOf(irp);
    // The length must equal four bytes exactly: a larger output buffer is refused as well as a
    // smaller one.
    if (buffer.Out != sizeof(ULONG) || !buffer.Data) {
        return Refuse(irp);
    }
    const ULONG version = ExtensionOf(device)->Globals->Version;
    RtlCopyMemory(buffer.Data, &version, sizeof version);
    return Answer(irp, sizeof version);
}

NTSTATUS GetUsbdiVersion(PDEVICE_OBJECT device, PIRP irp)
{
    const IOCTL_BUFFER buffer = IoctlBufferOf(irp);
    if (buffer.Out != sizeof(ULONG) || !buffer.Data) {
        return Refuse(irp);
    }
    // This number comes from the derived part of the device extension, where GetDriverVersion
    // reads the driver-wide globals in the base part.
    const ULONG version = DerivedPartOf<USB_DEVICE_EXTENSION>(device)->UsbdiVersion->USBDI_Version;
    RtlCopyMemory(buffer.Data, &version, sizeof version);
    return Answer(irp, sizeof version);
}

NTSTATUS GetAltSetting(PDEVICE_OBJECT device, PIRP irp)
{
    const IOCTL_BUFFER buffer = IoctlBufferOf(irp);
    if (buffer.In != 1 || buffer.Out != 1 || !buffer.Data) {
        return Refuse(irp);
    }
    INTERFACE_SNAPSHOT entry{};
    // The input byte is an interface number; a number the configuration lacks is not an error but
    // falls back to the interface in slot 0. The second result is ignored, so the entry starts
    // zeroed and the answer is 0 when neither lookup fills it.
    if (!SnapshotInterfaceNumber(device, buffer.Data[0], &entry)) {
        SnapshotInterface(device, 0, &entry);
    }
    // The answer overwrites the interface number, as input and output share the one byte.
    buffer.Data[0] = static_cast<UCHAR>(entry.AlternateSetting);
    return Answer(irp, 1);
}

NTSTATUS SelectAltSettingOfSlotZero(PDEVICE_OBJECT device, PIRP irp)
{
    const IOCTL_BUFFER buffer = IoctlBufferOf(irp);
    if (buffer.In != 1 || !buffer.Data) {
        return Refuse(irp);
    }
    // The caller gives only the alternate setting. The interface number is taken from slot 0,
    // since SelectAltSetting works by number and a slot index need not equal it.
    INTERFACE_SNAPSHOT entry{};
    if (!SnapshotInterface(device, 0, &entry)) {
        return Refuse(irp, STATUS_UNSUCCESSFUL);
    }
    const NTSTATUS status = SelectAltSetting(device, entry.Number, buffer.Data[0]);
    // The status of the switch passes through, failure included. Answer caps Information at the
    // output length, so a caller with no output buffer gets 0 rather than 1.
    return Answer(irp, 1, status);
}

NTSTATUS GetInstanceNumber(PDEVICE_OBJECT device, PIRP irp)
{
    const IOCTL_BUFFER buffer = IoctlBufferOf(irp);
    if (buffer.Out != 1 || !buffer.Data) {
        return Refuse(irp);
    }
    buffer.Data[0] = ExtensionOf(device)->InstanceNumber;
    return Answer(irp, 1);
}

NTSTATUS GetPipeCount(PDEVICE_OBJECT device, PIRP irp)
{
    const IOCTL_BUFFER buffer = IoctlBufferOf(irp);
    if (buffer.Out != 1 || !buffer.Data) {
        return Refuse(irp);
    }
    INTERFACE_SNAPSHOT entry{};
    // Only the interface in slot 0 is counted, not the whole configuration; the zeroed entry makes
    // the count 0 if the snapshot fills nothing.
    SnapshotInterface(device, 0, &entry);
    buffer.Data[0] = static_cast<UCHAR>(entry.Pipes);
    return Answer(irp, 1);
}

NTSTATUS GetPowerState(PDEVICE_OBJECT device, PIRP irp)
{
    const IOCTL_BUFFER buffer = IoctlBufferOf(irp);
    if (buffer.Out != sizeof(ULONG) || !buffer.Data) {
        return Refuse(irp);
    }
    // The value is on the DEVICE_POWER_STATE scale that SetPowerState takes, where PowerDeviceD0
    // is 1 and PowerDeviceD3 is 4.
    const ULONG state = ExtensionOf(device)->DevicePowerState;
    RtlCopyMemory(buffer.Data, &state, sizeof state);
    return Answer(irp, sizeof state);
}

NTSTATUS CyclePortRequest(PDEVICE_OBJECT device, PIRP irp)
{
    // Refuse serves here for success too: it sets Information to 0 and hands the status on, which
    // suits a request that returns no data.
    return Refuse(irp, CyclePort(device));
}

NTSTATUS ResetPortRequest(PDEVICE_OBJECT device, PIRP irp)
{
    return Refuse(irp, ResetPort(device));
}

// A request on the pipe whose address is the one input byte.
NTSTATUS OnNamedPipe(PDEVICE_OBJECT device, PIRP irp,
                     NTSTATUS (*request)(PDEVICE_OBJECT, USBD_PIPE_HANDLE))
{
    const IOCTL_BUFFER buffer = IoctlBufferOf(irp);
    PIPE_SNAPSHOT pipe;
    // The length and pointer tests come first so that Data[0] is read only when the byte exists.
    // An address without a pipe gets the same STATUS_INVALID_PARAMETER as a bad length.
    if (buffer.In != 1 || !buffer.Data || !SnapshotPipe(device, buffer.Data[0], &pipe)) {
        return Refuse(irp);
    }
    return Refuse(irp, request(device, pipe.Handle));
}

NTSTATUS ResetPipe(PDEVICE_OBJECT device, PIRP irp)
{
    return OnNamedPipe(device, irp, SendResetPipe);
}

NTSTATUS AbortPipe(PDEVICE_OBJECT device, PIRP irp)
{
    return OnNamedPipe(device, irp, SendAbortPipe);
}

NTSTATUS GetTransferSize(PDEVICE_OBJECT device, PIRP irp)
{
    const IOCTL_BUFFER buffer = IoctlBufferOf(irp);
    // Both lengths may exceed the record here, unlike the exact sizes asked for above, and a short
    // buffer has its own status.
    if (buffer.In < sizeof(UsbTransferSizeRecord) || buffer.Out < sizeof(UsbTransferSizeRecord) ||
        !buffer.Data) {
        return Refuse(irp, STATUS_BUFFER_TOO_SMALL);
    }
    UsbTransferSizeRecord record;
    RtlCopyMemory(&record, buffer.Data, sizeof record);
    // Endpoint 0 is answered from a constant without a pipe lookup; other addresses need a pipe in
    // the current configuration.
    if (record.EndpointAddress == 0) {
        record.MaximumTransferSize = usbdrv::kDefaultPipeTransferSize;
    } else {
        PIPE_SNAPSHOT pipe;
        if (!SnapshotPipe(device, record.EndpointAddress, &pipe)) {
            return Refuse(irp, STATUS_UNSUCCESSFUL);
        }
        record.MaximumTransferSize = pipe.TransferSize;
    }
    // The whole record goes back, so the caller finds its EndpointAddress unchanged beside the
    // size.
    RtlCopyMemory(buffer.Data, &record, sizeof record);
    return Answer(irp, sizeof record);
}

NTSTATUS SetTransferSizeRequest(PDEVICE_OBJECT device, PIRP irp)
{
    const IOCTL_BUFFER buffer = IoctlBufferOf(irp);
    if (buffer.In < sizeof(UsbTransferSizeRecord) || !buffer.Data) {
        return Refuse(irp);
    }
    UsbTransferSizeRecord record;
    RtlCopyMemory(&record, buffer.Data, sizeof record);
    // Endpoint 0 is turned away because its size is the constant GetTransferSize reports; a size
    // of 0 is turned away before SetTransferSize can store it.
    if (record.EndpointAddress == 0 || record.MaximumTransferSize == 0 ||
        !SetTransferSize(device, record.EndpointAddress, record.MaximumTransferSize)) {
        return Refuse(irp);
    }
    return Refuse(irp, STATUS_SUCCESS);
}

// A device the client powered down holds I/O: only the power code can
// bring it back, so it passes then (never while stopping, removing or in a
// system power transition).
bool WakesPoweredDownDevice(PDEVICE_OBJECT device, ULONG index)
{
    const FDO_EXTENSION* extension = ExtensionOf(device);
    // The code is compared first, so every other request stays blocked while the device is powered
    // down.
    return index == usbdrv::IoctlIndex(IOCTL_USBDRV_SET_POWER_STATE) &&
           extension->PnpState == PnpStateStarted && extension->IoState == IoStateHold &&
           extension->PowerTransitionState == PowerStateNotPowered &&
           extension->SystemPowerPhase != 2;
}

// A handler's position is its code's index, so the order is part of the interface: SetPowerState
// is 7, ResetPipe 11, AbortPipe 17. A new code goes at the end together with a larger kIoctlCount;
// a count raised alone would leave a null entry for the gate to call.
constexpr PDRIVER_DISPATCH kHandlers[usbdrv::kIoctlCount] = {
    GetDriverVersion,  GetUsbdiVersion, GetAltSetting,          SelectAltSettingOfSlotZero,
    GetInstanceNumber, GetPipeCount,    GetPowerState,          SetPowerState,
    ControlTransfer,   PipeTransfer,    CyclePortRequest,       ResetPipe,
    ResetPortRequest,  GetTransferSize, SetTransferSizeRequest, GetLocation,
    GetFriendlyName,   AbortPipe,
};

} // namespace

// Must run before the device's first I/O control, because the gate calls through this per-device
// copy without a null check.
void FillIoctlHandlers(PDEVICE_OBJECT device)
{
    USB_DEVICE_EXTENSION* layer = DerivedPartOf<USB_DEVICE_EXTENSION>(device);
    for (ULONG index = 0; index < usbdrv::kIoctlCount; ++index) {
        layer->IoctlHandlers[index] = kHandlers[index];
    }
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    // In a control code the low two bits are the transfer method and bits 14 and 15 the required
    // access, which is what 0xC003 covers. So 0x220003 (method neither) and 0x224000 (read access)
    // are both turned away, and handlers can rely on the system buffer.
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    // Device type 0x22, buffered method, any access: nothing else is ours.
    if (code >> 16 != usbdrv::kIoctlBase >> 16 || (code & 0xC003) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG index = usbdrv::IoctlIndex(code);
    // The state is tested before the range, so an unknown code sent to a device that is not
    // accepting I/O gets STATUS_INVALID_DEVICE_STATE, not STATUS_NOT_SUPPORTED.
    if (ExtensionOf(device)->IoState != IoStateAccept && !WakesPoweredDownDevice(device, index)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (index >= usbdrv::kIoctlCount) {
        return STATUS_NOT_SUPPORTED;
    }
    // A STATUS_PENDING from SetPowerState or PipeTransfer means the request is completed
    // elsewhere, perhaps already, so it must not be touched after this call.
    return DerivedPartOf<USB_DEVICE_EXTENSION>(device)->IoctlHandlers[index](device, irp);
}
