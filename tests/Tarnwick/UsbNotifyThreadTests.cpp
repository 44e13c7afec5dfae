// The USB notify thread over a fake device list and clock: pod lists, the
// boot window, device-change messages sent to its window, removal notices,
// and stopping without killing.
#include <windows.h>

#include <dbt.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IceHighWay.h"
#include "PodInterfaceGuids.h"
#include "PodLinkErrors.h"
#include "PodLinkProcessState.h"
#include "TarnwickTestSupport.h"
#include "UsbNotifyThread.h"
#include "comserver/Module.h"
#include "comserver/Server.h"
#include "deviceaccess/DeviceAccess.h"
#include "winsupport/ComPtr.h"
#include "winsupport/Variant.h"

namespace {

using Names = std::vector<std::string>;

const std::string kOlderPodPath = "\\\\?\\usb#vid_a7c3&pid_f105#ab12#{older}";
// Listed under the same GUID as the older pod, so only product id F104 in its instance id marks it
// as booting.
const std::string kBootingPodPath = "\\\\?\\usb#vid_a7c3&pid_f104#5&77&0&2#{older}";
const std::string kVornPodPath = "\\\\?\\usb#vid_a7c3&pid_f107#vn9#{vorn}";

// Device interfaces per pod GUID, and a clock the test moves by hand.
class FakeDevices {
public:
    // The callbacks capture this object, so it must outlive every thread that was given the
    // environment.
    UsbNotifyEnvironment Environment()
    {
        return {[this](const GUID& guid, bool presentOnly) { return List(guid, presentOnly); },
                [this] { return Now(); },
                {}};
    }

    void Add(const GUID& guid, const std::string& path, const std::string& instanceId,
             bool present = true)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        devices_.push_back({guid, {path, instanceId}, present});
    }
    void SetPresent(const std::string& path, bool present)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (Device& device : devices_) {
            if (device.entry.path == path) {
                device.present = present;
            }
        }
    }
    void Advance(double seconds)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        now_ += seconds;
    }

private:
    struct Device {
        GUID guid;
        UsbDeviceInterface entry;
        bool present;
    };

    // With presentOnly false, absent devices are returned too. The removal tests depend on that:
    // their pods are already absent when the notice arrives, and their port names are still found.
    std::vector<UsbDeviceInterface> List(const GUID& guid, bool presentOnly)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<UsbDeviceInterface> result;
        for (const Device& device : devices_) {
            if (device.guid == guid && (device.present || !presentOnly)) {
                result.push_back(device.entry);
                // The index is the position within this result, not within devices_, so it starts
                // at 0 for each GUID and filter.
                result.back().index = static_cast<std::uint32_t>(result.size() - 1);
            }
        }
        return result;
    }
    double Now()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return now_;
    }

    // Guards the devices and the clock, which the test changes on its own thread while the notify
    // thread may be reading them.
    std::mutex mutex_;
    std::vector<Device> devices_;
    double now_ = 1000.0;
};

// Keeps its records without a lock. That works because the tests read them only after SendMessage
// has returned, when the handler on the window's thread is done.
class RecordingTransport : public CUsbNotifyClient {
public:
    void OnDeviceRemoved(const std::string& portName) override { removed.push_back(portName); }
    void Close() override { ++closes; }

    Names removed;
    int closes = 0;
};

LRESULT SendInterfaceNotice(HWND window, WPARAM event, const std::string& path)
{
    // DWORD elements give the structure its alignment, and the extra one makes up for the rounding
    // down. The structure already has room for one character of the name, which covers the
    // terminator. For the 13 characters of \\?\not-a-pod and a structure of 32 bytes this gives 45
    // / 4 + 1 = 12 elements, or 48 bytes.
    std::vector<DWORD> buffer(
        (sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + path.size()) / sizeof(DWORD) + 1);
    auto* notice = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(buffer.data());
    notice->dbcc_size = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
    notice->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    std::memcpy(notice->dbcc_name, path.c_str(), path.size() + 1);
    // SendMessage returns only after the window procedure has handled the message, even on another
    // thread. The buffer therefore lives long enough, and a test can check the results straight
    // away.
    return ::SendMessageA(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(notice));
}

