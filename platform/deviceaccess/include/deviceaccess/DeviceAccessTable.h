// The table of device-access calls through which the pod link reaches the USB
// driver's devices: interface enumeration, open, I/O controls with overlapped
// completion, pipe file reads and writes, and arrival and removal notices.
// By default the calls are Win32 itself; under the simulation setting a
// library beside the pod link supplies the table (see DeviceAccess.h).
//
// Every call answers as its Win32 namesake does, last error included: an
// overlapped request that the device completes at once answers TRUE with the
// event set, one that pends FALSE with ERROR_IO_PENDING, and one that fails at
// once FALSE with its error and no completion at all (the event stays as it
// was reset, and GetOverlappedResult must not be asked about it). A handle is
// only ever used with the table that opened it.
#pragma once

#include <windows.h>

extern "C" {

enum : DWORD {
    kDeviceInterfacePathMax = 1024, // bytes, terminator included
    kDeviceInstanceIdMax = 201,     // 200 characters and the terminator
};

// One device interface of a GUID.
struct DeviceInterfaceEntry {
    char path[kDeviceInterfacePathMax];    // what OpenDevice takes
    char instanceId[kDeviceInstanceIdMax]; // "USB\VID_xxxx&PID_xxxx\serial"
};

// Laid out by hand: the formatter splits function-pointer members apart.
// clang-format off
struct DeviceAccessTable {
    DWORD size;    // sizeof(DeviceAccessTable) as its maker built it
    void* context; // handed to every call

    // The device interfaces of a GUID, present ones only or every one known
    // (SetupDiGetClassDevs with DIGCF_DEVICEINTERFACE); null with the last
    // error when the list cannot be made.
    void* (*OpenInterfaceList)(void* context, const GUID* guid, BOOL presentOnly);
    // Entry `index` of the list made for `guid`; FALSE with ERROR_NO_MORE_ITEMS
    // past its end.
    BOOL (*GetInterface)(void* context, void* list, const GUID* guid, DWORD index,
                         DeviceInterfaceEntry* entry);
    void (*CloseInterfaceList)(void* context, void* list);

    // CreateFileA(path, access, share, no security, OPEN_EXISTING, flags, no
    // template): INVALID_HANDLE_VALUE with the last error on failure.
    HANDLE (*OpenDevice)(void* context, const char* path, DWORD access, DWORD share, DWORD flags);
    BOOL (*CloseDevice)(void* context, HANDLE device);
    BOOL (*DeviceIoControl)(void* context, HANDLE device, DWORD code, void* in, DWORD inSize,
                            void* out, DWORD outSize, DWORD* returned, OVERLAPPED* overlapped);
    BOOL (*GetOverlappedResult)(void* context, HANDLE device, OVERLAPPED* overlapped,
                                DWORD* transferred, BOOL wait);
    BOOL (*ReadFile)(void* context, HANDLE file, void* buffer, DWORD size, DWORD* read,
                     OVERLAPPED* overlapped);
    BOOL (*WriteFile)(void* context, HANDLE file, const void* buffer, DWORD size, DWORD* written,
                      OVERLAPPED* overlapped);

    // RegisterDeviceNotificationA for a window: WM_DEVICECHANGE arrives for
    // the interfaces of a GUID or for a handle this table opened.
    HDEVNOTIFY (*RegisterNotification)(void* context, HANDLE recipient, void* filter, DWORD flags);
    BOOL (*UnregisterNotification)(void* context, HDEVNOTIFY notification);
};
// clang-format on

// The one export of a simulation library: its table, or null when it cannot
// serve a caller whose table has this size.
typedef const DeviceAccessTable* (*GetDeviceAccessTableProc)(DWORD tableSize);

} // extern "C"

inline constexpr char kGetDeviceAccessTableExport[] = "GetDeviceAccessTable";
