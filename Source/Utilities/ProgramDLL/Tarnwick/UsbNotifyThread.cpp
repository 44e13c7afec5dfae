// The USB notify thread: its window and message loop, the pod lists and the
// device-change handling.
#include "UsbNotifyThread.h"

#include "PodInterfaceGuids.h"
#include "PodLinkErrors.h"
#include "comserver/Module.h"
#include "deviceaccess/DeviceAccess.h"

using winsupport::CriticalSectionLock;
using winsupport::UniqueDeviceNotify;
using winsupport::UniqueWindow;

namespace {

constexpr const char* kWindowClass = "ZelmUsbNotifyWnd";
constexpr DWORD kStartTimeoutMs = 5000;
constexpr DWORD kMaxInterfaces = 256;

// Through the device-access table the simulation setting selects, as the
// USB device library enumerates. An entry whose details cannot be read is
// skipped; a list that keeps failing ends at the cap.
std::vector<UsbDeviceInterface> ListSystemInterfaces(const GUID& guid, bool presentOnly)
{
    std::vector<UsbDeviceInterface> interfaces;
    const deviceaccess::InterfaceList list(deviceaccess::SelectedTable(), guid, presentOnly);
    DeviceInterfaceEntry entry{};
    DWORD error = ERROR_SUCCESS;
    for (DWORD index = 0; list && index < kMaxInterfaces; ++index) {
        if (list.Get(index, entry, error)) {
            interfaces.push_back({entry.path, entry.instanceId});
        } else if (error == ERROR_NO_MORE_ITEMS) {
            break;
        }
    }
    return interfaces;
}

double PerformanceCounterSeconds()
{
    LARGE_INTEGER frequency{};
    LARGE_INTEGER counter{};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Serialises registering the window class with unregistering it, so that
// one thread's clean-up cannot pull the class from under another's window.
winsupport::CriticalSection& WindowClassLock()
{
    static winsupport::CriticalSection lock;
    return lock;
}

} // namespace

UsbNotifyEnvironment UsbNotifyEnvironment::System()
{
    return {ListSystemInterfaces, PerformanceCounterSeconds};
}

CUsbNotifyThread::CUsbNotifyThread(std::vector<std::string>* portList,
                                   UsbNotifyEnvironment environment)
    : portList_(portList), environment_(std::move(environment))
{
    lastChange_ = environment_.now();
}

CUsbNotifyThread::~CUsbNotifyThread() = default;

bool CUsbNotifyThread::Start()
{
    if (thread_) {
        return true;
    }
    ready_.reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!ready_) {
        return false;
    }
    // The thread keeps the server loaded while it runs: a module lock for
    // DllCanUnloadNow and a library reference that it drops as it exits.
    HMODULE library = nullptr;
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                              reinterpret_cast<LPCSTR>(&CUsbNotifyThread::ThreadMain), &library)) {
        return false;
    }
    library_ = library;
    running_ = shared_from_this();
    comserver::Module::Lock();
    thread_.reset(::CreateThread(nullptr, 0, &CUsbNotifyThread::ThreadMain, this, 0, &threadId_));
    if (!thread_) {
        comserver::Module::Unlock();
        running_.reset();
        ::FreeLibrary(library);
        return false;
    }
    const HANDLE waits[] = {ready_.get(), thread_.get()};
    ::WaitForMultipleObjects(2, waits, FALSE, kStartTimeoutMs);
    return true;
}

bool CUsbNotifyThread::Stop(DWORD timeoutMs)
{
    if (!thread_) {
        return true;
    }
    ::PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
    if (::WaitForSingleObject(thread_.get(), timeoutMs) != WAIT_OBJECT_0) {
        return false;
    }
    thread_.reset();
    return true;
}

DWORD WINAPI CUsbNotifyThread::ThreadMain(void* parameter)
{
    HMODULE library = nullptr;
    {
        const std::shared_ptr<CUsbNotifyThread> self =
            std::move(static_cast<CUsbNotifyThread*>(parameter)->running_);
        library = self->library_;
        self->Run();
    }
    comserver::Module::Unlock();
    ::FreeLibraryAndExitThread(library, 0);
    return 0;
}

void CUsbNotifyThread::Run()
{
    UniqueWindow window;
    std::vector<UniqueDeviceNotify> interfaceNotifications;
    try {
        window = CreateNotifyWindow();
        if (window) {
            interfaceNotifications = RegisterInterfaceNotifications(window.get());
        }
        CriticalSectionLock hold(lock_);
        window_ = window.get();
        if (portList_) {
            std::vector<std::string> scratch;
            Refresh(scratch);
        }
    } catch (...) {
        // A thread without its lists still answers its callers.
    }
    MSG message;
    ::PeekMessageA(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE); // makes the queue
    ::SetEvent(ready_.get());

    while (::GetMessageA(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageA(&message);
    }

    interfaceNotifications.clear();
    UnregisterHandle();
    {
        CriticalSectionLock hold(lock_);
        window_ = nullptr;
    }
    CriticalSectionLock hold(WindowClassLock());
    window.reset();
    ::UnregisterClassA(kWindowClass, comserver::Module::Instance()); // fails while others remain
}

UniqueWindow CUsbNotifyThread::CreateNotifyWindow()
{
    CriticalSectionLock hold(WindowClassLock());
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = &CUsbNotifyThread::WindowProc;
    windowClass.hInstance = comserver::Module::Instance();
    windowClass.lpszClassName = kWindowClass;
    ::RegisterClassA(&windowClass); // already registered by another thread is fine
    // A message-only window: never shown, needs no desktop, and still gets
    // the device notices it registers for.
    return UniqueWindow(::CreateWindowExA(0, kWindowClass, kWindowName, 0, 0, 0, 0, 0, HWND_MESSAGE,
                                          nullptr, comserver::Module::Instance(), this));
}

std::vector<UniqueDeviceNotify> CUsbNotifyThread::RegisterInterfaceNotifications(HWND window)
{
    std::vector<UniqueDeviceNotify> notifications;
    for (const GUID& guid : kPodInterfaceGuids) {
        DEV_BROADCAST_DEVICEINTERFACE_A filter{};
        filter.dbcc_size = sizeof(filter);
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = guid;
        UniqueDeviceNotify notification(
            ::RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE));
        if (notification) {
            notifications.push_back(std::move(notification));
        }
    }
    return notifications;
}