// Tells the window that the device behind an open handle is gone. This notice carries a handle
// instead of a path, so it concerns one link and not a port name.
LRESULT SendHandleRemoval(HWND window, HANDLE device)
{
    DEV_BROADCAST_HANDLE notice{};
    notice.dbch_size = sizeof(notice);
    notice.dbch_devicetype = DBT_DEVTYP_HANDLE;
    notice.dbch_handle = device;
    return ::SendMessageA(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE,
                          reinterpret_cast<LPARAM>(&notice));
}

class UsbNotifyThreadTest : public ::testing::Test {
protected:
    // All pods are known but absent at first; a test switches on those it needs.
    void SetUp() override
    {
        devices.Add(kOlderPodInterfaceGuid, kOlderPodPath, "USB\\VID_A7C3&PID_F105\\ab12", false);
        devices.Add(kOlderPodInterfaceGuid, kBootingPodPath, "USB\\VID_A7C3&PID_F104\\5&77&0&2",
                    false);
        devices.Add(kVornPodInterfaceGuid, kVornPodPath, "USB\\VID_A7C3&PID_F107\\vn9", false);
    }

    // A failed ASSERT leaves only this helper, not the test that called it.
    void StartThread()
    {
        thread = std::make_shared<CUsbNotifyThread>(&portList, devices.Environment());
        ASSERT_TRUE(thread->Start());
        window = thread->Window();
        ASSERT_NE(window, nullptr);
    }

    void TearDown() override
    {
        // Tests that never start the thread, or stop it themselves, reset the pointer first so
        // that Stop is not called here.
        if (thread) {
            EXPECT_TRUE(thread->Stop(2000));
        }
    }

    HRESULT ListOlderPods(Names& names)
    {
        return thread->GetDeviceNames(kOlderPodInterfaceGuid, names);
    }

    // Declared before thread, so it is destroyed later; the environment held by the thread object
    // points back into it.
    FakeDevices devices;
    Names portList;
    std::shared_ptr<CUsbNotifyThread> thread;
    HWND window = nullptr;
};

TEST_F(UsbNotifyThreadTest, ListsThePresentPodsOfOneGuidRunningTheirFirmware)
{
    devices.SetPresent(kOlderPodPath, true);
    devices.SetPresent(kBootingPodPath, true);
    // Present and under the right GUID, but with a foreign vendor id, so it must be left out of
    // the list.
    devices.Add(kOlderPodInterfaceGuid, "\\\\?\\raw", "USB\\VID_04B4&PID_8613\\F105");
    thread = std::make_shared<CUsbNotifyThread>(&portList, devices.Environment());

    Names names = {"kept"};
    portList = {"LPT1"};
    // The booting pod is present but merely missing from the list. The call is not refused,
    // because no arrival notice has told the thread about a boot.
    EXPECT_EQ(ListOlderPods(names), S_OK);
    // Listing appends to both lists and keeps what the caller had in them, unlike Refresh, which
    // replaces their contents.
    EXPECT_EQ(names, (Names{"kept", "USB/AB12"}));
    EXPECT_EQ(portList, (Names{"LPT1", "USB/AB12"}));
    thread.reset();
}

TEST_F(UsbNotifyThreadTest, RefreshReplacesBothListsWithThePodsOfBothGuids)
{
    devices.SetPresent(kOlderPodPath, true);
    devices.SetPresent(kVornPodPath, true);
    thread = std::make_shared<CUsbNotifyThread>(&portList, devices.Environment());

    Names names = {"stale"};
    portList = {"LPT1", "USB/GONE"};
    EXPECT_EQ(thread->Refresh(names), S_OK);
    EXPECT_EQ(names, (Names{"USB/AB12", "USB/VN9"}));
    EXPECT_EQ(portList, names);
    thread.reset();
}

