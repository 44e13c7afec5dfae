// ZelmUsbSim.dll as the pod link loads it: the pods the simulation setting
// names, followed as the setting changes (also when another process
// changes it), the same pods and serials in a second process, knobs set
// through the setting, and the text of USB_PODS.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <windows.h>

#include <dbt.h>

#include "RunProgram.h"
#include "TableFixture.h"
#include "UsbDriverInterface.h"
#include "UsbPodsSetting.h"
#include "UsbSimControl.h"
#include "deviceaccess/DeviceAccessTable.h"
#include "pod/PodEvent.h"
#include "portkit/LogFileSink.h"
#include "portkit/Simulation.h"
#include "winsupport/ModuleFolder.h"
#include "winsupport/Registry.h"
#include "winsupport/Utf8.h"

namespace {

using usbsim::PodKind;

const GUID kOlderPod = {
    0x9C2E5A12, 0xB7D4, 0x4F63, {0xA1, 0xE8, 0x5D, 0x07, 0xC3, 0xB9, 0x4F, 0x2A}};
const GUID kVornPod = {
    0x9C2E5A14, 0xB7D4, 0x4F63, {0xA1, 0xE8, 0x5D, 0x07, 0xC3, 0xB9, 0x4F, 0x2A}};

std::string Folder()
{
    return winsupport::ModuleFolderOf(reinterpret_cast<const void*>(&Folder));
}

std::string Quoted(const std::string& text)
{
    std::string quoted(1, '"');
    quoted.append(text).push_back('"');
    return quoted;
}

TEST(UsbPodsText, NamesKindsAndSerials)
{
    const struct {
        const char* text;
        usbsim::PodList pods;
    } cases[] = {
        {"F105:AB12,F107:X1", {{PodKind::F105, "AB12"}, {PodKind::F107, "X1"}}},
        {" f104 : AB12 , ", {{PodKind::F104, "AB12"}}},
        {"F106:AB12,F105,:X1,F105:,F105:TOOLONG99,F105:A-1", {}},
        {"F105:AB12,F107:AB12", {{PodKind::F105, "AB12"}}},
        // One port name per pod: serials differing only in case are one.
        {"F105:AB12,F107:ab12,F105:Ab12", {{PodKind::F105, "AB12"}}},
        {"F105:\xC3\x84" // "Ä" in UTF-8
         "B,F105:\xC4"   // and in Latin-1
         "B,F107:X1",
         {{PodKind::F107, "X1"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usbsim::ParseUsbPods(c.text), c.pods) << c.text;
    }
}

class SimulationLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        library_ = ::LoadLibraryA((Folder() + "ZelmUsbSim.dll").c_str());
        ASSERT_NE(library_, nullptr);
        const auto get = reinterpret_cast<GetDeviceAccessTableProc>(
            reinterpret_cast<void*>(::GetProcAddress(library_, kGetDeviceAccessTableExport)));
        ASSERT_NE(get, nullptr);
        EXPECT_EQ(get(sizeof(DeviceAccessTable) + 8), nullptr) << "a larger table is not served";
        table = get(sizeof(DeviceAccessTable));
        ASSERT_NE(table, nullptr);
    }

    void TearDown() override
    {
        for (const std::string& violation : usbsim::SimulationViolations()) {
            ADD_FAILURE() << violation;
        }
    }

    std::vector<std::string> InstanceIds(const GUID& guid, bool presentOnly = true)
    {
        std::vector<std::string> ids;
        void* list = table->OpenInterfaceList(table->context, &guid, presentOnly);
        DeviceInterfaceEntry entry{};
        for (DWORD i = 0; table->GetInterface(table->context, list, &guid, i, &entry); ++i) {
            ids.emplace_back(entry.instanceId);
        }
        table->CloseInterfaceList(table->context, list);
        return ids;
    }

    // Writes 0x5A to pod register 0x0122 through the command pipe, as the
    // pod link's record write does.
    bool WriteRegisterRecord(HANDLE pod) const
    {
        std::vector<std::uint8_t> buffer = tabletest::PipeBuffer(0x04, {0x00, 0x01, 0x22, 0x5A}, 4);
        DWORD returned = 0;
        return table->DeviceIoControl(table->context, pod, IOCTL_USBDRV_PIPE_TRANSFER, buffer.data(),
                                      static_cast<DWORD>(buffer.size()), buffer.data(),
                                      static_cast<DWORD>(buffer.size()), &returned, nullptr);
    }

    const DeviceAccessTable* table = nullptr;

private:
    HMODULE library_ = nullptr;
};

TEST_F(SimulationLibrary, PodsFollowTheSetting)
{
    usbsim::UsbPodsScope setting("F105:AB12, F107:X1");
    ASSERT_TRUE(usbsim::SettleSimulation());
    EXPECT_EQ(InstanceIds(kOlderPod), std::vector<std::string>{"USB\\VID_A7C3&PID_F105\\AB12"});
    EXPECT_EQ(InstanceIds(kVornPod), std::vector<std::string>{"USB\\VID_A7C3&PID_F107\\X1"});

    setting.SetPods("F107:X1");
    usbsim::SettleSimulation();
    EXPECT_TRUE(InstanceIds(kOlderPod).empty());
    EXPECT_EQ(InstanceIds(kOlderPod, false).size(), 1u) << "a pod that left stays enumerable";

    // Another process changes the setting; the library follows by itself:
    // the pod's arrival is announced with no call into the table between.
    tabletest::NoticeWindow window;
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kOlderPod;
    HDEVNOTIFY notice = table->RegisterNotification(table->context, window.Handle(), &filter,
                                                    DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(notice, nullptr);
    const std::string add = "reg add \"HKCU\\Software\\Varnhet\\Zelm Simulation\" /f /v ";
    ASSERT_EQ(simtest::RunProgram(add + "USB_PODS /d F105:CD34,F107:X1"), 0u);
    const auto notices = window.WaitFor(1);
    ASSERT_FALSE(notices.empty()) << "no arrival announced";
    EXPECT_EQ(notices.front().event, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    EXPECT_NE(notices.front().path.find("CD34"), std::string::npos) << notices.front().path;
    table->UnregisterNotification(table->context, notice);
    usbsim::SettleSimulation();
    EXPECT_EQ(InstanceIds(kOlderPod), std::vector<std::string>{"USB\\VID_A7C3&PID_F105\\CD34"});

    setting.SetPods("");
    usbsim::SettleSimulation();
    EXPECT_TRUE(InstanceIds(kOlderPod).empty());
    EXPECT_TRUE(InstanceIds(kVornPod).empty());
}

// A second process that switches the simulation on sees the same pods.
TEST_F(SimulationLibrary, SamePodsInAnotherProcess)
{
    usbsim::UsbPodsScope setting("F105:AB12,F107:X1,F105:EF56");
    usbsim::SettleSimulation();
    const std::string listing = Folder() + "probe-listing.txt";
    const std::string probe = Folder() + "UsbSimProbe.exe";
    ASSERT_EQ(simtest::RunProgram(Quoted(probe) + " " + Quoted(listing)), 0u);
    std::ifstream file(listing);
    std::vector<std::string> theirs;
    for (std::string line; std::getline(file, line);) {
        theirs.push_back(line);
    }
    std::vector<std::string> ours = InstanceIds(kOlderPod);
    for (const std::string& id : InstanceIds(kVornPod)) {
        ours.push_back(id);
    }
    EXPECT_EQ(ours.size(), 3u);
    EXPECT_EQ(theirs, ours);
}

// A process whose thread ends with a read pending on a silent pod ends:
// the thread's end cancels the read down to the bus, and the read ends as
// aborted. The next process opens that pod and does the same.
TEST_F(SimulationLibrary, ThreadEndCancelsAReadOnASilentPod)
{
    usbsim::UsbPodsScope setting("F105:AB12");
    setting.SetKnob(usbsim::kKnobSilent, 1);
    usbsim::SettleSimulation();
    const std::string probe = Folder() + "UsbSimProbe.exe";
    const std::string result = Folder() + "probe-read.txt";
    for (const char* run : {"first process", "next process"}) {
        SCOPED_TRACE(run);
        ::DeleteFileA(result.c_str());
        ASSERT_EQ(simtest::RunProgram(Quoted(probe) + " --read-then-end " + Quoted(result), 60000),
                  0u)
            << "the process did not end";
        std::ifstream file(result);
        const std::string text((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "submitted 997\nafter the thread's end 995\n")
            << "pending (ERROR_IO_PENDING), then aborted (ERROR_OPERATION_ABORTED)";
    }
}

// A knob of the setting reaches the pods: a stalled vendor request.
TEST_F(SimulationLibrary, KnobsReachThePods)
{
    usbsim::UsbPodsScope setting("F105:AB12");
    setting.SetKnob(usbsim::kKnobStallRequest, 0xB3);
    usbsim::SettleSimulation();
    const char path[] = "\\\\?\\USB#VID_A7C3&PID_F105#AB12#{9C2E5A12-B7D4-4F63-A1E8-5D07C3B94F2A}";
    HANDLE pod = table->OpenDevice(table->context, path, GENERIC_READ | GENERIC_WRITE, 0, 0);
    ASSERT_NE(pod, INVALID_HANDLE_VALUE);
    std::vector<std::uint8_t> buffer(usbdrv::kHeaderSize);
    UsbTransferHeader header{};
    header.bmRequestType = 0x40;
    header.bRequest = 0xB3;
    header.TimeoutSeconds = 1;
    header.DataOffset = usbdrv::kHeaderSize;
    std::memcpy(buffer.data(), &header, sizeof header);
    DWORD returned = 0;
    EXPECT_TRUE(table->DeviceIoControl(table->context, pod, IOCTL_USBDRV_CONTROL_TRANSFER,
                                       buffer.data(), usbdrv::kHeaderSize, buffer.data(),
                                       usbdrv::kHeaderSize, &returned, nullptr));
    std::memcpy(&header, buffer.data(), sizeof header);
    EXPECT_EQ(header.UsbdStatus, 0xC0000004u) << "stalled";
    EXPECT_TRUE(table->CloseDevice(table->context, pod));
}

// LOG_FILE names each USB pod by the port it is opened by, as "LPT1" names a
// parallel-port pod.
TEST_F(SimulationLibrary, LogFileNamesEachPodByItsPort)
{
    const std::string logFile = Folder() + "usb-pods.log";
    ::DeleteFileA(logFile.c_str());
    usbsim::UsbPodsScope setting("F105:AB12,F105:ef78");
    setting.SetText(portkit::kLogFile, logFile);
    ASSERT_TRUE(usbsim::SettleSimulation());
    for (const char* serial : {"AB12", "ef78"}) {
        const std::string path = std::string("\\\\?\\USB#VID_A7C3&PID_F105#") + serial +
                                 "#{9C2E5A12-B7D4-4F63-A1E8-5D07C3B94F2A}";
        HANDLE pod =
            table->OpenDevice(table->context, path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, 0);
        ASSERT_NE(pod, INVALID_HANDLE_VALUE) << path;
        EXPECT_TRUE(WriteRegisterRecord(pod));
        EXPECT_TRUE(table->CloseDevice(table->context, pod));
    }
    std::ifstream file(logFile);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "USB/AB12 write 0x00:0x0122=0x5A"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "USB/EF78 write 0x00:0x0122=0x5A"),
              lines.end());
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.rfind("USB/AB12 ", 0) == 0 || line.rfind("USB/EF78 ", 0) == 0) << line;
    }
}

