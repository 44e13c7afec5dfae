// Kernel host: the base types, status values, counted strings, lists, GUIDs
// and interlocked operations that a driver sees, under the kernel's names.
// Written for the host; it stands in for the kit's headers in test builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <source_location>

#define NTAPI
#define IN
#define OUT
#define OPTIONAL
// Evaluates the argument and drops the result, which quiets the unused-parameter warning without
// changing the signature.
#define UNREFERENCED_PARAMETER(p) ((void)(p))

using VOID = void;
using PVOID = void*;
using CHAR = char;
using PCHAR = char*;
using UCHAR = std::uint8_t;
using PUCHAR = UCHAR*;
using CCHAR = char;
using SHORT = std::int16_t;
using CSHORT = std::int16_t;
using USHORT = std::uint16_t;
using PUSHORT = USHORT*;
using LONG = std::int32_t;
using PLONG = LONG*;
using ULONG = std::uint32_t;
using PULONG = ULONG*;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using BOOLEAN = UCHAR;
using PBOOLEAN = BOOLEAN*;
using WCHAR = wchar_t;
using PWCH = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PCSTR = const char*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using ACCESS_MASK = ULONG;
using NTSTATUS = LONG;
using KPROCESSOR_MODE = CCHAR;
using KPRIORITY = LONG;

// Where wchar_t is 4 bytes by default, as on Linux, the build needs a switch such as
// -fshort-wchar; otherwise L"" literals and the byte counts in UNICODE_STRING would not match the
// kernel's layout.
static_assert(sizeof(WCHAR) == 2, "the kernel's characters are UTF-16 code units");

#define TRUE 1
#define FALSE 0

// The halves overlay QuadPart with the low one first, which suits a little-endian machine. A
// QuadPart of -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

// Status values (the kernel's own numbers).
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000L)
// Positive, so NT_SUCCESS accepts it; a timed wait has to be compared with this value to notice
// that it ran out.
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
// Also passes NT_SUCCESS, although the request has not finished; compare with it before using any
// result.
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
// Returned by a completion routine to stop further completion of the request and keep hold of it,
// although its value looks like an error.
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_END_OF_FILE ((NTSTATUS)0xC0000011L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_DATA_ERROR ((NTSTATUS)0xC000009CL)
#define STATUS_DEVICE_NOT_CONNECTED ((NTSTATUS)0xC000009DL)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_INVALID_PARAMETER_2 ((NTSTATUS)0xC00000F0L)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)
#define STATUS_DEVICE_REMOVED ((NTSTATUS)0xC00002B6L)

// Tests the sign bit, so informational values pass as well as zero, while warnings such as
// STATUS_BUFFER_OVERFLOW fail.
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
// True only when both top bits are set. STATUS_BUFFER_OVERFLOW, 0x80000005, shifts down to 2, so
// it is neither a success nor an error by these two macros.
#define NT_ERROR(status) ((((ULONG)(status)) >> 30) == 3)

// Counted UTF-16 text; Length and MaximumLength are in bytes.
struct UNICODE_STRING {
    // Leaves out any terminator: L"abc" has Length 6. Buffer need not be null-terminated, so
    // readers must go by Length.
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};
using PANSI_STRING = ANSI_STRING*;

struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
using LPGUID = GUID*;
using LPCGUID = const GUID*;

// Comparing raw bytes works because the fields, 4 + 2 + 2 + 8 bytes, leave no padding in the 16.
inline bool IsEqualGUID(const GUID& a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

#define OBJ_CASE_INSENSITIVE 0x00000040
#define OBJ_KERNEL_HANDLE 0x00000200

// Names an object for an open call.
struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

// Stores the name pointer without copying the text, so the string must stay alive until the open
// call has used it.
inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name,
                                       ULONG flags, HANDLE root, PVOID security)
{
    attributes->Length = sizeof(OBJECT_ATTRIBUTES);
    attributes->RootDirectory = root;
    attributes->Attributes = flags;
    attributes->ObjectName = name;
    attributes->SecurityDescriptor = security;
    attributes->SecurityQualityOfService = nullptr;
}

// Doubly linked lists with a head entry.
struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

// Steps back from a member to the structure around it by the member's offset. The address must
// really be that member of such a structure, since the cast checks nothing.
#define CONTAINING_RECORD(address, type, field) ((type*)((char*)(address)-offsetof(type, field)))

// An empty list is a head that points at itself both ways. The insert and remove functions follow
// these links without null checks, so this must run before any of them.
inline void InitializeListHead(PLIST_ENTRY head)
{
    head->Flink = head->Blink = head;
}

inline BOOLEAN IsListEmpty(const LIST_ENTRY* head)
{
    return head->Flink == head;
}

// Joins the two neighbours and returns TRUE when they are the same entry, which means that only
// the head is left. The removed entry keeps its old links, so removing it a second time would
// write through stale pointers.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry)
{
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY previous = entry->Blink;
    previous->Flink = next;
    next->Blink = previous;
    return next == previous;
}

// On an empty list this returns the head itself, not null, so callers check IsListEmpty first;
// otherwise CONTAINING_RECORD would compute a record that does not exist.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head)
{
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}

// Takes the newest entry of a list filled with InsertTailList. An empty list gives back the head,
// as in RemoveHeadList.
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head)
{
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}

