// Owning wrappers for what a device-access table hands out, and the requests
// made through them.
#include "deviceaccess/DeviceAccess.h"

#include <utility>

#include <dbt.h>

namespace deviceaccess {

// The event is manual-reset and starts unsignalled. If it cannot be created the object tests
// false, which IoControlAndWait checks before it issues anything.
OverlappedRequest::OverlappedRequest() : event_(::CreateEventA(nullptr, TRUE, FALSE, nullptr))
{
    overlapped_.hEvent = event_.Get();
}

// Only a reference to the table is kept, so the table must outlive the list. The GUID is copied
// because each GetInterface call needs it again.
InterfaceList::InterfaceList(const DeviceAccessTable& table, const GUID& guid, bool presentOnly)
    : table_(table), guid_(guid)
{
    list_ = table_.OpenInterfaceList(table_.context, &guid_, presentOnly ? TRUE : FALSE);
    if (!list_) {
        error_ = ::GetLastError();
    }
}

InterfaceList::~InterfaceList()
{
    if (list_) {
        table_.CloseInterfaceList(table_.context, list_);
    }
}

// Callers count `index` up from 0 until this returns false, then tell the end of the list from a
// real failure by `error`. For a list that could not be made, it repeats the error saved by the
// constructor. On success `error` is left untouched.
bool InterfaceList::Get(DWORD index, DeviceInterfaceEntry& entry, DWORD& error) const
{
    if (!list_) {
        error = error_;
        return false;
    }
    if (!table_.GetInterface(table_.context, list_, &guid_, index, &entry)) {
        error = ::GetLastError();
        return false;
    }
    // A table's text must end within its field.
    entry.path[sizeof(entry.path) - 1] = '\0';
    entry.instanceId[sizeof(entry.instanceId) - 1] = '\0';
    return true;
}

// The source is left closed, so its destructor has nothing to close and the handle keeps a single
// owner.
Device::Device(Device&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)),
      handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE))
{
}

Device& Device::operator=(Device&& other) noexcept
{
    if (this != &other) {
        DWORD ignored = 0;
        // The old handle must be closed before table_ is overwritten, since only the table that
        // opened it may close it. A failure here is dropped because an assignment has no way to
        // report it.
        Close(ignored);
        table_ = std::exchange(other.table_, nullptr);
        handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
}

Device::~Device()
{
    DWORD ignored = 0;
    Close(ignored);
}

Device Device::Open(const DeviceAccessTable& table, const char* path, DWORD& error)
{
    Device device;
    const HANDLE handle =
        table.OpenDevice(table.context, path, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_OVERLAPPED);
    // A null handle counts as a failure too, because IsOpen compares only with
    // INVALID_HANDLE_VALUE and would take null for an open device.
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        error = ::GetLastError();
        return device;
    }
    device.table_ = &table;
    device.handle_ = handle;
    return device;
}

// Does not wait. The byte count is not handed back here; the caller gets it from OverlappedResult
// once the request has completed or pended.
IoOutcome Device::IoControl(DWORD code, void* buffer, DWORD inSize, DWORD outSize,
                            OVERLAPPED& overlapped) const noexcept
{
    if (!IsOpen()) {
        return {IoState::Failed, ERROR_INVALID_HANDLE};
    }
    DWORD returned = 0;
    if (table_->DeviceIoControl(table_->context, handle_, code, buffer, inSize, buffer, outSize,
                                &returned, &overlapped)) {
        // Success does not clear the last error; whatever it holds is stale.
        return {IoState::Completed, ERROR_SUCCESS};
    }
    const DWORD error = ::GetLastError();
    // ERROR_IO_PENDING means the request is under way, so buffer and OVERLAPPED must stay in
    // place. With any other code, such as ERROR_ACCESS_DENIED, nothing will complete and there is
    // nothing to wait for.
    return {error == ERROR_IO_PENDING ? IoState::Pending : IoState::Failed, error};
}