TEST_F(UsbNotifyThreadTest, StartsItsHiddenWindowAndRemovesItWhenStopped)
{
    // Compared with a starting count instead of zero, since other objects in the process may hold
    // module locks as well.
    const long locksBefore = comserver::Module::LockCount();
    StartThread();
    char title[64] = {};
    ::GetWindowTextA(window, title, sizeof(title));
    EXPECT_STREQ(title, "ZELM USB Notify Thread Wnd");
    EXPECT_FALSE(::IsWindowVisible(window));
    EXPECT_GT(comserver::Module::LockCount(), locksBefore);

    EXPECT_TRUE(thread->Stop(2000));
    EXPECT_FALSE(::IsWindow(window));
    EXPECT_EQ(comserver::Module::LockCount(), locksBefore);
    thread.reset();
}

TEST_F(UsbNotifyThreadTest, BootingPodRefusesPodListsUntilTenSecondsAfterTheLastChange)
{
    StartThread();
    devices.SetPresent(kOlderPodPath, true);
    devices.SetPresent(kBootingPodPath, true);
    // The boot window opens with this notice, not with the pod merely being present. The older pod
    // is ready all the while, yet its listing is refused too.
    SendInterfaceNotice(window, DBT_DEVICEARRIVAL, kBootingPodPath);

    Names names = {"kept"};
    EXPECT_EQ(ListOlderPods(names), ICE_E_DEVICEBOOTING);
    // A refused call must not touch the caller's list.
    EXPECT_EQ(names, Names{"kept"});

    // Any removal moves the last change on.
    devices.Advance(9.0);
    // With the arrival at 1000 s, this removal at 1009 s restarts the ten seconds even though the
    // path belongs to no known device. The list is still refused at 1018.5 s, 18.5 s after the
    // arrival, and at 1019 s, exactly ten after the removal; at 1019.1 s it is given.
    SendInterfaceNotice(window, DBT_DEVICEREMOVECOMPLETE, "\\\\?\\not-a-pod");
    devices.Advance(9.5);
    EXPECT_EQ(ListOlderPods(names), ICE_E_DEVICEBOOTING);
    devices.Advance(0.5);
    EXPECT_EQ(ListOlderPods(names), ICE_E_DEVICEBOOTING) << "exactly 10 s is still booting";

    devices.Advance(0.1);
    EXPECT_EQ(ListOlderPods(names), S_OK);
    EXPECT_EQ(names, (Names{"kept", "USB/AB12"}));
    // The booting pod is still present, but once the window has run out it no longer blocks the
    // calls that follow.
    EXPECT_EQ(ListOlderPods(names), S_OK) << "the boot count was dropped";
}

TEST_F(UsbNotifyThreadTest, PodArrivingWithItsFirmwareEndsTheBootAndIsListedAtOnce)
{
    StartThread();
    devices.SetPresent(kBootingPodPath, true);
    SendInterfaceNotice(window, DBT_DEVICEARRIVAL, kBootingPodPath);
    // The pod comes back under another product id once its firmware runs. No removal notice is
    // sent and the clock stands still, so only the arrival of the older pod can end the boot.
    devices.SetPresent(kBootingPodPath, false);
    devices.SetPresent(kOlderPodPath, true);
    SendInterfaceNotice(window, DBT_DEVICEARRIVAL, kOlderPodPath);

    EXPECT_EQ(portList, Names{"USB/AB12"}) << "the arrival refreshed the port list";
    Names names;
    EXPECT_EQ(ListOlderPods(names), S_OK);
    EXPECT_EQ(names, Names{"USB/AB12"});
}

