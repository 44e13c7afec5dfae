// The client's side of the simulated table for tests.
#include "TableFixture.h"

#include <cstring>

#include <dbt.h>

#include "winsupport/ModuleFolder.h"

namespace tabletest {

// The extern declarations in the header give these two constants external linkage; a const at
// namespace scope would otherwise be local to this file and the tests could not link to it.
const GUID kOlderPod = {
    0x9C2E5A12, 0xB7D4, 0x4F63, {0xA1, 0xE8, 0x5D, 0x07, 0xC3, 0xB9, 0x4F, 0x2A}};
const GUID kVornPod = {
    0x9C2E5A14, 0xB7D4, 0x4F63, {0xA1, 0xE8, 0x5D, 0x07, 0xC3, 0xB9, 0x4F, 0x2A}};

namespace {

// Runs on the NoticeWindow's own thread. The structure behind lparam is only good while the
// message is handled, so what a test needs is copied into a Notice.
LRESULT CALLBACK NoticeProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // Some device changes, such as DBT_DEVNODES_CHANGED, carry no structure; with lparam zero
    // there is no header to read, and they go to the default procedure.
    if (message == WM_DEVICECHANGE && lparam) {
        auto* owner = reinterpret_cast<NoticeWindow*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);
        Notice notice;
        notice.event = wparam;
        notice.type = header->dbch_devicetype;
        if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            notice.path =
                reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lparam)->dbcc_name;
        } else if (header->dbch_devicetype == DBT_DEVTYP_HANDLE) {
            notice.handle = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(lparam)->dbch_handle;
        }
        owner->Add(notice);
        return TRUE;
    }
    return ::DefWindowProcA(window, message, wparam, lparam);
}

} // namespace

// A window's messages go to the thread that created it, so the thread that pumps them also creates
// the window. The constructor waits for it, so Handle() and the destructor find window_ and
// threadId_ set.
NoticeWindow::NoticeWindow()
{
    std::mutex ready;
    std::condition_variable created;
    bool done = false;
    thread_ = std::thread([&] {
        WNDCLASSA type{};
        type.lpfnWndProc = NoticeProcedure;
        type.hInstance = ::GetModuleHandleA(nullptr);
        type.lpszClassName = "ZelmSimNoticeWindow";
        ::RegisterClassA(&type);
        // Wine may refuse a window while a fresh prefix's desktop still
        // starts: tried again for up to 10 s, then the test says so.
        HWND window = nullptr;
        for (int attempt = 0; attempt < 100 && !window; ++attempt) {
            window = ::CreateWindowA(type.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     type.hInstance, nullptr);
            if (!window) {
                ::Sleep(100);
            }
        }
        // An EXPECT lets the thread go on without a window, so done is still set and the
        // constructor does not wait forever; Handle() is then null.
        EXPECT_NE(window, nullptr) << "no window for device notices: error " << ::GetLastError();
        ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        {
            // The owner pointer is stored before the handle is published, so no caller can
            // register the window before its procedure can find the owner. Notifying under the
            // lock keeps the constructor from returning, and its local condition variable from
            // going, during the call.
            std::lock_guard lock(ready);
            window_ = window;
            threadId_ = ::GetCurrentThreadId();
            done = true;
            created.notify_all();
        }
        MSG message;
        while (::GetMessageA(&message, nullptr, 0, 0) > 0) {
            ::DispatchMessageA(&message);
        }
        ::DestroyWindow(window);
    });
    std::unique_lock lock(ready);
    created.wait(lock, [&] { return done; });
}

// WM_QUIT makes GetMessageA return 0, and the thread destroys its window itself, as Windows
// requires. The join comes before the members go, since Add uses them from that thread.
NoticeWindow::~NoticeWindow()
{
    ::PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
    thread_.join();
}

void NoticeWindow::Add(const Notice& notice)
{
    std::lock_guard lock(mutex_);
    notices_.push_back(notice);
    changed_.notify_all();
}

// Returns everything collected so far and removes nothing: after one notice, the next is awaited
// with a count of 2. On timeout the list is simply shorter, so the caller must check it.
std::vector<Notice> NoticeWindow::WaitFor(std::size_t count)
{
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return notices_.size() >= count; });
    return notices_;
}

std::vector<Notice> NoticeWindow::Seen()
{
    std::lock_guard lock(mutex_);
    return notices_;
}

void TableFixture::SetUp()
{
    const std::string folder =
        winsupport::ModuleFolderOf(reinterpret_cast<const void*>(&ControlBuffer));
    access = std::make_unique<usbsim::SimulatedDeviceAccess>(
        std::wstring(folder.begin(), folder.end()) + L"SystemRoot");
}

// Handles a test left open are closed first, so that violations coming from the close are
// collected too. The table belongs to access, which therefore goes last.
void TableFixture::TearDown()
{
    for (HANDLE handle : open_) {
        Table().CloseDevice(Table().context, handle);
    }
    Bench().Settle();
    for (const std::string& violation : Bench().TakeViolations()) {
        ADD_FAILURE() << violation;
    }
    access.reset();
}

