// Request blocks sent down the stack and waited for, descriptor reads,
// pipe and port requests, and control requests built from a transfer
// header's setup fields.
#include "PoolMemory.h"
#include "UsbPipeEngine.h"

namespace {

// Five seconds bounds GetDescriptor, SendAbortPipe and the descriptor group of SendControlRequest;
// there it replaces the timeout the caller put in the header.
constexpr ULONG kDescriptorTimeoutSeconds = 5;

// Completion routine for SubmitUrbSync. The context is the event on that function's stack, so the
// sender must stay in its frame until the event is set.
NTSTATUS SignalAndKeep(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    (void)device;
    (void)irp;
    // Once the event is set the sender may wake and free the request, so neither the request nor
    // the event may be touched after this line.
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // The request is the driver's own; it is freed by its sender.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A group stands for one request block layout. SendControlRequest uses it to choose which union
// member to fill, and MovedBytes to choose which member's length to read back. None marks a
// function that is refused.
enum class ControlGroup {
    None,
    Descriptor,
    Feature,
    Status,
    VendorClass,
    Configuration,
    Interface
};

// Get and set descriptor functions share a group because they share one layout; the direction lies
// in the function code. A new function must be added here as well as in SetupToUrbFunction, or it
// falls to None and is refused. The 0 that SetupToUrbFunction returns for an unsupported request
// lands there too.
ControlGroup GroupOf(USHORT function)
{
    switch (function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
        return ControlGroup::Descriptor;
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
        return ControlGroup::Feature;
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
        return ControlGroup::Status;
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
        return ControlGroup::VendorClass;
    case URB_FUNCTION_GET_CONFIGURATION:
        return ControlGroup::Configuration;
    case URB_FUNCTION_GET_INTERFACE:
        return ControlGroup::Interface;
    default:
        return ControlGroup::None;
    }
}

// The bytes a control request moved, never more than asked for.
ULONG MovedBytes(const URB& urb, ControlGroup group, ULONG asked)
{
    // Groups without a length to read, Feature and None, keep this 0.
    ULONG moved = 0;
    switch (group) {
    case ControlGroup::Descriptor:
        moved = urb.UrbControlDescriptorRequest.TransferBufferLength;
        break;
    case ControlGroup::Status:
        moved = urb.UrbControlGetStatusRequest.TransferBufferLength;
        break;
    case ControlGroup::VendorClass:
        moved = urb.UrbControlVendorClassRequest.TransferBufferLength;
        break;
    case ControlGroup::Configuration:
        moved = urb.UrbControlGetConfigurationRequest.TransferBufferLength;
        break;
    case ControlGroup::Interface:
        moved = urb.UrbControlGetInterfaceRequest.TransferBufferLength;
        break;
    default:
        break;
    }
    // The length field is overwritten with the count moved, so it is capped here: with 18 bytes
    // asked for, a reported 64 gives 18 and a reported 9 gives 9.
    return moved < asked ? moved : asked;
}

NTSTATUS SendPipeRequest(PDEVICE_OBJECT device, USHORT function, USBD_PIPE_HANDLE pipe,
                         ULONG timeoutSeconds)
{
    // The block is allocated at the size of a pipe request, smaller than the whole URB union, so
    // no other member of the union may be written through it.
    auto urb = AllocateZeroed<URB>(sizeof(_URB_PIPE_REQUEST), AllocationTag());
    if (!urb) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    urb->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    urb->UrbHeader.Function = function;
    urb->UrbPipeRequest.PipeHandle = pipe;
    // The block can go away after this call because SubmitUrbSync does not return while the
    // request is still in flight.
    return SubmitUrbSync(device, urb.Get(), timeoutSeconds);
}

// Unlike SubmitUrbSync, this uses a request the I/O manager owns: on completion it fills the
// result, sets the event and frees the request. There is hence no completion routine and no free
// here.
NTSTATUS SendPortRequest(PDEVICE_OBJECT device, ULONG code)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result;
    result.Status = STATUS_SUCCESS;
    result.Information = 0;
    // The TRUE makes this an internal device control request, the kind in which the USB port codes
    // are sent.
    PIRP irp = IoBuildDeviceIoControlRequest(code, ExtensionOf(device)->LowerDevice, nullptr, 0,
                                             nullptr, 0, TRUE, &done, &result);
    if (!irp) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The request may already be freed when this returns, so the outcome is taken from the return
    // value or the status block, not from the request.
    NTSTATUS status = IoCallDriver(ExtensionOf(device)->LowerDevice, irp);
    if (status == STATUS_PENDING) {
        // The wait has no time limit because the event and the status block are on this stack;
        // leaving early would let the completion write into a dead frame.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = result.Status;
    }
    return status;
}

} // namespace

