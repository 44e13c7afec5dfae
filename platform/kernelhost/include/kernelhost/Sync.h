// Kernel host: interrupt levels, spin locks, events, waits and deferred
// procedure calls. Every wait runs on the host's virtual clock; the host
// checks the level and lock rules of each wait.
#pragma once

#include "kernelhost/Types.h"

using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2

using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql,
                 std::source_location place = std::source_location::current());
void KeLowerIrql(KIRQL newIrql, std::source_location place = std::source_location::current());

void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql,
                       std::source_location place = std::source_location::current());
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql,
                       std::source_location place = std::source_location::current());
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock,
                                 std::source_location place = std::source_location::current());
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock,
                                   std::source_location place = std::source_location::current());

// Dispatcher objects: the header the host keeps each object's state in.
struct DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Reserved[3];
    LONG SignalState;
    LIST_ENTRY WaitListHead;
};

enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
void KeClearEvent(PRKEVENT event);
LONG KeResetEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

using KPRIORITY_INCREMENT = KPRIORITY;
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1

enum KWAIT_REASON { Executive = 0, UserRequest = 6 };
#define KernelMode 0
#define UserMode 1

// Relative time-outs are negative counts of 100 ns; null waits without limit.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout,
                               std::source_location place = std::source_location::current());

// Deferred procedure calls run on the host's DISPATCH_LEVEL thread.
struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);

struct KDPC {
    UCHAR Type;
    UCHAR Importance;
    volatile USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile PVOID DpcData;
};
using PRKDPC = KDPC*;

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID argument1, PVOID argument2,
                         std::source_location place = std::source_location::current());
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);

// Interlocked list operations under the caller's spin lock.
PLIST_ENTRY
ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock,
                            std::source_location place = std::source_location::current());
PLIST_ENTRY
ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock,
                            std::source_location place = std::source_location::current());
PLIST_ENTRY
ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock,
                            std::source_location place = std::source_location::current());
