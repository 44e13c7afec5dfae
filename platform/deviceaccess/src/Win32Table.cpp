// The device-access table of Win32 itself: SetupAPI enumeration, CreateFileA,
// DeviceIoControl and the rest, each passed straight through.
#include "deviceaccess/DeviceAccess.h"

#include <cstring>
#include <vector>

#include <setupapi.h>

namespace deviceaccess {

namespace {

// Offers Win32's device calls through a table of function pointers whose unnamed first parameter,
// the context, goes unused. A list from OpenList goes to GetInterface with an index counting up
// from zero until that returns FALSE, then to CloseList. The path GetInterface copies out is what
// OpenDevice takes, and the resulting handle serves the transfer functions until CloseDevice. The
// functions share no state, and failures are reported through the thread's last error.
void* OpenList(void*, const GUID* guid, BOOL presentOnly)
{
    const DWORD flags = DIGCF_DEVICEINTERFACE | (presentOnly ? DIGCF_PRESENT : 0);
    const HDEVINFO set = ::SetupDiGetClassDevsA(guid, nullptr, nullptr, flags);
    // SetupAPI signals failure with INVALID_HANDLE_VALUE, which is not null, so it is mapped to
    // null for callers that test the pointer.
    return set == INVALID_HANDLE_VALUE ? nullptr : set;
}

BOOL GetInterface(void*, void* list, const GUID* guid, DWORD index, DeviceInterfaceEntry* entry)
{
    const HDEVINFO set = list;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    // Past the last interface this fails with ERROR_NO_MORE_ITEMS, which is how a caller tells the
    // end of the list from a real error.
    if (!::SetupDiEnumDeviceInterfaces(set, nullptr, guid, index, &data)) {
        return FALSE;
    }
    // The call without a buffer is expected to fail and only fills in size. Zero stays if it fails
    // for another reason, and the check below catches that.
    DWORD size = 0;
    ::SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        ::SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // DWORD elements keep the detail structure aligned.
    std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    // This is the size of the fixed structure, not of the buffer; SetupAPI rejects other values.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, &device) ||
        !::SetupDiGetDeviceInstanceIdA(set, &device, entry->instanceId, sizeof(entry->instanceId),
                                       nullptr)) {
        return FALSE;
    }
    // Equality is refused too, because strcpy below also writes the terminating null.
    if (std::strlen(detail->DevicePath) >= sizeof(entry->path)) {
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::strcpy(entry->path, detail->DevicePath);
    return TRUE;
}

void CloseList(void*, void* list)
{
    ::SetupDiDestroyDeviceInfoList(list);
}

HANDLE OpenDevice(void*, const char* path, DWORD access, DWORD share, DWORD flags)
{
    // Failure gives INVALID_HANDLE_VALUE here, unlike the null of OpenList.
    return ::CreateFileA(path, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

BOOL CloseDevice(void*, HANDLE device)
{
    return ::CloseHandle(device);
}

BOOL IoControl(void*, HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
               DWORD* returned, OVERLAPPED* overlapped)
{
    // With an overlapped structure, FALSE with ERROR_IO_PENDING means the request has started. The
    // structure and buffers must then stay valid until it ends.
    return ::DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
}

BOOL OverlappedResult(void*, HANDLE device, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait)
{
    return ::GetOverlappedResult(device, overlapped, transferred, wait);
}

BOOL Read(void*, HANDLE file, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped)
{
    return ::ReadFile(file, buffer, size, read, overlapped);
}

BOOL Write(void*, HANDLE file, const void* buffer, DWORD size, DWORD* written,
           OVERLAPPED* overlapped)
{
    return ::WriteFile(file, buffer, size, written, overlapped);
}

HDEVNOTIFY Register(void*, HANDLE recipient, void* filter, DWORD flags)
{
    return ::RegisterDeviceNotificationA(recipient, filter, flags);
}

BOOL Unregister(void*, HDEVNOTIFY notification)
{
    return ::UnregisterDeviceNotification(notification);
}

// Values are matched to members by position, so their order must follow the declaration of
// DeviceAccessTable.
constexpr DeviceAccessTable kWin32Table{
    sizeof(DeviceAccessTable),
    nullptr,
    OpenList,
    GetInterface,
    CloseList,
    OpenDevice,
    CloseDevice,
    IoControl,
    OverlappedResult,
    Read,
    Write,
    Register,
    Unregister,
};

} // namespace

const DeviceAccessTable& Win32Table() noexcept
{
    return kWin32Table;
}

} // namespace deviceaccess
