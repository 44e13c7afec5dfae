// The simulated device-access table as the pod link uses it: interfaces and
// their paths, opens by path, Win32's overlapped semantics, the 18 codes as
// the client sends them, notices, the older pod's boot end to end, the Vorn
// pod's download and block read, the knob that keeps a pipe transfer from
// starting, and the logs that only a test asking for them keeps.
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>

#include "TableFixture.h"

#include "firmware/SimFirmware.h"
#include <dbt.h>

namespace {

using namespace tabletest;
using usbsim::PodKind;

constexpr char kF105Path[] =
    "\\\\?\\USB#VID_A7C3&PID_F105#AB12#{9C2E5A12-B7D4-4F63-A1E8-5D07C3B94F2A}";

Bytes Dword(DWORD value)
{
    Bytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

class SimTable : public TableFixture {
protected:
    HANDLE StartF105()
    {
        Bench().Plug(PodKind::F105, "AB12");
        Bench().Settle();
        HANDLE handle = Open(kF105Path);
        EXPECT_NE(handle, INVALID_HANDLE_VALUE);
        return handle;
    }

    // Records on 0x04 come back on 0x86; the status request on 0x01 comes
    // back on 0x81: as the pod link exchanges them.
    void ExpectExchangesWork(HANDLE pod)
    {
        const Bytes records{0x00, 0x01, 0x22, 0x5A, 0x40, 0x01, 0x22, 0x00};
        EXPECT_TRUE(
            Ioctl(pod, IOCTL_USBDRV_PIPE_TRANSFER, PipeBuffer(0x04, records, 8), 46).finished);
        const Outcome reply = Ioctl(pod, IOCTL_USBDRV_PIPE_TRANSFER, PipeBuffer(0x86, {}, 8), 46);
        EXPECT_EQ(DataOf(reply.buffer), (Bytes{0x00, 0x01, 0x22, 0x5A, 0x40, 0x01, 0x22, 0x5A}));
        Bytes request(64, 0);
        request[0] = 0x40;
        request[1] = 0x01;
        EXPECT_TRUE(
            Ioctl(pod, IOCTL_USBDRV_PIPE_TRANSFER, PipeBuffer(0x01, request, 64), 102).finished);
        const Outcome status =
            Ioctl(pod, IOCTL_USBDRV_PIPE_TRANSFER, PipeBuffer(0x81, {}, 64), 102);
        EXPECT_EQ(HeaderOf(status.buffer).DataLength, 64u);
        ASSERT_EQ(DataOf(status.buffer).size(), 64u);
        EXPECT_EQ(DataOf(status.buffer)[17], 0xFF) << "no logic loaded";
    }

    // Sends `exchanges` transfers of 16 records to 0x04, each a write of pod
    // register 0x122 and its read, and reads their answers on 0x86. Pair k
    // writes k & 0xFF. A 4K chip's Program + Verify makes some thousands of
    // such records.
    void ExchangeRecords(HANDLE pod, int exchanges)
    {
        constexpr int kPairs = 8;
        for (int exchange = 0; exchange < exchanges; ++exchange) {
            Bytes records;
            for (int pair = 0; pair < kPairs; ++pair) {
                const auto value = static_cast<std::uint8_t>(exchange * kPairs + pair);
                records.insert(records.end(), {0x00, 0x01, 0x22, value, 0x40, 0x01, 0x22, 0x00});
            }
            const auto length = static_cast<std::uint32_t>(records.size());
            ASSERT_TRUE(Ioctl(pod, IOCTL_USBDRV_PIPE_TRANSFER, PipeBuffer(0x04, records, length),
                              usbdrv::kHeaderSize + length)
                            .finished);
            const Bytes reply =
                DataOf(Ioctl(pod, IOCTL_USBDRV_PIPE_TRANSFER, PipeBuffer(0x86, {}, length),
                             usbdrv::kHeaderSize + length)
                           .buffer);
            ASSERT_EQ(reply.size(), records.size());
            ASSERT_EQ(reply.back(), records[records.size() - 5])
                << "the read gives what was written";
        }
    }
};

TEST_F(SimTable, InterfacesPathsAndOpens)
{
    Bench().Plug(PodKind::F105, "AB12");
    Bench().Plug(PodKind::F107, "X1");
    Bench().Settle();
    const auto older = Interfaces(kOlderPod);
    ASSERT_EQ(older.size(), 1u);
    EXPECT_STREQ(older[0].path, kF105Path);
    EXPECT_STREQ(older[0].instanceId, "USB\\VID_A7C3&PID_F105\\AB12");
    const auto vorn = Interfaces(kVornPod);
    ASSERT_EQ(vorn.size(), 1u);
    EXPECT_STREQ(vorn[0].instanceId, "USB\\VID_A7C3&PID_F107\\X1");

    const struct {
        std::string path;
        DWORD error; // 0: it opens
    } cases[] = {
        {kF105Path, 0},
        {std::string(kF105Path) + "\\PIPE81", 0},
        {std::string(kF105Path) + "\\86", 0},
        {std::string(kF105Path) + "\\PIPE8A", ERROR_INVALID_PARAMETER},
        {std::string(kF105Path) + "\\PIPE12", ERROR_INVALID_PARAMETER},
        {"\\\\?\\USB#VID_A7C3&PID_F105#ZZ99#{9C2E5A12-B7D4-4F63-A1E8-5D07C3B94F2A}",
         ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        ::SetLastError(0);
        HANDLE handle = Open(c.path);
        EXPECT_EQ(handle == INVALID_HANDLE_VALUE, c.error != 0) << c.path;
        if (c.error) {
            EXPECT_EQ(::GetLastError(), c.error) << c.path;
        }
    }
}

// Pods unplugged and plugged again before their departures have run (the
// setting turned off and on between two tests) are back once settled; the
// last request wins in either order.
TEST_F(SimTable, PlugAfterAQueuedUnplugBringsThePodBack)
{
    Bench().Plug(PodKind::F105, "AB12");
    Bench().Plug(PodKind::F107, "X1");
    Bench().Settle();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Bench().Unplug("AB12");
        Bench().Unplug("X1");
        Bench().Plug(PodKind::F105, "AB12");
        Bench().Plug(PodKind::F107, "X1");
        EXPECT_EQ(Bench().Serials(), (std::vector<std::string>{"AB12", "X1"}));
        Bench().Settle();
        EXPECT_EQ(Interfaces(kOlderPod).size(), 1u);
        EXPECT_EQ(Interfaces(kVornPod).size(), 1u);
    }
    Bench().Plug(PodKind::F107, "V2");
    Bench().Unplug("X1");
    Bench().Unplug("V2");
    Bench().Plug(PodKind::F107, "X1");
    Bench().Unplug("X1");
    EXPECT_EQ(Bench().Serials(), std::vector<std::string>{"AB12"});
    Bench().Settle();
    EXPECT_EQ(Interfaces(kOlderPod).size(), 1u);
    EXPECT_TRUE(Interfaces(kVornPod).empty());
}

// At once: TRUE with the event set. Pending: FALSE with ERROR_IO_PENDING,
// the event set when done. A failure at once: FALSE with the mapped error
// and no completion at all.
TEST_F(SimTable, OverlappedRequestsAnswerAsWin32)
{
    HANDLE pod = StartF105();
    const Outcome now = Ioctl(pod, IOCTL_USBDRV_GET_DRIVER_VERSION, {}, 4);
    EXPECT_TRUE(now.returned);
    EXPECT_TRUE(now.eventSet);
    EXPECT_EQ(now.bytes, 4u);
    EXPECT_EQ(now.buffer, Dword(0x01040380));

    const Outcome refused = Ioctl(pod, 0x220048, {}, 4);
    EXPECT_FALSE(refused.returned);
    EXPECT_EQ(refused.error, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_FALSE(refused.eventSet) << "a failure at once completes nothing";

    // A reply nobody sends: pending until the pipe is aborted, and counted
    // as the stack's time all the while.
    const double busyBefore = access->BusySeconds();
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Bytes read = PipeBuffer(0x86, {}, 4);
    ::SetLastError(ERROR_NO_MORE_ITEMS);
    EXPECT_FALSE(Table().DeviceIoControl(Table().context, pod, IOCTL_USBDRV_PIPE_TRANSFER,
                                         read.data(), static_cast<DWORD>(read.size()), read.data(),
                                         static_cast<DWORD>(read.size()), nullptr, &overlapped));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(::WaitForSingleObject(overlapped.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD bytes = 0;
    EXPECT_FALSE(Table().GetOverlappedResult(Table().context, pod, &overlapped, &bytes, FALSE));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    ::Sleep(200);
    EXPECT_TRUE(Ioctl(pod, IOCTL_USBDRV_ABORT_PIPE, {0x86}, 0).returned);
    EXPECT_EQ(::WaitForSingleObject(overlapped.hEvent, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    const double busyAfter = access->BusySeconds();
    EXPECT_GE(busyAfter - busyBefore, 0.19) << "the pending read was the stack's time";
    ::Sleep(50);
    EXPECT_EQ(access->BusySeconds(), busyAfter) << "nothing in hand once it completed";
    EXPECT_TRUE(Table().GetOverlappedResult(Table().context, pod, &overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, usbdrv::kHeaderSize);
    EXPECT_EQ(HeaderOf(read).NtStatus, 0xC0000120u) << "cancelled, in the header";
    ::CloseHandle(overlapped.hEvent);
}

// All 18 codes with the lengths the client uses, and the refusals the
// client must see; the host asserts Information within the output.
TEST_F(SimTable, IoControlsAsTheClientSendsThem)
{
    HANDLE pod = StartF105();
    const Bytes sizeOf2{0x02, 0x00, 0x02, 0, 0}; // 512 bytes for 0x02
    const struct {
        const char* name;
        DWORD code;
        Bytes input;
        DWORD output;
        DWORD error; // 0: success
        DWORD bytes;
    } cases[] = {
        {"driver version", IOCTL_USBDRV_GET_DRIVER_VERSION, {}, 4, 0, 4},
        {"driver version into 8",
         IOCTL_USBDRV_GET_DRIVER_VERSION,
         {},
         8,
         ERROR_INVALID_PARAMETER,
         0},
        {"USBDI version", IOCTL_USBDRV_GET_USBDI_VERSION, {}, 4, 0, 4},
        {"alternate setting", IOCTL_USBDRV_GET_ALT_SETTING, {0}, 1, 0, 1},
        {"select alternate setting", IOCTL_USBDRV_SELECT_ALT_SETTING, {0}, 0, 0, 0},
        {"instance number", IOCTL_USBDRV_GET_INSTANCE_NUMBER, {}, 1, 0, 1},
        {"pipe count", IOCTL_USBDRV_GET_PIPE_COUNT, {}, 1, 0, 1},
        {"power state", IOCTL_USBDRV_GET_POWER_STATE, {}, 4, 0, 4},
        {"set power state D0", IOCTL_USBDRV_SET_POWER_STATE, Dword(1), 0, 0, 0},
        {"set power state 5", IOCTL_USBDRV_SET_POWER_STATE, Dword(5), 0, ERROR_INVALID_PARAMETER,
         0},
        {"device descriptor", IOCTL_USBDRV_CONTROL_TRANSFER,
         ControlBuffer(0x80, 6, 0x0100, 0, {}, 18), 56, 0, 56},
        {"records on 0x02", IOCTL_USBDRV_PIPE_TRANSFER,
         PipeBuffer(0x02, {0x00, 0x01, 0x22, 0x5A}, 4), 42, 0, 42},
        {"reset pipe", IOCTL_USBDRV_RESET_PIPE, {0x81}, 0, 0, 0},
        {"reset port", IOCTL_USBDRV_RESET_PORT, {}, 0, 0, 0},
        {"transfer size of 0", IOCTL_USBDRV_GET_TRANSFER_SIZE, {0, 0, 0, 0, 0}, 5, 0, 5},
        {"set transfer size", IOCTL_USBDRV_SET_TRANSFER_SIZE, sizeOf2, 0, 0, 0},
        {"location", IOCTL_USBDRV_GET_LOCATION, {}, 256, 0, 21},
        {"friendly name", IOCTL_USBDRV_GET_FRIENDLY_NAME, {}, 256, 0, 13},
        {"abort pipe", IOCTL_USBDRV_ABORT_PIPE, {0x86}, 0, 0, 0},
        {"index 18", 0x220048, {}, 4, ERROR_NOT_SUPPORTED, 0},
        {"method bits", IOCTL_USBDRV_GET_DRIVER_VERSION | 3, {}, 4, ERROR_INVALID_PARAMETER, 0},
        {"access bits",
         IOCTL_USBDRV_GET_DRIVER_VERSION | 0xC000,
         {},
         4,
         ERROR_INVALID_PARAMETER,
         0},
        {"cycle port (last: it drops the configuration)", IOCTL_USBDRV_CYCLE_PORT, {}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Ioctl(pod, c.code, c.input, c.output);
        if (c.error) {
            EXPECT_FALSE(outcome.returned);
            EXPECT_EQ(outcome.error, c.error);
            continue;
        }
        EXPECT_TRUE(outcome.returned || outcome.error == ERROR_IO_PENDING);
        EXPECT_TRUE(outcome.finished) << outcome.finalError;
        EXPECT_EQ(outcome.bytes, c.bytes);
    }
}

TEST_F(SimTable, ReadsAnswersOfTheDriverThroughTheTable)
{
    HANDLE pod = StartF105();
    EXPECT_EQ(Ioctl(pod, IOCTL_USBDRV_GET_TRANSFER_SIZE, {0, 0, 0, 0, 0}, 5).buffer,
              (Bytes{0, 0, 0x10, 0, 0}))
        << "address 0 answers 4096";
    const Outcome location = Ioctl(pod, IOCTL_USBDRV_GET_LOCATION, {}, 256);
    EXPECT_STREQ(reinterpret_cast<const char*>(location.buffer.data()), "Port_#0001.Hub_#0001");
    const Outcome name = Ioctl(pod, IOCTL_USBDRV_GET_FRIENDLY_NAME, {}, 256);
    EXPECT_STREQ(reinterpret_cast<const char*>(name.buffer.data()), "Zelm USB pod");
    const Outcome descriptor =
        Ioctl(pod, IOCTL_USBDRV_CONTROL_TRANSFER, ControlBuffer(0x80, 6, 0x0100, 0, {}, 18), 56);
    const Bytes device = DataOf(descriptor.buffer);
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(device[10] | device[11] << 8, 0xF105);
}

class Notices : public SimTable {
protected:
    HDEVNOTIFY RegisterFor(const GUID& guid)
    {
        DEV_BROADCAST_DEVICEINTERFACE_A filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = guid;
        return Table().RegisterNotification(Table().context, window.Handle(), &filter,
                                            DEVICE_NOTIFY_WINDOW_HANDLE);
    }

    HDEVNOTIFY RegisterFor(HANDLE handle)
    {
        DEV_BROADCAST_HANDLE filter{};
        filter.dbch_size = sizeof filter;
        filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
        filter.dbch_handle = handle;
        return Table().RegisterNotification(Table().context, window.Handle(), &filter,
                                            DEVICE_NOTIFY_WINDOW_HANDLE);
    }

    NoticeWindow window;
};

// An F104 whose script loads the test image starts, replays it and leaves;
// it comes back as an F105 under the same GUID and serial, and works.
TEST_F(Notices, OlderPodBootsEndToEnd)
{
    HDEVNOTIFY notification = RegisterFor(kOlderPod);
    ASSERT_NE(notification, nullptr);
    Bench().Plug(PodKind::F104, "AB12");
    Bench().Settle();
    const auto notices = window.WaitFor(3);
    ASSERT_EQ(notices.size(), 3u);
    const std::string f104 =
        "\\\\?\\USB#VID_A7C3&PID_F104#AB12#{9C2E5A12-B7D4-4F63-A1E8-5D07C3B94F2A}";
    EXPECT_EQ(notices[0].event, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    EXPECT_EQ(notices[0].path, f104);
    EXPECT_EQ(notices[1].event, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
    EXPECT_EQ(notices[1].path, f104);
    EXPECT_EQ(notices[2].event, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    EXPECT_EQ(notices[2].path, kF105Path);
    ASSERT_EQ(Interfaces(kOlderPod).size(), 1u);
    const auto all = Interfaces(kOlderPod, false);
    ASSERT_EQ(all.size(), 2u) << "the F104's interface stays enumerable";
    EXPECT_STREQ(all[0].instanceId, "USB\\VID_A7C3&PID_F104\\AB12");
    EXPECT_TRUE(Bench().Pod("AB12")->FirmwareRunning());

    HANDLE pod = Open(kF105Path);
    ASSERT_NE(pod, INVALID_HANDLE_VALUE);
    const Outcome descriptor =
        Ioctl(pod, IOCTL_USBDRV_CONTROL_TRANSFER, ControlBuffer(0x80, 6, 0x0100, 0, {}, 18), 56);
    EXPECT_EQ(DataOf(descriptor.buffer)[10] | DataOf(descriptor.buffer)[11] << 8, 0xF105);
    EXPECT_EQ(Ioctl(pod, IOCTL_USBDRV_GET_ALT_SETTING, {0}, 1).buffer, Bytes{0});
    ExpectExchangesWork(pod);
    EXPECT_TRUE(Table().UnregisterNotification(Table().context, notification));
}

TEST_F(Notices, RemovalNoticesForInterfacesAndHandles)
{
    HANDLE pod = StartF105();
    ASSERT_NE(RegisterFor(kOlderPod), nullptr);
    ASSERT_NE(RegisterFor(pod), nullptr);
    Bench().Unplug("AB12");
    Bench().Settle();
    auto notices = window.WaitFor(1);
    ASSERT_EQ(notices.size(), 1u) << "the interface goes once the handle is closed";
    EXPECT_EQ(notices[0].type, static_cast<DWORD>(DBT_DEVTYP_HANDLE));
    EXPECT_EQ(notices[0].handle, pod);
    EXPECT_EQ(notices[0].event, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
    const Outcome gone = Ioctl(pod, IOCTL_USBDRV_GET_DRIVER_VERSION, {}, 4);
    EXPECT_FALSE(gone.returned) << "a surprise-removed device takes no request";
    Close(pod);
    notices = window.WaitFor(2);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].type, static_cast<DWORD>(DBT_DEVTYP_DEVICEINTERFACE));
    EXPECT_EQ(notices[1].path, kF105Path);
    EXPECT_TRUE(Interfaces(kOlderPod).empty());
}

// The pod link's firmware download on one handle: the pod keeps its identity, answers
// the serial written, and its firmware then serves the block read.
TEST_F(Notices, VornDownloadKeepsTheHandle)
{
    ASSERT_NE(RegisterFor(kVornPod), nullptr);
    Bench().Plug(PodKind::F107, "AB12C");
    Bench().Settle();
    const std::string path =
        "\\\\?\\USB#VID_A7C3&PID_F107#AB12C#{9C2E5A14-B7D4-4F63-A1E8-5D07C3B94F2A}";
    HANDLE pod = Open(path);
    ASSERT_NE(pod, INVALID_HANDLE_VALUE);
    auto vendorOut = [&](std::uint8_t request, std::uint16_t address, const Bytes& data) {
        const Outcome outcome = Ioctl(
            pod, IOCTL_USBDRV_CONTROL_TRANSFER,
            ControlBuffer(0x40, request, address, 0, data, static_cast<std::uint16_t>(data.size())),
            static_cast<DWORD>(usbdrv::kHeaderSize + data.size()));
        EXPECT_EQ(HeaderOf(outcome.buffer).NtStatus, 0u)
            << std::hex << int(request) << " " << address;
    };
    auto load = [&](const zelmsim::FirmwareImage& image, std::uint8_t request, bool high) {
        for (const auto& [address, bytes] : image) {
            if ((address >= zelmsim::controller::HighMemory) != high) {
                continue;
            }
            for (std::size_t at = 0; at < bytes.size(); at += 64) {
                vendorOut(request, static_cast<std::uint16_t>(address + at),
                          Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                bytes.begin() +
                                    static_cast<std::ptrdiff_t>(std::min(at + 64, bytes.size()))));
            }
        }
    };
    const Bytes serial{'A', 'B', '1', '2', 'C', 0, 0, 0};
    vendorOut(0xA0, zelmsim::controller::CpuControl, {1});
    load(zelmsim::SimBaseImage(), 0xA0, false);
    vendorOut(0xA0, zelmsim::controller::SerialArea, serial);
    vendorOut(0xA0, zelmsim::controller::CpuControl, {0});
    load(zelmsim::SimVornFirmware(), 0xA3, true);
    vendorOut(0xA0, zelmsim::controller::CpuControl, {1});
    load(zelmsim::SimVornFirmware(), 0xA0, false);
    vendorOut(0xA0, zelmsim::controller::SerialArea, serial);
    vendorOut(0xA0, zelmsim::controller::CpuControl, {0});
    const Outcome answer =
        Ioctl(pod, IOCTL_USBDRV_CONTROL_TRANSFER, ControlBuffer(0xC0, 6, 0x0303, 0, {}, 32), 70);
    EXPECT_EQ(DataOf(answer.buffer), (Bytes{12, 3, 'A', 0, 'B', 0, '1', 0, '2', 0, 'C', 0}));
    EXPECT_EQ(window.Seen().size(), 1u) << "only its arrival: it never left";

    Bench().Pod("AB12C")->WithModel([](zelmsim::PodModel& model) {
        for (std::uint16_t i = 0; i < 300; ++i) {
            model.Write(0x20, static_cast<std::uint16_t>(0x100 + i), static_cast<std::uint8_t>(i));
        }
    });
    const Bytes command{0x80, 0x80, 0x00, 0x2C, 0x80, 0x80, 0x01, 0x01, 0xA0, 0x01, 0x00, 0x00};
    EXPECT_TRUE(Ioctl(pod, IOCTL_USBDRV_PIPE_TRANSFER, PipeBuffer(0x04, command, 12), 50).finished);
    const Outcome block = Ioctl(pod, IOCTL_USBDRV_PIPE_TRANSFER, PipeBuffer(0x88, {}, 300), 338);
    const Bytes bytes = DataOf(block.buffer);
    ASSERT_EQ(bytes.size(), 300u);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[299], static_cast<std::uint8_t>(299));
}

// The knob's pipe transfer does not start in the driver: the header carries
// the failure and the whole buffer comes back, as the driver answers it.
// A reply nobody read stays through an abort, which the pod never sees, and
// goes with a reset of its pipe, and with the pod's power when it leaves the
// bus: a pod plugged in again starts with nothing queued.
TEST_F(SimTable, UnreadReplyGoesWithAPipeResetAndAnUnplug)
{
    const auto send = [this](HANDLE pod, std::uint8_t value) {
        const Bytes records{0x00, 0x01, 0x22, value, 0x40, 0x01, 0x22, 0x00};
        EXPECT_TRUE(
            Ioctl(pod, IOCTL_USBDRV_PIPE_TRANSFER, PipeBuffer(0x04, records, 8), 46).finished);
    };
    const auto reply = [this](HANDLE pod) {
        const Bytes data =
            DataOf(Ioctl(pod, IOCTL_USBDRV_PIPE_TRANSFER, PipeBuffer(0x86, {}, 8), 46).buffer);
        return data.size() == 8 ? data[7] : -1;
    };
    HANDLE pod = StartF105();
    send(pod, 0x11);
    EXPECT_TRUE(Ioctl(pod, IOCTL_USBDRV_ABORT_PIPE, {0x86}, 0).returned);
    EXPECT_EQ(reply(pod), 0x11) << "kept through an abort";

    send(pod, 0x22);
    EXPECT_TRUE(Ioctl(pod, IOCTL_USBDRV_RESET_PIPE, {0x86}, 0).returned);
    send(pod, 0x33);
    EXPECT_EQ(reply(pod), 0x33) << "the reply before the reset is gone";

    send(pod, 0x44);
    Close(pod);
    Bench().Unplug("AB12");
    Bench().Settle();
    pod = StartF105();
    send(pod, 0x55);
    EXPECT_EQ(reply(pod), 0x55) << "the reply before the unplug is gone";
}

// A request sent without an OVERLAPPED waits until the driver completes it,
// also when the driver answered pending, as Win32's synchronous I/O does.
TEST_F(SimTable, RequestWithoutOverlappedWaitsForItsEnd)
{
    HANDLE pod = StartF105();
    auto sent = std::async(std::launch::async, [this, pod] {
        Bytes buffer = PipeBuffer(0x04, {0x00, 0x01, 0x22, 0x5A}, 4);
        DWORD returned = 0;
        const BOOL done =
            Table().DeviceIoControl(Table().context, pod, IOCTL_USBDRV_PIPE_TRANSFER, buffer.data(),
                                    static_cast<DWORD>(buffer.size()), buffer.data(),
                                    static_cast<DWORD>(buffer.size()), &returned, nullptr);
        return std::pair(done, returned);
    });
    ASSERT_EQ(sent.wait_for(std::chrono::minutes(1)), std::future_status::ready)
        << "the call never returned";
    const auto [done, returned] = sent.get();
    EXPECT_TRUE(done);
    EXPECT_EQ(returned, usbdrv::kHeaderSize + 4);
}

// A client that programs all day on either pod, or opens and closes it,
// keeps a flat working set:
// neither the pods' event log nor the bus's record of its requests keeps
// anything unless a test asks for it (and reading one not asked for fails).
TEST_F(SimTable, LogsKeepNothingUnlessATestAsks)
{
    zelmsim::usb::UsbPodFaults running;
    running.firmwareRunning = true; // the Vorn pod answers records once its firmware runs
    Bench().Plug(PodKind::F105, "AB12");
    Bench().Plug(PodKind::F107, "X1", running);
    Bench().Settle();
    for (const char* path :
         {kF105Path, "\\\\?\\USB#VID_A7C3&PID_F107#X1#{9C2E5A14-B7D4-4F63-A1E8-5D07C3B94F2A}"}) {
        SCOPED_TRACE(path);
        HANDLE pod = Open(path);
        ASSERT_NE(pod, INVALID_HANDLE_VALUE);
        ExchangeRecords(pod, 250); // 4,000 records and 500 bulk transfers
        Close(pod);
        for (int cycle = 0; cycle < 100; ++cycle) { // as OpenPort + ClosePort
            HANDLE again = Open(path);
            Ioctl(again, IOCTL_USBDRV_CONTROL_TRANSFER, ControlBuffer(0x80, 6, 0x0100, 0, {}, 18),
                  56);
            Close(again);
        }
        EXPECT_EQ(Bench().Log().Kept(), 0u) << "pod events kept";
        EXPECT_EQ(Bench().Bus().LogSize(), 0u) << "bus requests kept";
    }
    EXPECT_THROW(Bench().Log().Snapshot(), std::logic_error);
    EXPECT_THROW(Bench().Bus().Log(), std::logic_error);
}

// Asked for, each log keeps only its newest entries.
TEST_F(SimTable, LogsAskedForKeepTheirNewestEntries)
{
    HANDLE pod = StartF105();
    Bench().Log().KeepNewest(100);
    Bench().Bus().KeepLog(10);
    ExchangeRecords(pod, 50); // 800 records: pairs 0 to 399
    const auto events = Bench().Log().Snapshot();
    ASSERT_EQ(events.size(), 100u);
    EXPECT_EQ(Bench().Log().Dropped(), 700u);
    EXPECT_EQ(events.front().kind, zelmsim::PodEventKind::WriteRecord);
    EXPECT_EQ(events.front().value, 350 & 0xFF) << "the oldest kept: pair 350";
    EXPECT_EQ(events.back().kind, zelmsim::PodEventKind::ReadRecord);
    EXPECT_EQ(events.back().value, 399 & 0xFF) << "the newest: pair 399's read";
    const auto requests = Bench().Bus().Log();
    ASSERT_EQ(requests.size(), 10u);
    EXPECT_EQ(requests.back().endpoint, 0x86) << "the newest: the last answer's read";
    EXPECT_EQ(requests.back().length, 64u);

    Bench().Log().KeepNewest(0);
    Bench().Bus().KeepLog(0);
    EXPECT_EQ(Bench().Log().Kept(), 0u) << "no longer asked for: dropped";
    EXPECT_EQ(Bench().Bus().LogSize(), 0u);
}

TEST_F(SimTable, PipeTransferThatDoesNotStart)
{
    HANDLE pod = StartF105();
    Bench().FailPipeStartsOn(0x02);
    const Bytes buffer = PipeBuffer(0x02, {0, 1, 2, 3}, 4);
    const Outcome outcome = Ioctl(pod, IOCTL_USBDRV_PIPE_TRANSFER, buffer, 42);
    EXPECT_TRUE(outcome.returned);
    EXPECT_EQ(outcome.bytes, 42u);
    EXPECT_EQ(HeaderOf(outcome.buffer).NtStatus, 0xC000009Au);
    EXPECT_EQ(HeaderOf(outcome.buffer).UsbdStatus, 0xC0010000u);
    Bench().FailPipeStartsOn(std::nullopt);
    EXPECT_EQ(HeaderOf(Ioctl(pod, IOCTL_USBDRV_PIPE_TRANSFER, buffer, 42).buffer).NtStatus, 0u);
}

} // namespace

namespace {

// A handle closed with a request pending: its cleanup cancels the request,
// which has ended, cancelled, once the close returns; the pod leaving after
// that touches nothing freed.
TEST_F(SimTable, CloseWithARequestPending)
{
    HANDLE pod = StartF105();
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Bytes read = PipeBuffer(0x86, {}, 4);
    const Bytes sent = read;
    EXPECT_FALSE(Table().DeviceIoControl(Table().context, pod, IOCTL_USBDRV_PIPE_TRANSFER,
                                         read.data(), static_cast<DWORD>(read.size()), read.data(),
                                         static_cast<DWORD>(read.size()), nullptr, &overlapped));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    Close(pod);
    EXPECT_EQ(::WaitForSingleObject(overlapped.hEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(overlapped.Internal, ULONG_PTR{0xC0000120}) << "STATUS_CANCELLED";
    EXPECT_EQ(read, sent) << "a cancelled request gives nothing back";
    Bench().Unplug("AB12");
    Bench().Settle();
    ::CloseHandle(overlapped.hEvent);
}

} // namespace
