// Cancels on the simulated bus: a request block cancelled before it reaches
// the bus ends there as cancelled, as the platform's bus driver ends it,
// instead of being carried out.
#include <cstring>

#include "HostFixture.h"

namespace {

using hosttest::HostFixture;

// Sends one vendor request to a simulated device twice, first untouched and then cancelled before
// IoCallDriver, and compares the final status and data. This completion routine signals the
// waiting sender and keeps the request, so the sender can still read its status and free it.
NTSTATUS SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class BusCancel : public HostFixture {};

TEST_F(BusCancel, RequestCancelledOnItsWayEndsCancelled)
{
    zelmsim::usb::TestDevice& usb = NewDevice();
    usb.controlRules.push_back(
        {0xC0, 0x42, {}, {}, {zelmsim::usb::ControlReply::Kind::Data, {1, 2, 3, 4}, 0}});
    PDEVICE_OBJECT physical = host.Plug(usb);
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled before it is sent" : "sent as it is");
        // Zeroed anew each round, so a last byte of 0 shows that no data arrived.
        UCHAR data[4] = {};
        URB urb;
        std::memset(&urb, 0, sizeof urb);
        auto& request = urb.UrbControlVendorClassRequest;
        request.Hdr.Length = sizeof request;
        request.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
        request.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
        request.TransferBuffer = data;
        request.TransferBufferLength = sizeof data;
        request.Request = 0x42;
        const NTSTATUS status = host.Run([&] {
            PIRP irp = IoAllocateIrp(physical->StackSize, FALSE);
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
            next->Parameters.Others.Argument1 = &urb;
            IoSetCompletionRoutine(irp, SignalAndKeep, &done, TRUE, TRUE, TRUE);
            if (cancelled) {
                // With no cancel routine set, IoCancelIrp marks the request as cancelled and
                // returns FALSE; it still has to be sent to be completed.
                EXPECT_FALSE(IoCancelIrp(irp)) << "no cancel routine yet";
            }
            IoCallDriver(physical, irp);
            // The event is on this stack frame and the request is freed below, so the completion
            // routine must have run first.
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            const NTSTATUS ended = irp->IoStatus.Status;
            IoFreeIrp(irp);
            return ended;
        });
        EXPECT_EQ(status, cancelled ? STATUS_CANCELLED : STATUS_SUCCESS);
        // The reply is 1, 2, 3, 4, so index 3 holds 4 after a full transfer.
        EXPECT_EQ(data[3], cancelled ? 0 : 4);
    }
}

} // namespace
