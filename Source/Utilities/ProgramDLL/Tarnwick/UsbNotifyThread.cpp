// The USB notify thread: its window and message loop, the pod lists and the
// device-change handling.
#include "UsbNotifyThread.h"

#include <algorithm>
#include <cstring>

#include "PodInterfaceGuids.h"
#include "PodLinkErrors.h"
#include "UsbClientNotifications.h"
#include "comserver/Module.h"
#include "deviceaccess/DeviceAccess.h"
#include "winsupport/Registry.h"

using winsupport::CriticalSectionLock;
using winsupport::UniqueWindow;

namespace {

constexpr const char* kWindowClass = "ZelmUsbNotifyWnd";
constexpr DWORD kStartTimeoutMs = 5000;
constexpr DWORD kMaxInterfaces = 256;
// Asks the thread to follow the table the setting selects now.
constexpr UINT kFollowSettingMessage = WM_APP + 1;
// While the setting's parent key is missing, the thread looks for it this often.
constexpr DWORD kLookForSettingEveryMs = 1000;
// A client window that does not take an arrival within this time is skipped.
constexpr DWORD kAnnounceTimeoutMs = 10000;

// Through a device-access table, as the USB device library enumerates, so
// that an interface's index is the one its Open counts. An entry whose
// details cannot be read is skipped; a list that keeps failing ends at the
// cap.
std::vector<UsbDeviceInterface> ListInterfaces(const DeviceAccessTable& table, const GUID& guid,
                                               bool presentOnly)
{
    std::vector<UsbDeviceInterface> interfaces;
    const deviceaccess::InterfaceList list(table, guid, presentOnly);
    DeviceInterfaceEntry entry{};
    DWORD error = ERROR_SUCCESS;
    for (DWORD index = 0; list && index < kMaxInterfaces; ++index) {
        if (list.Get(index, entry, error)) {
            interfaces.push_back({entry.path, entry.instanceId, index});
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
    return OverTable(nullptr);
}

UsbNotifyEnvironment UsbNotifyEnvironment::OverTable(const DeviceAccessTable* table)
{
    const auto chosen = [table]() -> const DeviceAccessTable& {
        return table ? *table : deviceaccess::SelectedTable();
    };
    return {[chosen](const GUID& guid, bool presentOnly) {
                return ListInterfaces(chosen(), guid, presentOnly);
            },
            PerformanceCounterSeconds, chosen, table == nullptr};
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
    ready_.Reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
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
    thread_.Reset(::CreateThread(nullptr, 0, &CUsbNotifyThread::ThreadMain, this, 0, &threadId_));
    if (!thread_) {
        comserver::Module::Unlock();
        running_.reset();
        ::FreeLibrary(library);
        return false;
    }
    const HANDLE waits[] = {ready_.Get(), thread_.Get()};
    ::WaitForMultipleObjects(2, waits, FALSE, kStartTimeoutMs);
    return true;
}

bool CUsbNotifyThread::Stop(DWORD timeoutMs)
{
    if (!thread_) {
        return true;
    }
    ::PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
    if (::WaitForSingleObject(thread_.Get(), timeoutMs) != WAIT_OBJECT_0) {
        return false;
    }
    thread_.Reset();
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
    bool watching = false;
    try {
        window = CreateNotifyWindow();
        if (environment_.followsSetting) {
            settingChanged_.Reset(::CreateEventA(nullptr, FALSE, FALSE, nullptr));
            watching = WatchSetting(); // armed before the first look
        }
        CriticalSectionLock hold(lock_);
        window_ = window.Get();
        if (window_) {
            RegisterInterfaceNotifications();
        }
        if (portList_) {
            std::vector<std::string> scratch;
            Refresh(scratch);
        }
    } catch (...) {
        // A thread without its lists still answers its callers.
    }
    MSG message;
    ::PeekMessageA(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE); // makes the queue
    ::SetEvent(ready_.Get());

    // Messages, and changes of the simulation setting: a table chosen while
    // the thread runs is followed at once, not only at the next pod list.
    for (bool quit = false; !quit;) {
        const HANDLE changed = settingChanged_.Get();
        const DWORD count = changed ? 1 : 0;
        const DWORD timeout = !changed || watching ? INFINITE : kLookForSettingEveryMs;
        const DWORD woken = ::MsgWaitForMultipleObjectsEx(count, &changed, timeout, QS_ALLINPUT,
                                                          MWMO_INPUTAVAILABLE);
        if (woken == WAIT_OBJECT_0 + count) {
            while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                if (message.message == WM_QUIT) {
                    quit = true;
                    break;
                }
                ::TranslateMessage(&message);
                ::DispatchMessageA(&message);
            }
        } else if (changed && (woken == WAIT_OBJECT_0 || woken == WAIT_TIMEOUT)) {
            watching = WatchSetting();
            try {
                FollowSetting();
            } catch (...) {
                // Tried again at the next change or pod list.
            }
        } else if (woken == WAIT_FAILED) {
            ::Sleep(10);
        }
    }

    {
        // Every registration goes with the window; links still open keep
        // their watch, without a notice.
        CriticalSectionLock hold(lock_);
        for (deviceaccess::Notification& notice : interfaceNotifications_) {
            UnregisterQuietly(notice);
        }
        interfaceNotifications_.clear();
        noticeTables_.clear();
        settingKey_.Reset(); // the setting's watch goes with the thread
        settingChanged_.Reset();
        for (const auto& watch : watches_) {
            UnregisterQuietly(watch->notice);
        }
        window_ = nullptr;
    }
    CriticalSectionLock hold(WindowClassLock());
    window.Reset();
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

bool CUsbNotifyThread::RegisterInterfaceNotifications()
{
    const DeviceAccessTable& table =
        environment_.table ? environment_.table() : deviceaccess::Win32Table();
    if (std::find(noticeTables_.begin(), noticeTables_.end(), &table) != noticeTables_.end()) {
        return false;
    }
    noticeTables_.push_back(&table);
    // Both GUIDs, each with its own registration, kept until the thread ends.
    for (const GUID& guid : kPodInterfaceGuids) {
        deviceaccess::Notification notice =
            deviceaccess::RegisterInterfaceNotification(table, window_, guid);
        if (notice) {
            interfaceNotifications_.push_back(std::move(notice));
        }
    }
    return true;
}

bool CUsbNotifyThread::WatchSetting()
{
    if (!settingChanged_) {
        return false;
    }
    // The parent key, subtree included: the setting's own key may be deleted
    // and made again. The key stays open while the watch is armed.
    std::string parent = deviceaccess::kSimulationKey;
    parent.erase(parent.rfind('\\'));
    settingKey_ = winsupport::OpenRegKey(HKEY_CURRENT_USER, parent, KEY_NOTIFY);
    return settingKey_ &&
           ::RegNotifyChangeKeyValue(settingKey_.Get(), TRUE,
                                     REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                     settingChanged_.Get(), TRUE) == ERROR_SUCCESS;
}

void CUsbNotifyThread::FollowSetting()
{
    std::vector<std::pair<const DeviceAccessTable*, std::vector<HWND>>> announce;
    {
        CriticalSectionLock hold(lock_);
        if (!window_ || !environment_.followsSetting) {
            return;
        }
        const bool newTable = RegisterInterfaceNotifications();
        for (const DeviceAccessTable* table : noticeTables_) {
            std::vector<HWND> followed = FollowClientDeviceNotifications(*table);
            if (!followed.empty()) {
                announce.emplace_back(table, std::move(followed));
            }
        }
        if (newTable && portList_) {
            std::vector<std::string> scratch;
            Refresh(scratch);
        }
    }
    // Outside the lock: a window that hears of a pod asks for the port list.
    for (const auto& [table, windows] : announce) {
        AnnouncePresentPods(*table, windows);
    }
}

// The pods a table had before a window was registered through it arrived
// unheard by the window: they arrive now, as the system tells of a device.
void CUsbNotifyThread::AnnouncePresentPods(const DeviceAccessTable& table,
                                           const std::vector<HWND>& windows)
{
    for (const GUID& guid : kPodInterfaceGuids) {
        for (const UsbDeviceInterface& device : ListInterfaces(table, guid, true)) {
            std::vector<char> bytes(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + device.path.size());
            auto* broadcast = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(bytes.data());
            broadcast->dbcc_size = static_cast<DWORD>(bytes.size());
            broadcast->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            broadcast->dbcc_classguid = guid;
            std::memcpy(broadcast->dbcc_name, device.path.c_str(), device.path.size() + 1);
            for (const HWND window : windows) {
                DWORD_PTR answer = 0;
                ::SendMessageTimeoutA(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                                      reinterpret_cast<LPARAM>(broadcast), SMTO_NORMAL,
                                      kAnnounceTimeoutMs, &answer);
            }
        }
    }
}

bool CUsbNotifyThread::SimulationUnavailable() const
{
    return environment_.followsSetting && deviceaccess::SimulationUnavailable();
}

void CUsbNotifyThread::UnregisterQuietly(deviceaccess::Notification& notice) noexcept
{
    DWORD error = ERROR_SUCCESS;
    if (!notice.Unregister(error)) {
        ::OutputDebugStringA("USB notify thread: a device notice could not be unregistered\n");
    }
}

LRESULT CALLBACK CUsbNotifyThread::WindowProc(HWND window, UINT message, WPARAM wParam,
                                              LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
        ::SetWindowLongPtrA(window, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == kFollowSettingMessage) {
        auto* self =
            reinterpret_cast<CUsbNotifyThread*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
        if (self) {
            try {
                self->FollowSetting();
            } catch (...) {
                // Tried again at the next change or pod list.
            }
        }
        return 0;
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

HRESULT CUsbNotifyThread::ListPods(const GUID& guid, std::vector<UsbPodPort>& pods)
{
    CriticalSectionLock hold(lock_);
    if (window_ && RegisterInterfaceNotifications() && environment_.followsSetting) {
        // The client windows follow on the thread, which may send them notices.
        ::PostMessageA(window_, kFollowSettingMessage, 0, 0);
    }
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
            pods.push_back({UsbPortName(pod), device.index});
        }
    }
    return S_OK;
}

HRESULT CUsbNotifyThread::GetDeviceNames(const GUID& guid, std::vector<std::string>& names)
{
    CriticalSectionLock hold(lock_);
    std::vector<UsbPodPort> pods;
    const HRESULT hr = ListPods(guid, pods);
    for (const UsbPodPort& pod : pods) {
        names.push_back(pod.name);
        if (portList_) {
            portList_->push_back(pod.name);
        }
    }
    return hr;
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

void CUsbNotifyThread::Watch(CUsbNotifyClient& client, const DeviceAccessTable& table,
                             HANDLE device)
{
    auto watch = std::make_shared<LinkWatch>();
    watch->client = &client;
    watch->device = device;
    CriticalSectionLock hold(lock_);
    if (window_) {
        watch->notice = deviceaccess::RegisterHandleNotification(table, window_, device);
    }
    watches_.push_back(std::move(watch));
}

void CUsbNotifyThread::Unwatch(CUsbNotifyClient& client, bool waitForCalls)
{
    std::shared_ptr<LinkWatch> removed;
    {
        CriticalSectionLock hold(lock_);
        const auto found = std::find_if(watches_.begin(), watches_.end(), [&](const auto& watch) {
            return watch->client == &client;
        });
        if (found == watches_.end()) {
            return;
        }
        removed = *found;
        watches_.erase(found);
        UnregisterQuietly(removed->notice);
    }
    if (!waitForCalls || ::GetCurrentThreadId() == threadId_) {
        return;
    }
    std::unique_lock hold(callsLock_);
    callsEnded_.wait(hold, [&] { return removed->calls == 0; });
}

std::size_t CUsbNotifyThread::WatchCount()
{
    CriticalSectionLock hold(lock_);
    return watches_.size();
}

CUsbNotifyThread::WatchList CUsbNotifyThread::BeginCalls(HANDLE device)
{
    WatchList called;
    CriticalSectionLock hold(lock_);
    std::lock_guard counting(callsLock_);
    for (const auto& watch : watches_) {
        if (!device || watch->device == device) {
            ++watch->calls;
            called.push_back(watch);
        }
    }
    return called;
}

void CUsbNotifyThread::EndCalls(const WatchList& watches)
{
    {
        std::lock_guard counting(callsLock_);
        for (const auto& watch : watches) {
            --watch->calls;
        }
    }
    callsEnded_.notify_all();
}

// Outside the lock: a link closing itself unwatches, which takes it.
void CUsbNotifyThread::TellRemoved(const std::string& portName)
{
    const WatchList watches = BeginCalls(nullptr);
    for (const auto& watch : watches) {
        try {
            watch->client->OnDeviceRemoved(portName);
        } catch (...) {
            // The link is told again by its handle's notice.
        }
    }
    EndCalls(watches);
}

void CUsbNotifyThread::CloseRemovedHandle(HANDLE device)
{
    if (!device) {
        return;
    }
    const WatchList watches = BeginCalls(device);
    for (const auto& watch : watches) {
        try {
            watch->client->Close();
        } catch (...) {
            // Nothing more can be done for a handle that is gone.
        }
    }
    {
        // The handle is gone: its notice and its name with it.
        CriticalSectionLock hold(lock_);
        for (const auto& watch : watches) {
            UnregisterQuietly(watch->notice);
            watch->device = nullptr;
        }
    }
    EndCalls(watches);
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
    const bool removal = event == DBT_DEVICEREMOVECOMPLETE;
    if (data->dbch_devicetype == DBT_DEVTYP_HANDLE) {
        if (!removal) {
            return;
        }
        CloseRemovedHandle(reinterpret_cast<const DEV_BROADCAST_HANDLE*>(data)->dbch_handle);
    } else if (data->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        const auto* notice = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(data);
        UsbPodInstance pod;
        if (!FindPod(guid, notice->dbcc_name, pod)) {
            if (!removal) {
                return;
            }
            pod.state = UsbPodState::Other;
        }
        const bool runsFirmware =
            pod.state == UsbPodState::OlderPod || pod.state == UsbPodState::VornPod;
        if (removal && runsFirmware) {
            TellRemoved(UsbPortName(pod));
        }
        std::vector<std::string> scratch;
        CriticalSectionLock hold(lock_);
        if (!removal && pod.state == UsbPodState::Booting) {
            ++bootCount_;
        } else if (!removal && pod.state == UsbPodState::OlderPod && bootCount_ > 0) {
            --bootCount_;
        }
        if (runsFirmware) {
            Refresh(scratch);
        }
    } else if (!removal) {
        return;
    }
    CriticalSectionLock hold(lock_);
    lastChange_ = environment_.now();
}