// LOG_FILE is added to by every module and process that runs pods at once:
// the lines of the USB pods here and those of another writer of the
// simulation (a parallel-port pod, another process) all land whole. A name
// outside the system code page is the file it names.
TEST_F(SimulationLibrary, LogFileTakesWholeLinesBesideAnotherWriter)
{
    const std::wstring logFile = winsupport::Utf8ToWide(Folder()) + L"pods-\u0436\u4F8B.log";
    ::DeleteFileW(logFile.c_str());
    usbsim::UsbPodsScope setting("F105:AB12");
    {
        const auto key =
            winsupport::OpenRegKey(HKEY_CURRENT_USER, portkit::kSimulationKey, KEY_SET_VALUE);
        ASSERT_EQ(::RegSetValueExW(key.Get(), L"LOG_FILE", 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(logFile.c_str()),
                                   static_cast<DWORD>((logFile.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    ASSERT_TRUE(usbsim::SettleSimulation());
    const char path[] = "\\\\?\\USB#VID_A7C3&PID_F105#AB12#{9C2E5A12-B7D4-4F63-A1E8-5D07C3B94F2A}";
    HANDLE pod = table->OpenDevice(table->context, path, GENERIC_READ | GENERIC_WRITE, 0, 0);
    ASSERT_NE(pod, INVALID_HANDLE_VALUE);

    constexpr int kLines = 1500;
    zelmsim::PodEvent otherEvent =
        zelmsim::PodEvent::Record(zelmsim::PodEventKind::WriteRecord, 0x01, 0x0040, 0x33);
    otherEvent.port = 0;
    const std::string otherLine = otherEvent.Describe();
    std::thread other([&] {
        const auto sink = portkit::LogFileSink(winsupport::WideToUtf8(logFile));
        for (int i = 0; i < kLines; ++i) {
            sink(otherEvent);
        }
    });
    for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE(WriteRegisterRecord(pod));
    }
    other.join();
    EXPECT_TRUE(table->CloseDevice(table->context, pod));
    setting.ClearKnob(portkit::kLogFile);
    usbsim::SettleSimulation(); // the library lets the file go

    std::ifstream file(std::filesystem::path(logFile), std::ios::binary);
    ASSERT_TRUE(file) << "no file under the name LOG_FILE gives";
    int others = 0;
    int writes = 0;
    for (std::string line; std::getline(file, line);) {
        if (line == otherLine) {
            ++others;
        } else if (line == "USB/AB12 write 0x00:0x0122=0x5A") {
            ++writes;
        } else {
            EXPECT_EQ(line.rfind("USB/AB12 ", 0), 0u) << "a line cut or mixed: " << line;
        }
    }
    EXPECT_EQ(others, kLines) << "the other writer's lines";
    EXPECT_EQ(writes, kLines) << "one line per write to the pod";
    file.close();
    ::DeleteFileW(logFile.c_str());
}

} // namespace