TEST_F(UsbNotifyThreadTest, ArrivalOfAnUnknownInterfaceChangesNothing)
{
    StartThread();
    portList = {"LPT1"};
    // The path contains the booting product id but is in no device list. It must not start a boot
    // window, so the listing below succeeds.
    SendInterfaceNotice(window, DBT_DEVICEARRIVAL, "\\\\?\\usb#vid_a7c3&pid_f104#unknown");
    Names names;
    EXPECT_EQ(ListOlderPods(names), S_OK);
    EXPECT_EQ(portList, Names{"LPT1"});
}

TEST_F(UsbNotifyThreadTest, RemovalOfAPodTellsEveryWatchedLinkItsPortName)
{
    StartThread();
    RecordingTransport first;
    RecordingTransport second;
    // The handle values are arbitrary and only have to differ, since these removals are matched by
    // path and reported by port name.
    thread->Watch(first, deviceaccess::Win32Table(), reinterpret_cast<HANDLE>(0x1234));
    thread->Watch(second, deviceaccess::Win32Table(), reinterpret_cast<HANDLE>(0x5678));

    SendInterfaceNotice(window, DBT_DEVICEREMOVECOMPLETE, kVornPodPath);
    // A pod that is still booting has no link to warn, so its removal adds nothing to either
    // record.
    SendInterfaceNotice(window, DBT_DEVICEREMOVECOMPLETE, kBootingPodPath);
    EXPECT_EQ(first.removed, Names{"USB/VN9"});
    EXPECT_EQ(second.removed, Names{"USB/VN9"});
    EXPECT_EQ(first.closes + second.closes, 0);

    thread->Unwatch(first, true);
    SendInterfaceNotice(window, DBT_DEVICEREMOVECOMPLETE, kOlderPodPath);
    EXPECT_EQ(first.removed, Names{"USB/VN9"}) << "no longer watched";
    EXPECT_EQ(second.removed, (Names{"USB/VN9", "USB/AB12"}));
    EXPECT_EQ(thread->WatchCount(), 1u);
}

TEST_F(UsbNotifyThreadTest, RemovalOfAWatchedDeviceHandleClosesThatLinkOnce)
{
    StartThread();
    RecordingTransport transport;
    RecordingTransport other;
    const HANDLE device = reinterpret_cast<HANDLE>(0x1234);
    thread->Watch(transport, deviceaccess::Win32Table(), device);
    thread->Watch(other, deviceaccess::Win32Table(), reinterpret_cast<HANDLE>(0x5678));

    // A handle nobody watches must close no link.
    SendHandleRemoval(window, reinterpret_cast<HANDLE>(0x9ABC));
    EXPECT_EQ(transport.closes, 0);
    SendHandleRemoval(window, device);
    EXPECT_EQ(transport.closes, 1);
    EXPECT_EQ(other.closes, 0);
    // Windows may reuse a handle value, so a repeated notice for a handle already dealt with must
    // not close the link again.
    SendHandleRemoval(window, device);
    EXPECT_EQ(transport.closes, 1) << "the handle was forgotten with the close";
}

