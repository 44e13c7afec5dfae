// The device-access table: the scripted table answers overlapped requests as
// Win32 itself does under Wine (checked side by side on a named pipe), the
// owning wrappers, and the selection of the table by the simulation setting.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ScriptedDeviceAccess.h"
#include "SimulationLibraryDouble.h"
#include "UsbPodsSettingScope.h"
#include "deviceaccess/DeviceAccess.h"
#include "winsupport/UniqueHandle.h"

namespace {

using deviceaccess::IoState;

constexpr DWORD kPipeListen = 0x00110008;  // pends until a client connects
constexpr DWORD kPipePeek = 0x0011400C;    // completes at once
constexpr DWORD kForeignCode = 0x00220000; // fails at once on a pipe

// One overlapped request of each outcome, made through a table.
struct Outcomes {
    const DeviceAccessTable* table = nullptr;
    HANDLE completing = nullptr; // answers `completedCode` at once
    HANDLE pending = nullptr;    // pends on `pendingCode` until Finish()
    HANDLE failing = nullptr;    // fails `failedCode` at once
    DWORD completedCode = 0;
    DWORD pendingCode = 0;
    DWORD failedCode = 0;
    std::function<void()> finish;
};

// What one call left behind, captured at once because later calls overwrite both the last error
// and the event.
struct Observed {
    BOOL result;
    DWORD error;
    bool eventSet;
};

// Starts with a stale last error and a set event, as a client may leave them.
Observed Issue(const Outcomes& o, HANDLE device, DWORD code, OVERLAPPED& overlapped,
               std::uint8_t* buffer, DWORD size)
{
    ::SetEvent(overlapped.hEvent);
    ::SetLastError(ERROR_NO_MORE_ITEMS);
    DWORD returned = 0;
    // One buffer serves as input and output, so the size is passed twice.
    const BOOL result = o.table->DeviceIoControl(o.table->context, device, code, buffer, size,
                                                 buffer, size, &returned, &overlapped);
    // Has to be read before the wait below, which may set the last error itself.
    const DWORD error = ::GetLastError();
    // A zero timeout only polls the event, so a pending request shows as not set instead of
    // blocking the test.
    return {result, error, ::WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0};
}

// Runs the three outcomes in turn on one OVERLAPPED and one buffer. Both belong to a request until
// it completes, so the pending one must be finished and collected before the failing one is
// issued.
void ExpectWin32Semantics(const Outcomes& o)
{
    deviceaccess::OverlappedRequest request;
    OVERLAPPED& overlapped = *request.get();
    std::uint8_t buffer[64] = {};
    DWORD transferred = 0;

    const Observed completed = Issue(o, o.completing, o.completedCode, overlapped, buffer, 16);
    EXPECT_TRUE(completed.result);
    EXPECT_EQ(completed.error, DWORD{ERROR_NO_MORE_ITEMS}) << "success leaves the last error";
    EXPECT_TRUE(completed.eventSet);
    EXPECT_TRUE(o.table->GetOverlappedResult(o.table->context, o.completing, &overlapped,
                                             &transferred, FALSE));

    const Observed pending = Issue(o, o.pending, o.pendingCode, overlapped, buffer, 16);
    EXPECT_FALSE(pending.result);
    EXPECT_EQ(pending.error, DWORD{ERROR_IO_PENDING});
    EXPECT_FALSE(pending.eventSet) << "the call resets the event";
    // With FALSE for the wait argument the call returns at once, and ERROR_IO_INCOMPLETE tells
    // that the request is still running.
    EXPECT_FALSE(o.table->GetOverlappedResult(o.table->context, o.pending, &overlapped,
                                              &transferred, FALSE));
    EXPECT_EQ(::GetLastError(), DWORD{ERROR_IO_INCOMPLETE});
    o.finish();
    // The request may complete some time after finish returns: the scripted device takes 50 ms by
    // itself. Five seconds is only the limit for a request that never completes.
    EXPECT_EQ(::WaitForSingleObject(overlapped.hEvent, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(o.table->GetOverlappedResult(o.table->context, o.pending, &overlapped, &transferred,
                                             FALSE));

    const Observed failed = Issue(o, o.failing, o.failedCode, overlapped, buffer, 16);
    EXPECT_FALSE(failed.result);
    EXPECT_NE(failed.error, DWORD{ERROR_IO_PENDING});
    // Issue put ERROR_NO_MORE_ITEMS there beforehand, so another value proves that the failing
    // call set its own error. The exact code is left open because the two tables may differ in it.
    EXPECT_NE(failed.error, DWORD{ERROR_NO_MORE_ITEMS});
    EXPECT_FALSE(failed.eventSet) << "a request that fails at once signals no completion";
}

TEST(DeviceAccessSemantics, Win32OnNamedPipe)
{
    const char* name = "\\\\.\\pipe\\zelm-device-access-test";
    const DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    // Two instances are allowed, one for each server end of this test. Only this one exists when
    // the first client opens the name, so that client is bound to connect here.
    winsupport::UniqueFileHandle first(
        ::CreateNamedPipeA(name, mode, PIPE_TYPE_BYTE, 2, 512, 512, 0, nullptr));
    ASSERT_TRUE(first);
    const DeviceAccessTable& table = deviceaccess::Win32Table();
    DWORD error = 0;
    deviceaccess::Device client = deviceaccess::Device::Open(table, name, error);
    ASSERT_TRUE(client.IsOpen()) << error;
    // Created after the first client has connected, so it has no client yet and a listen on it
    // pends.
    winsupport::UniqueFileHandle second(
        ::CreateNamedPipeA(name, mode, PIPE_TYPE_BYTE, 2, 512, 512, 0, nullptr));
    ASSERT_TRUE(second);
    deviceaccess::Device secondClient;

    // The connected client takes both the peek that completes and the foreign code that fails. The
    // listen goes to the second server end.
    Outcomes o{
        &table,       client.Handle(),
        second.Get(), client.Handle(),
        kPipePeek,    kPipeListen,
        kForeignCode, [&] {
                   // The first instance is taken, so this open reaches the second one and
                   // completes its listen. The client is kept outside the lambda so that the
                   // connection lasts beyond the callback.
                   secondClient = deviceaccess::Device::Open(table, name, error); }};
    ExpectWin32Semantics(o);
    EXPECT_TRUE(secondClient.IsOpen());
}

TEST(DeviceAccessSemantics, ScriptedTableAnswersAlike)
{
    scripted::ScriptedDeviceAccess access;
    scripted::Device device;
    // The request code alone picks the outcome: 1 completes with the default answer, 2 pends, and
    // others fail.
    device.intercept = [](const scripted::IoCall& call) -> std::optional<scripted::TransferAnswer> {
        scripted::TransferAnswer answer;
        switch (call.code) {
        case 1:
            return answer;
        case 2:
            answer.how = scripted::How::Pend;
            answer.delayMs = 50; // completes on its own, as a listen does
            return answer;
        default:
            return scripted::TransferAnswer::Failing(ERROR_INVALID_PARAMETER);
        }
    };
    access.Add(device);
    const DeviceAccessTable& table = access.Table();
    deviceaccess::InterfaceList list(table, GUID{}, true);
    DeviceInterfaceEntry entry{};
    DWORD error = 0;
    ASSERT_TRUE(list.Get(0, entry, error));
    deviceaccess::Device handle = deviceaccess::Device::Open(table, entry.path, error);
    ASSERT_TRUE(handle.IsOpen());
    // One handle plays all three parts, as the device answers by code. The finish step is empty
    // because the pending request ends by its own delay.
    Outcomes o{&table, handle.Handle(), handle.Handle(), handle.Handle(), 1, 2, 3, [] {}};
    ExpectWin32Semantics(o);
    // Collecting the result must also take the request off the scripted table's books.
    EXPECT_EQ(access.PendingRequests(), 0);
}

TEST(DeviceAccessWrappers, IoControlKeepsWhatTheCallAnswered)
{
    scripted::ScriptedDeviceAccess access;
    scripted::Device device;
    device.intercept = [](const scripted::IoCall& call) -> std::optional<scripted::TransferAnswer> {
        if (call.code == 1) {
            return scripted::TransferAnswer{};
        }
        return scripted::TransferAnswer::Failing(ERROR_BAD_COMMAND);
    };
    access.Add(device);
    DWORD error = 0;
    deviceaccess::InterfaceList list(access.Table(), GUID{}, true);
    DeviceInterfaceEntry entry{};
    ASSERT_TRUE(list.Get(0, entry, error));
    deviceaccess::Device handle = deviceaccess::Device::Open(access.Table(), entry.path, error);
    deviceaccess::OverlappedRequest request;

    ::SetLastError(ERROR_NO_MORE_ITEMS);
    const deviceaccess::IoOutcome done = handle.IoControl(1, nullptr, 0, 0, *request.get());
    EXPECT_EQ(done.state, IoState::Completed);
    EXPECT_EQ(done.error, DWORD{ERROR_SUCCESS}) << "a stale last error is not the outcome";

    const deviceaccess::IoOutcome failed = handle.IoControl(2, nullptr, 0, 0, *request.get());
    EXPECT_EQ(failed.state, IoState::Failed);
    EXPECT_EQ(failed.error, DWORD{ERROR_BAD_COMMAND});

    DWORD returned = 0;
    EXPECT_FALSE(handle.IoControlAndWait(2, nullptr, 0, nullptr, 0, returned, error));
    EXPECT_EQ(error, DWORD{ERROR_BAD_COMMAND});
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(access.Violations().empty()) << access.Violations().front();

    access.closeFails = true;
    EXPECT_FALSE(handle.Close(error));
    EXPECT_FALSE(handle.IsOpen()) << "closed whatever the close answered";
    // The failed close still counts as a close: the handle is given up on both sides, with none
    // left over to close again.
    EXPECT_EQ(access.OpenHandles(), 0);
}

TEST(DeviceAccessWrappers, ListFailureAndEndAreTold)
{
    scripted::ScriptedDeviceAccess access;
    access.Add(scripted::Device{});
    DeviceInterfaceEntry entry{};
    DWORD error = 0;
    {
        deviceaccess::InterfaceList list(access.Table(), GUID{}, true);
        EXPECT_TRUE(list.Get(0, entry, error));
        // One device was added, so index 0 is the whole list and index 1 lies past its end.
        EXPECT_FALSE(list.Get(1, entry, error));
        EXPECT_EQ(error, DWORD{ERROR_NO_MORE_ITEMS});
    }
    access.listFails = true;
    deviceaccess::InterfaceList list(access.Table(), GUID{}, true);
    EXPECT_FALSE(list);
    EXPECT_FALSE(list.Get(0, entry, error));
    // A list that could not be made answers Get with its own error, so a caller needs no separate
    // check to learn the reason.
    EXPECT_EQ(error, list.Error());
}

// The simulation setting chooses the table; LOCKS simulation keeps other
// tests from seeing it.
TEST(DeviceAccessSelection, SettingOffIsWin32)
{
    // Not set, empty, and separators only: none of these names a pod, so each must count as off.
    for (const auto& pods : {std::optional<std::string>{}, std::optional<std::string>{""},
                             std::optional<std::string>{" , "}}) {
        UsbPodsSettingScope setting(pods);
        EXPECT_FALSE(deviceaccess::SimulationSelected());
        // Compares addresses, so it has to be the very same table and not one that merely behaves
        // alike.
        EXPECT_EQ(&deviceaccess::SelectedTable(), &deviceaccess::Win32Table());
    }
}

TEST(DeviceAccessSelection, Win32FindsNoPodUnderWine)
{
    UsbPodsSettingScope setting(std::nullopt);
    const GUID olderPod{
        0x9C2E5A12, 0xB7D4, 0x4F63, {0xA1, 0xE8, 0x5D, 0x07, 0xC3, 0xB9, 0x4F, 0x2A}};
    deviceaccess::InterfaceList list(deviceaccess::SelectedTable(), olderPod, true);
    // Finding no device is not a failure of the list: it must be valid, and only Get reports the
    // end.
    ASSERT_TRUE(list) << list.Error();
    DeviceInterfaceEntry entry{};
    DWORD error = 0;
    EXPECT_FALSE(list.Get(0, entry, error));
    EXPECT_EQ(error, DWORD{ERROR_NO_MORE_ITEMS});
}

TEST(DeviceAccessSelection, SettingOnLoadsTheLibraryBesideTheModule)
{
    UsbPodsSettingScope setting(std::string("F105:AB12"));
    EXPECT_TRUE(deviceaccess::SimulationSelected());
    const DeviceAccessTable& table = deviceaccess::SelectedTable();
    EXPECT_NE(&table, &deviceaccess::Win32Table());
    deviceaccess::InterfaceList list(table, kSimulationDoubleGuid, true);
    DeviceInterfaceEntry entry{};
    DWORD error = 0;
    ASSERT_TRUE(list.Get(0, entry, error)) << error;
    // The serial comes from the library double, which shows that its table answered and not just
    // some table other than Win32's.
    EXPECT_NE(std::string(entry.instanceId).find(kSimulationDoubleSerial), std::string::npos);
    EXPECT_EQ(&deviceaccess::SelectedTable(), &table) << "the library stays loaded";
}

} // namespace