// The request is the driver's own (one location more than the stack below),
// so that after a time-out it can be cancelled and waited for safely, and
// freed here whatever happened to it.
NTSTATUS SubmitUrbSync(PDEVICE_OBJECT device, PURB urb, ULONG timeoutSeconds)
{
    PDEVICE_OBJECT lower = ExtensionOf(device)->LowerDevice;
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(lower->StackSize + 1), FALSE);
    if (!irp) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    // The USB stack takes the URB pointer from Argument1 for this control code, not from a buffer
    // field of the request.
    next->Parameters.Others.Argument1 = urb;
    // The three TRUE values run the routine on success, error and cancel. Without the last, a
    // cancelled request might not set the event, and the second wait below would not end.
    IoSetCompletionRoutine(irp, SignalAndKeep, &done, TRUE, TRUE, TRUE);
    bool timedOut = false;
    // Any other return means the request has already completed and its routine has run, so there
    // is nothing to wait for.
    if (IoCallDriver(lower, irp) == STATUS_PENDING) {
        LARGE_INTEGER timeout;
        // A negative value is a relative time in units of 100 ns: 5 seconds become -50,000,000.
        timeout.QuadPart = -static_cast<LONGLONG>(timeoutSeconds) * 10'000'000;
        // A timeout of 0 seconds passes a null pointer, which waits without limit, rather than a
        // zero interval, which would return at once.
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE,
                                  timeoutSeconds ? &timeout : nullptr) == STATUS_TIMEOUT) {
            timedOut = true;
            // Cancelling merely asks for an early end. The stack below may still be using the
            // request, the URB and the event, so a second, unlimited wait must follow before any
            // of them goes away.
            IoCancelIrp(irp);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
    }
    // The status must be copied out before the request is freed. For a request that was pending it
    // is the final status, not STATUS_PENDING.
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    // The NT line's build answers a time-out as such unless the request
    // ended with a status of its own meanwhile; the older line's answers
    // whatever the cancelled request ended with.
    if (timedOut && status == STATUS_CANCELLED && !OlderLine(ExtensionOf(device))) {
        status = STATUS_TIMEOUT;
    }
    return status;
}

NTSTATUS GetDescriptor(PDEVICE_OBJECT device, UCHAR type, UCHAR index, USHORT language,
                       PVOID buffer, ULONG length, PULONG transferred, USBD_STATUS* usbdStatus)
{
    *transferred = 0;
    auto urb = AllocateZeroed<URB>(sizeof(URB), AllocationTag());
    if (!urb) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
    request.Hdr.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.TransferBuffer = buffer;
    // This field goes down as the buffer size and comes back as the count moved, which MovedBytes
    // reads after success.
    request.TransferBufferLength = length;
    request.DescriptorType = type;
    request.Index = index;
    request.LanguageId = language;
    const NTSTATUS status = SubmitUrbSync(device, urb.Get(), kDescriptorTimeoutSeconds);
    // The USBD status is handed back on failure too, but not when the allocation above failed, as
    // there is then no block to read.
    if (usbdStatus) {
        *usbdStatus = urb->UrbHeader.Status;
    }
    // NT_SUCCESS would not do here: STATUS_TIMEOUT is 0x102, which that macro accepts. The exact
    // comparison leaves the count at 0 after a time-out.
    if (status == STATUS_SUCCESS) {
        *transferred = MovedBytes(*urb.Get(), ControlGroup::Descriptor, length);
    }
    return status;
}

NTSTATUS SendResetPipe(PDEVICE_OBJECT device, USBD_PIPE_HANDLE pipe)
{
    // The 0 means no time limit, so this returns when the stack below completes the reset.
    return SendPipeRequest(device, URB_FUNCTION_RESET_PIPE, pipe, 0);
}

