// Kernel host: work items, system threads and object references. Work items
// and system threads run on host threads at PASSIVE_LEVEL; a thread object is
// a dispatcher object that is signalled when its thread ends.
#pragma once

#include "kernelhost/Irp.h"

struct IO_WORKITEM;
using PIO_WORKITEM = IO_WORKITEM*;
using IO_WORKITEM_ROUTINE = void(PDEVICE_OBJECT device, PVOID context);
using PIO_WORKITEM_ROUTINE = IO_WORKITEM_ROUTINE*;

enum WORK_QUEUE_TYPE { CriticalWorkQueue, DelayedWorkQueue, HyperCriticalWorkQueue };

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device,
                                std::source_location place = std::source_location::current());
void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue,
                     PVOID context, std::source_location place = std::source_location::current());
void IoFreeWorkItem(PIO_WORKITEM item,
                    std::source_location place = std::source_location::current());

struct KTHREAD;
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;
struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;
struct CLIENT_ID;
using PCLIENT_ID = CLIENT_ID*;
using KSTART_ROUTINE = void(PVOID context);
using PKSTART_ROUTINE = KSTART_ROUTINE*;

#define THREAD_ALL_ACCESS 0x001FFFFF
#define SYNCHRONIZE 0x00100000

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess,
                              POBJECT_ATTRIBUTES objectAttributes, HANDLE processHandle,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine, PVOID context,
                              std::source_location place = std::source_location::current());
// Ends the calling system thread; does not return.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);

extern POBJECT_TYPE* PsThreadType;

// The calling thread's object: a system thread's own, or one the host keeps
// for each of its other threads.
PKTHREAD KeGetCurrentThread();
// The previous priority.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess,
                                   POBJECT_TYPE objectType, KPROCESSOR_MODE accessMode,
                                   PVOID* object, PVOID handleInformation,
                                   std::source_location place = std::source_location::current());
LONG_PTR ObReferenceObject(PVOID object);
LONG_PTR ObDereferenceObject(PVOID object);
NTSTATUS ZwClose(HANDLE handle, std::source_location place = std::source_location::current());