LRESULT CALLBACK CUsbNotifyThread::WindowProc(HWND window, UINT message, WPARAM wParam,
                                              LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
        ::SetWindowLongPtrA(window, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == WM_DEVICECHANGE) {
        auto* self =
            reinterpret_cast<CUsbNotifyThread*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
        if (self) {
            try {
                for (const GUID& guid : kPodInterfaceGuids) {
                    self->OnDeviceChange(guid, wParam,
                                         reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam));
                }
            } catch (...) {
                // A notice that cannot be handled is dropped; the next list rebuilds.
            }
        }
        return 0;
    }
    return ::DefWindowProcA(window, message, wParam, lParam);
}

HWND CUsbNotifyThread::Window()
{
    CriticalSectionLock hold(lock_);
    return window_;
}

HRESULT CUsbNotifyThread::GetDeviceNames(const GUID& guid, std::vector<std::string>& names)
{
    CriticalSectionLock hold(lock_);
    if (bootCount_ > 0) {
        if (environment_.now() - lastChange_ > kBootWindowSeconds) {
            bootCount_ = 0;
        } else {
            return ICE_E_DEVICEBOOTING;
        }
    }
    for (const UsbDeviceInterface& device : environment_.listInterfaces(guid, true)) {
        const UsbPodInstance pod = ClassifyUsbInstanceId(device.instanceId);
        if (pod.state == UsbPodState::OlderPod || pod.state == UsbPodState::VornPod) {
            names.push_back(UsbPortName(pod));
            if (portList_) {
                portList_->push_back(UsbPortName(pod));
            }
        }
    }
    return S_OK;
}

HRESULT CUsbNotifyThread::Refresh(std::vector<std::string>& names)
{
    CriticalSectionLock hold(lock_);
    names.clear();
    if (portList_) {
        portList_->clear();
    }
    HRESULT result = S_OK;
    for (const GUID& guid : kPodInterfaceGuids) {
        const HRESULT hr = GetDeviceNames(guid, names);
        if (FAILED(hr)) {
            result = hr;
        }
    }
    return result;
}

void CUsbNotifyThread::RegisterHandle(HANDLE device)
{
    CriticalSectionLock hold(lock_);
    handleNotification_.reset();
    DEV_BROADCAST_HANDLE filter{};
    filter.dbch_size = sizeof(filter);
    filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    filter.dbch_handle = device;
    if (window_) {
        handleNotification_.reset(
            ::RegisterDeviceNotificationA(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE));
    }
    device_ = device;
}

void CUsbNotifyThread::UnregisterHandle()
{
    CriticalSectionLock hold(lock_);
    handleNotification_.reset();
    device_ = nullptr;
}

void CUsbNotifyThread::SetRegisteredTransport(CUsbNotifyClient* transport)
{
    CriticalSectionLock hold(lock_);
    registeredTransport_ = transport;
}

bool CUsbNotifyThread::FindPod(const GUID& guid, const char* path, UsbPodInstance& pod)
{
    const std::string wanted = ToUpperAscii(path);
    for (const UsbDeviceInterface& device : environment_.listInterfaces(guid, false)) {
        if (ToUpperAscii(device.path) == wanted) {
            pod = ClassifyUsbInstanceId(device.instanceId);
            return true;
        }
    }
    return false;
}

void CUsbNotifyThread::OnDeviceChange(const GUID& guid, WPARAM event, const DEV_BROADCAST_HDR* data)
{
    if (!data || (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE)) {
        return;
    }
    std::vector<std::string> scratch;
    UsbPodInstance pod;
    if (data->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        const auto* notice = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(data);
        if (!FindPod(guid, notice->dbcc_name, pod)) {
            if (event == DBT_DEVICEARRIVAL) {
                return;
            }
            pod.state = UsbPodState::Other;
        }
    }

    CriticalSectionLock hold(lock_);
    if (event == DBT_DEVICEARRIVAL) {
        if (data->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
            return;
        }
        switch (pod.state) {
        case UsbPodState::Booting:
            ++bootCount_;
            break;
        case UsbPodState::OlderPod:
            if (bootCount_ > 0) {
                --bootCount_;
            }
            Refresh(scratch);
            break;
        case UsbPodState::VornPod:
            Refresh(scratch);
            break;
        default:
            break;
        }
    } else if (data->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        if (pod.state == UsbPodState::OlderPod || pod.state == UsbPodState::VornPod) {
            if (registeredTransport_) {
                registeredTransport_->OnDeviceRemoved(UsbPortName(pod));
            }
            Refresh(scratch);
        }
    } else if (data->dbch_devicetype == DBT_DEVTYP_HANDLE) {
        const auto* notice = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(data);
        if (registeredTransport_ && device_ && notice->dbch_handle == device_) {
            registeredTransport_->Close();
            UnregisterHandle();
        }
    }
    lastChange_ = environment_.now();
}