NTSTATUS SendAbortPipe(PDEVICE_OBJECT device, USBD_PIPE_HANDLE pipe)
{
    // An abort that takes longer than the limit is itself cancelled, and the caller gets the
    // resulting status.
    return SendPipeRequest(device, URB_FUNCTION_ABORT_PIPE, pipe, kDescriptorTimeoutSeconds);
}

NTSTATUS ResetPort(PDEVICE_OBJECT device)
{
    return SendPortRequest(device, IOCTL_INTERNAL_USB_RESET_PORT);
}

NTSTATUS CyclePort(PDEVICE_OBJECT device)
{
    // Building the request and waiting for it both belong at PASSIVE_LEVEL, so a call from a
    // higher level is turned away before anything is allocated.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_INVALID_PARAMETER;
    }
    return SendPortRequest(device, IOCTL_INTERNAL_USB_CYCLE_PORT);
}

USHORT SetupToUrbFunction(const UsbTransferHeader& header)
{
    // Bits 5 and 6 hold the request type. For 0xA1, shifting gives 5 and masking gives 1, a class
    // request; its recipient is 1, so the result is URB_FUNCTION_CLASS_INTERFACE.
    const UCHAR type = (header.bmRequestType >> 5) & 3;
    // Masking to two bits keeps the value within 0 to 3, the index range of the tables below.
    const UCHAR recipient = header.bmRequestType & 3;
    if (type == 1) {
        constexpr USHORT kClass[4] = {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
                                      URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER};
        return kClass[recipient];
    }
    if (type == 2) {
        constexpr USHORT kVendor[4] = {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                       URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER};
        return kVendor[recipient];
    }
    // Type 3 is reserved in the USB standard; the 0 makes SendControlRequest refuse it.
    if (type == 3) {
        return 0;
    }
    // Standard requests by recipient: GET_STATUS, CLEAR_FEATURE, SET_FEATURE,
    // GET_DESCRIPTOR, SET_DESCRIPTOR; then GET_CONFIGURATION and GET_INTERFACE.
    constexpr USHORT kStandard[4][5] = {
        {URB_FUNCTION_GET_STATUS_FROM_DEVICE, URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE,
         URB_FUNCTION_SET_FEATURE_TO_DEVICE, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
         URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE},
        {URB_FUNCTION_GET_STATUS_FROM_INTERFACE, URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE,
         URB_FUNCTION_SET_FEATURE_TO_INTERFACE, URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE,
         URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE},
        {URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT,
         URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT,
         URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT},
        {URB_FUNCTION_GET_STATUS_FROM_OTHER, URB_FUNCTION_CLEAR_FEATURE_TO_OTHER,
         URB_FUNCTION_SET_FEATURE_TO_OTHER, 0, 0},
    };
    // Request codes are not column numbers, since 2, 4 and 5 have no column: code 6 with recipient
    // 1 reads column 3 of row 1, URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE.
    switch (header.bRequest) {
    case 0:
        return kStandard[recipient][0];
    case 1:
        return kStandard[recipient][1];
    case 3:
        return kStandard[recipient][2];
    case 6:
        return kStandard[recipient][3];
    case 7:
        return kStandard[recipient][4];
    case 8:
        // The configuration belongs to the device as a whole, so another recipient yields 0 and is
        // refused.
        return recipient == 0 ? URB_FUNCTION_GET_CONFIGURATION : 0;
    case 10:
        return recipient == 1 ? URB_FUNCTION_GET_INTERFACE : 0;
    // Set address (5), set configuration (9) and set interface (11) end here, so they cannot be
    // sent through SendControlRequest.
    default:
        return 0;
    }
}

