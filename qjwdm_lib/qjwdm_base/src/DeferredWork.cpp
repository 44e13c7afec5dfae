// Work the base defers to passive level: draining held requests, steps that
// wait for the device to go idle, and system threads. At WDM level 2 and
// above they run in work items of the delayed work queue, below it in
// system threads of their own.
#include "DriverBase.h"

// A deferred step's thread, kept referenced until the driver unloads, so
// that no thread still runs the driver's code once it is gone.
struct DEFERRED_THREAD {
    LIST_ENTRY Links;
    PVOID Thread;
};

namespace {

// From WDM level 2 on; below it too when the caller runs above passive
// level, where no system thread can be created.
bool UsesWorkItems(PDEVICE_OBJECT device)
{
    return ExtensionOf(device)->Globals->WdmLevel >= 2 || KeGetCurrentIrql() > PASSIVE_LEVEL;
}

// Runs routine(context) on a thread of its own that ends with it.
NTSTATUS RunInThread(PKSTART_ROUTINE routine, PVOID context)
{
    DRIVER_GLOBALS* globals = DriverGlobals();
    auto* entry = static_cast<DEFERRED_THREAD*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(DEFERRED_THREAD), globals->PoolTag));
    if (!entry) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    HANDLE thread = nullptr;
    NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           routine, context);
    if (!NT_SUCCESS(status)) {
        ExFreePool(entry);
        return status;
    }
    status = ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, nullptr, KernelMode,
                                       &entry->Thread, nullptr);
    ZwClose(thread);
    if (NT_SUCCESS(status)) {
        ExInterlockedInsertTailList(&globals->DeferredThreads, &entry->Links,
                                    &globals->DeferredThreadsLock);
    } else {
        ExFreePool(entry);
    }
    return STATUS_SUCCESS;
}

void DrainInWorkItem(PDEVICE_OBJECT device, PVOID context)
{
    DrainHeldRequests(device);
    IoFreeWorkItem(static_cast<PIO_WORKITEM>(context));
}

void DrainInThread(PVOID context)
{
    DrainHeldRequests(static_cast<PDEVICE_OBJECT>(context));
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void RunIdleWork(IDLE_WORK* record)
{
    WaitForIdle(record->Device);
    record->Callback(record->Device, record->Context);
    ExFreePool(record);
}

void IdleWorkInWorkItem(PDEVICE_OBJECT device, PVOID context)
{
    (void)device;
    auto* record = static_cast<IDLE_WORK*>(context);
    PIO_WORKITEM item = record->WorkItem;
    RunIdleWork(record);
    IoFreeWorkItem(item);
}

void IdleWorkInThread(PVOID context)
{
    RunIdleWork(static_cast<IDLE_WORK*>(context));
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // namespace

void WaitForDeferredThreads(DRIVER_GLOBALS* globals)
{
    while (PLIST_ENTRY link =
               PopListHead(&globals->DeferredThreads, &globals->DeferredThreadsLock)) {
        DEFERRED_THREAD* entry = CONTAINING_RECORD(link, DEFERRED_THREAD, Links);
        KeWaitForSingleObject(entry->Thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(entry->Thread);
        ExFreePool(entry);
    }
}

void DrainHeldRequests(PDEVICE_OBJECT device)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    for (;;) {
        if (extension->IoState == IoStateHold) {
            return;
        }
        PLIST_ENTRY link = PopListHead(&extension->HeldRequests, &extension->HeldRequestsLock);
        if (!link) {
            return;
        }
        HELD_REQUEST* entry = CONTAINING_RECORD(link, HELD_REQUEST, Links);
        if (extension->IoState == IoStateAccept) {
            if (entry->Accept) {
                entry->Accept(entry);
            }
            // A held request came from above: it goes down as it came.
            IoSkipCurrentIrpStackLocation(entry->Irp);
            IoCallDriver(extension->LowerDevice, entry->Irp);
        } else if (extension->IoState == IoStateReject) {
            if (entry->Reject) {
                entry->Reject(entry);
            }
        } else {
            ExInterlockedInsertTailList(&extension->HeldRequests, link,
                                        &extension->HeldRequestsLock);
            return;
        }
    }
}

void QueueDrain(PDEVICE_OBJECT device)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    if (IsListEmpty(&extension->HeldRequests)) {
        return;
    }
    if (!UsesWorkItems(device)) {
        RunInThread(DrainInThread, device);
        return;
    }
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    if (item) {
        IoQueueWorkItem(item, DrainInWorkItem, DelayedWorkQueue, item);
    }
}

NTSTATUS QueueIdleWork(PDEVICE_OBJECT device, IDLE_WORK* record)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    if (extension->IoState == IoStateAccept) {
        SetDeviceStates(device, 0, IoStateHold, 0);
    }
    record->Device = device;
    if (!UsesWorkItems(device)) {
        return RunInThread(IdleWorkInThread, record);
    }
    record->WorkItem = IoAllocateWorkItem(device);
    if (!record->WorkItem) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoQueueWorkItem(record->WorkItem, IdleWorkInWorkItem, DelayedWorkQueue, record);
    return STATUS_SUCCESS;
}

NTSTATUS StartSystemThread(PDEVICE_OBJECT device, PKSTART_ROUTINE routine, PVOID context,
                           PVOID* threadObject)
{
    (void)device;
    HANDLE thread = nullptr;
    NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           routine, context);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, nullptr, KernelMode, threadObject,
                                       nullptr);
    ZwClose(thread);
    return status;
}