std::vector<DeviceInterfaceEntry> TableFixture::Interfaces(const GUID& guid, bool presentOnly)
{
    std::vector<DeviceInterfaceEntry> entries;
    void* list = Table().OpenInterfaceList(Table().context, &guid, presentOnly);
    EXPECT_NE(list, nullptr);
    DeviceInterfaceEntry entry{};
    for (DWORD index = 0; Table().GetInterface(Table().context, list, &guid, index, &entry);
         ++index) {
        entries.push_back(entry);
    }
    // The loop ends on any failure; only this error tells the end of the list from a real one. It
    // is checked before closing the list, which could change the last error.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    Table().CloseInterfaceList(Table().context, list);
    return entries;
}

HANDLE TableFixture::Open(const std::string& path)
{
    HANDLE handle = Table().OpenDevice(Table().context, path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_OVERLAPPED);
    if (handle != INVALID_HANDLE_VALUE) {
        open_.push_back(handle);
    }
    return handle;
}

void TableFixture::Close(HANDLE handle)
{
    // Forgotten before closing, so TearDown does not close the handle a second time.
    std::erase(open_, handle);
    EXPECT_TRUE(Table().CloseDevice(Table().context, handle));
}

// With 40 bytes in and 104 out, the buffer has 104 bytes; if 48 are then reported, it is cut to
// 48. A request that fails at once reports 0 and leaves it empty.
Outcome TableFixture::Ioctl(HANDLE handle, DWORD code, const Bytes& input, DWORD output)
{
    Outcome outcome;
    outcome.buffer = input;
    outcome.buffer.resize(std::max<std::size_t>(input.size(), output));
    OVERLAPPED overlapped{};
    // Manual reset, because the zero-time wait below would otherwise consume the signal.
    overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD returned = 0;
    outcome.returned = Table().DeviceIoControl(
        Table().context, handle, code, outcome.buffer.data(), static_cast<DWORD>(input.size()),
        outcome.buffer.data(), output, &returned, &overlapped);
    outcome.error = outcome.returned ? 0 : ::GetLastError();
    outcome.eventSet = ::WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0;
    if (outcome.returned || outcome.error == ERROR_IO_PENDING) {
        // Waiting here keeps the OVERLAPPED, its event and the buffer alive until the request has
        // ended.
        outcome.finished =
            Table().GetOverlappedResult(Table().context, handle, &overlapped, &outcome.bytes, TRUE);
        outcome.finalError = outcome.finished ? 0 : ::GetLastError();
    }
    ::CloseHandle(overlapped.hEvent);
    outcome.buffer.resize(std::min<std::size_t>(outcome.buffer.size(), outcome.bytes));
    return outcome;
}

// The length is sent as given, even where it disagrees with the data: length 4 with no data gives
// four zero bytes after the header, length 0 with 3 bytes keeps all three.
Bytes ControlBuffer(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                    std::uint16_t index, const Bytes& data, std::uint16_t length)
{
    UsbTransferHeader header{};
    header.bmRequestType = type;
    header.bRequest = request;
    header.wValue = value;
    header.wIndex = index;
    header.wLength = length;
    header.TimeoutSeconds = 1;
    header.DataOffset = usbdrv::kHeaderSize;
    Bytes buffer(usbdrv::kHeaderSize + std::max<std::size_t>(length, data.size()));
    std::memcpy(buffer.data(), &header, sizeof header);
    std::copy(data.begin(), data.end(), buffer.begin() + usbdrv::kHeaderSize);
    return buffer;
}

// For a read, data is empty and length makes the room: 64 gives 64 zero bytes behind the header.
Bytes PipeBuffer(std::uint8_t endpoint, const Bytes& data, std::uint32_t length)
{
    UsbTransferHeader header{};
    header.EndpointAddress = endpoint;
    header.DataOffset = usbdrv::kHeaderSize;
    header.DataLength = length;
    Bytes buffer(usbdrv::kHeaderSize + std::max<std::size_t>(length, data.size()));
    std::memcpy(buffer.data(), &header, sizeof header);
    std::copy(data.begin(), data.end(), buffer.begin() + usbdrv::kHeaderSize);
    return buffer;
}

UsbTransferHeader HeaderOf(const Bytes& buffer)
{
    UsbTransferHeader header{};
    // Copies no more than the buffer holds; fields beyond a short reply stay zero.
    std::memcpy(&header, buffer.data(), std::min<std::size_t>(buffer.size(), sizeof header));
    return header;
}

Bytes DataOf(const Bytes& buffer)
{
    return buffer.size() > usbdrv::kHeaderSize
               ? Bytes(buffer.begin() + usbdrv::kHeaderSize, buffer.end())
               : Bytes();
}

} // namespace tabletest