TEST_F(UsbNotifyThreadTest, ThreadThatDoesNotEndInTimeIsLeftRunningAndKeepsTheModuleLocked)
{
    const long locksBefore = comserver::Module::LockCount();
    StartThread();
    devices.SetPresent(kVornPodPath, true);
    std::thread sender;
    {
        // The thread blocks on its lock inside the arrival handler.
        winsupport::CriticalSectionLock hold(thread->Lock());
        // The sender needs a thread of its own. SendMessage waits for the handler and the handler
        // waits for the lock held here, so sending from this thread would deadlock.
        sender =
            std::thread([this] { SendInterfaceNotice(window, DBT_DEVICEARRIVAL, kVornPodPath); });
        ::Sleep(50);
        // The handler is stuck, so Stop gives up after 50 ms and reports failure. The module must
        // stay locked meanwhile, because unloading it would take the code away from under the
        // running thread.
        EXPECT_FALSE(thread->Stop(50));
        EXPECT_GT(comserver::Module::LockCount(), locksBefore);
        EXPECT_EQ(comserver::CanUnloadNow(), S_FALSE);
        // Also makes TearDown skip its Stop. The lock held in this scope is part of the object, so
        // the object has to survive until the scope ends.
        thread.reset(); // the running thread keeps its object
    }
    // Returns once the handler has finished, which it can do only now that the lock is released.
    // Joining inside the scope would wait forever.
    sender.join();
    // The thread ends on its own after the handler, with nothing left to wait on, so the lock
    // count is polled for up to 200 times 10 ms, about two seconds.
    for (int i = 0; i < 200 && comserver::Module::LockCount() != locksBefore; ++i) {
        ::Sleep(10);
    }
    EXPECT_EQ(comserver::Module::LockCount(), locksBefore);
    EXPECT_EQ(portList, Names{"USB/VN9"}) << "the handler ran to its end";
}

// The pod link object's port list while a pod boots, as a client meets it:
// through the vtable and by name, the failure answered and the caller's
// VARIANT left as it was.
TEST_F(UsbNotifyThreadTest, GetIcePortsAnswersDeviceBootingThroughComAndLeavesTheOutputAlone)
{
    using namespace tarnwick_test;
    PodLinkProcessState& process = PodLinkProcessState::Instance();
    // The process state is shared by the whole test program. A notify thread left from earlier
    // would still use its old environment, so it is stopped before the new one is set.
    process.StopNotifyThread();
    process.SetNotifyEnvironmentForTesting(devices.Environment());
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    {
        // The inner scope releases the COM pointers before CoUninitialize runs.
        winsupport::ComPtr<IIceHighWay> object;
        ASSERT_EQ(CIceHighWay::CreateInstance(__uuidof(IIceHighWay), object.PutVoid()), S_OK);
        winsupport::Variant listed;
        ASSERT_EQ(object->GetIcePorts(listed.Get()), S_OK) << "no pod boots yet";
        // The first listing must have brought up the notify thread, whose window is needed for the
        // arrival notice below.
        ASSERT_TRUE(process.NotifyThread());
        devices.SetPresent(kBootingPodPath, true);
        SendInterfaceNotice(process.NotifyThread()->Window(), DBT_DEVICEARRIVAL, kBootingPodPath);

        winsupport::Variant kept;
        // A string with known content shows that the refused call neither clears nor overwrites
        // the caller's VARIANT.
        kept->vt = VT_BSTR;
        kept->bstrVal = ::SysAllocString(L"kept");
        EXPECT_EQ(object->GetIcePorts(kept.Get()), ICE_E_DEVICEBOOTING);
        ASSERT_EQ(kept->vt, VT_BSTR);
        EXPECT_STREQ(kept->bstrVal, L"kept");

        winsupport::ComPtr<IDispatch> dispatch;
        ASSERT_EQ(object->QueryInterface(IID_IDispatch, dispatch.PutVoid()), S_OK);
        DispatchCaller caller(dispatch.Get());
        const HRESULT hr = caller.Call(L"GetIcePorts", {ByRef(kept.Get())});
        // A call by name may return the failure directly or as DISP_E_EXCEPTION with the code in
        // the exception's scode; both are accepted.
        EXPECT_EQ(hr == DISP_E_EXCEPTION ? caller.Exception().scode : hr, ICE_E_DEVICEBOOTING);
        ASSERT_EQ(kept->vt, VT_BSTR);
        EXPECT_STREQ(kept->bstrVal, L"kept");
    }
    ::CoUninitialize();
    // Stopped before the fixture goes away, because the thread's callbacks reach into devices.
    // Setting the system environment afterwards keeps later tests from calling into a destroyed
    // object.
    process.StopNotifyThread();
    process.SetNotifyEnvironmentForTesting(UsbNotifyEnvironment::System());
}

} // namespace