// A failure leaves its status pair in the header; every status but
// STATUS_SUCCESS (a time-out's 0x102 too) is a failure.
NTSTATUS SendControlRequest(PDEVICE_OBJECT device, UsbTransferHeader& header, PVOID data,
                            PULONG transferred)
{
    const USHORT function = SetupToUrbFunction(header);
    const ControlGroup group = GroupOf(function);
    if (group == ControlGroup::None) {
        return STATUS_UNSUCCESSFUL;
    }
    // A null buffer is accepted when wLength is 0. Feature requests are exempt because their
    // layout has no buffer, and wLength is not used for them.
    if (header.wLength && !data && group != ControlGroup::Feature) {
        return STATUS_INVALID_PARAMETER;
    }
    auto urb = AllocateZeroed<URB>(sizeof(URB), AllocationTag());
    if (!urb) {
        return STATUS_NO_MEMORY;
    }
    // The header overlays the start of every union member, so setting the function once serves all
    // the groups; the cases below add just their own length.
    urb->UrbHeader.Function = function;
    // A 0 in the header means waiting without limit, as SubmitUrbSync treats it.
    ULONG timeout = header.TimeoutSeconds;
    switch (group) {
    case ControlGroup::Descriptor: {
        auto& request = urb->UrbControlDescriptorRequest;
        request.Hdr.Length = sizeof request;
        request.TransferBuffer = data;
        request.TransferBufferLength = header.wLength;
        // The high byte of wValue is the descriptor type and the low byte its index: 0x0302 gives
        // type 3, index 2.
        request.DescriptorType = static_cast<UCHAR>(header.wValue >> 8);
        request.Index = static_cast<UCHAR>(header.wValue);
        request.LanguageId = header.wIndex;
        timeout = kDescriptorTimeoutSeconds;
        break;
    }
    case ControlGroup::Feature: {
        auto& request = urb->UrbControlFeatureRequest;
        request.Hdr.Length = sizeof request;
        request.FeatureSelector = header.wValue;
        request.Index = header.wIndex;
        break;
    }
    case ControlGroup::Status: {
        auto& request = urb->UrbControlGetStatusRequest;
        request.Hdr.Length = sizeof request;
        request.TransferBuffer = data;
        request.TransferBufferLength = header.wLength;
        request.Index = header.wIndex;
        break;
    }
    case ControlGroup::VendorClass: {
        auto& request = urb->UrbControlVendorClassRequest;
        request.Hdr.Length = sizeof request;
        // Bit 7 of bmRequestType is the direction: 0xC0 reads from the device, 0x40 writes to it.
        // This layout needs the flag because its function codes do not tell the direction.
        request.TransferFlags = (header.bmRequestType & 0x80) ? USBD_TRANSFER_DIRECTION_IN
                                                              : USBD_TRANSFER_DIRECTION_OUT;
        request.TransferBuffer = data;
        request.TransferBufferLength = header.wLength;
        request.Request = header.bRequest;
        request.Value = header.wValue;
        request.Index = header.wIndex;
        break;
    }
    case ControlGroup::Configuration: {
        auto& request = urb->UrbControlGetConfigurationRequest;
        request.Hdr.Length = sizeof request;
        request.TransferBuffer = data;
        request.TransferBufferLength = header.wLength;
        break;
    }
    case ControlGroup::Interface: {
        auto& request = urb->UrbControlGetInterfaceRequest;
        request.Hdr.Length = sizeof request;
        request.TransferBuffer = data;
        request.TransferBufferLength = header.wLength;
        request.Interface = header.wIndex;
        break;
    }
    // This group was refused before the allocation; the case is here so that the switch names
    // every value of the enumeration.
    case ControlGroup::None:
        break;
    }
    const NTSTATUS status = SubmitUrbSync(device, urb.Get(), timeout);
    // The block can still be read here because the request has ended. The caller's transferred
    // count is not written on this path.
    if (status != STATUS_SUCCESS) {
        header.NtStatus = static_cast<uint32_t>(status);
        header.UsbdStatus = static_cast<uint32_t>(urb->UrbHeader.Status);
        return status;
    }
    // A feature request has no data stage: it moves nothing, whatever
    // DataLength the caller left in the header.
    const ULONG moved =
        group == ControlGroup::Feature ? 0 : MovedBytes(*urb.Get(), group, header.wLength);
    // For a feature request the header's DataLength stays as the caller left it, while the
    // transferred count is still set to 0.
    if (group != ControlGroup::Feature) {
        header.DataLength = moved;
    }
    if (transferred) {
        *transferred = moved;
    }
    return status;
}