bool Device::OverlappedResult(OVERLAPPED& overlapped, DWORD& transferred, bool wait,
                              DWORD& error) const noexcept
{
    transferred = 0;
    if (!IsOpen()) {
        error = ERROR_INVALID_HANDLE;
        return false;
    }
    // Without `wait`, a request still running also ends here as false, with ERROR_IO_INCOMPLETE,
    // so that code does not mean the request has failed.
    if (!table_->GetOverlappedResult(table_->context, handle_, &overlapped, &transferred,
                                     wait ? TRUE : FALSE)) {
        error = ::GetLastError();
        return false;
    }
    error = ERROR_SUCCESS;
    return true;
}

bool Device::IoControlAndWait(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                              DWORD& returned, DWORD& error) const noexcept
{
    returned = 0;
    OverlappedRequest request;
    if (!request) {
        error = ::GetLastError();
        return false;
    }
    if (!IsOpen()) {
        error = ERROR_INVALID_HANDLE;
        return false;
    }
    if (!table_->DeviceIoControl(table_->context, handle_, code, in, inSize, out, outSize,
                                 &returned, request.get())) {
        error = ::GetLastError();
        // A request that failed at once never signals its event, so it must not reach the wait
        // below.
        if (error != ERROR_IO_PENDING) {
            return false;
        }
    }
    // Waits even after an immediate success, so both paths take the byte count from the finished
    // request. The wait also keeps `request`, which lives on this stack frame, in place until the
    // driver is done with it.
    return OverlappedResult(*request.get(), returned, true, error);
}

HDEVNOTIFY Device::RegisterHandleNotification(HWND window) const noexcept
{
    if (!IsOpen()) {
        return nullptr;
    }
    // Detach passes ownership to the caller; otherwise the temporary would unregister the
    // notification at the end of this statement. The namespace prefix selects the free function
    // rather than this method.
    return deviceaccess::RegisterHandleNotification(*table_, window, handle_).Detach();
}

// Closing a device that is not open succeeds and leaves `error` as it was, so the destructor can
// follow an explicit Close without closing twice.
bool Device::Close(DWORD& error) noexcept
{
    if (!IsOpen()) {
        return true;
    }
    const bool closed = table_->CloseDevice(table_->context, handle_) != FALSE;
    // The last error is read right after the table's call, before anything else can change it.
    error = closed ? ERROR_SUCCESS : ::GetLastError();
    handle_ = INVALID_HANDLE_VALUE;
    table_ = nullptr;
    return closed;
}

Notification::Notification(Notification&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), handle_(std::exchange(other.handle_, nullptr))
{
}

Notification& Notification::operator=(Notification&& other) noexcept
{
    if (this != &other) {
        DWORD ignored = 0;
        // Runs while table_ still names the table that made the old registration.
        Unregister(ignored);
        table_ = std::exchange(other.table_, nullptr);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Notification::~Notification()
{
    DWORD ignored = 0;
    Unregister(ignored);
}

// Only handle_ decides whether there is anything to undo, so a second call, or one after Detach,
// returns true without reaching the table.
bool Notification::Unregister(DWORD& error) noexcept
{
    if (!handle_) {
        return true;
    }
    const bool done = table_->UnregisterNotification(table_->context, handle_) != FALSE;
    error = done ? ERROR_SUCCESS : ::GetLastError();
    handle_ = nullptr;
    return done;
}

// The returned object owns the registration: the notices stop when it is destroyed, so the caller
// keeps it for as long as the window should receive them.
Notification RegisterInterfaceNotification(const DeviceAccessTable& table, HWND window,
                                           const GUID& guid)
{
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = guid;
    const HDEVNOTIFY handle =
        table.RegisterNotification(table.context, window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    // A failed registration gives an empty Notification, which tests false and unregisters
    // nothing.
    return handle ? Notification(table, handle) : Notification();
}

// `device` must have been opened through this same `table`. The registration is separate from the
// handle and does not close it.
Notification RegisterHandleNotification(const DeviceAccessTable& table, HWND window, HANDLE device)
{
    DEV_BROADCAST_HANDLE filter{};
    filter.dbch_size = sizeof(filter);
    filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    filter.dbch_handle = device;
    const HDEVNOTIFY handle =
        table.RegisterNotification(table.context, window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    return handle ? Notification(table, handle) : Notification();
}

} // namespace deviceaccess