// Together with RemoveHeadList this gives first-in, first-out order.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    entry->Flink = head;
    entry->Blink = head->Blink;
    // Must come before head->Blink is overwritten, since it reaches the old last entry through it.
    // In an empty list that entry is the head, so this also sets head->Flink.
    head->Blink->Flink = entry;
    head->Blink = entry;
}

inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    entry->Flink = head->Flink;
    entry->Blink = head;
    // Needs the old head->Flink, so it has to run before the next line replaces it.
    head->Flink->Blink = entry;
    head->Flink = entry;
}

// Interlocked operations, full barriers as on the platform.
inline LONG InterlockedIncrement(LONG volatile* target)
{
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}

// Returns the value after subtraction; of several callers releasing a count, exactly one sees it
// reach 0.
inline LONG InterlockedDecrement(LONG volatile* target)
{
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}

inline LONG InterlockedExchange(LONG volatile* target, LONG value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

// Returns the value from before the addition, unlike InterlockedIncrement: adding 3 to 5 returns 5
// and leaves 8.
inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value)
{
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}

// Stores exchange only if the target equals comparand, and returns the old value either way; the
// swap took place when the result equals the comparand passed in.
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand)
{
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    // On failure the builtin has written the value it found into comparand; on success comparand
    // already equals the old value. With a target of 5 and a comparand of 3, this returns 5 and
    // stores nothing.
    return comparand;
}

inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange,
                                               PVOID comparand)
{
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    // Holds the pointer found in the target, by the same rule as in InterlockedCompareExchange.
    return comparand;
}

#define RtlZeroMemory(destination, length) std::memset((destination), 0, (length))
// Length comes before the fill value here, the reverse of memset, so the macro swaps them.
#define RtlFillMemory(destination, length, fill) std::memset((destination), (fill), (length))
#define RtlCopyMemory(destination, source, length) std::memcpy((destination), (source), (length))
// Use this one when the ranges may overlap; RtlCopyMemory becomes memcpy, which does not allow it.
#define RtlMoveMemory(destination, source, length) std::memmove((destination), (source), (length))
#define RtlEqualMemory(a, b, length) (std::memcmp((a), (b), (length)) == 0)

// Returns how many leading bytes match, not an ordering as memcmp does; equal blocks give length,
// not 0.
SIZE_T RtlCompareMemory(const void* source1, const void* source2, SIZE_T length);

// Text.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
// Copies at most the destination's MaximumLength bytes and reports no truncation, so the buffer
// and MaximumLength must be set beforehand.
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
void RtlFreeUnicodeString(PUNICODE_STRING string,
                          std::source_location place = std::source_location::current());
NTSTATUS RtlGUIDFromString(PCUNICODE_STRING text, GUID* guid,
                           std::source_location place = std::source_location::current());
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocateDestination,
                                      std::source_location place = std::source_location::current());
