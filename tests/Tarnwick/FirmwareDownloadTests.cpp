// Firmware image files and the download into the Vorn pod's controller: the
// requests a to n in order, the serial number bytes, the switch that skips
// it, record lengths that name bytes beyond the record, and the answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "UsbTestBench.h"
#include "usb/FirmwareDownload.h"
#include "usb/UsbCore.h"

namespace {

using usbtest::PodKind;
using usbtest::UsbTestPod;

// The parts of a control transfer that the order of the steps is judged by. Data bytes are left
// out and checked separately.
struct Request {
    std::uint8_t request;
    bool in;
    std::uint16_t value;
    std::uint16_t length;
    std::uint32_t timeoutSeconds;

    bool operator==(const Request&) const = default;
};

// Lets gtest print a mismatch in readable form: the first request of a full run appears as "a0 IN
// 1fc0 n16 t4". The request goes through int because a one-byte value would be printed as a
// character.
std::ostream& operator<<(std::ostream& out, const Request& r)
{
    return out << std::hex << int{r.request} << (r.in ? " IN " : " OUT ") << r.value << " n"
               << std::dec << r.length << " t" << r.timeoutSeconds;
}

std::vector<Request> VendorRequests(const scripted::ScriptedDeviceAccess& access)
{
    std::vector<Request> requests;
    for (const auto& call : access.CallsOf(IOCTL_USBDRV_CONTROL_TRANSFER)) {
        const UsbTransferHeader h = call.Header();
        // Bits 5 and 6 give the kind of request, and 0x40 means vendor, so standard requests made
        // while opening do not show up in the list. Bit 7 marks the direction from the device:
        // 0xC0 passes as a read and 0x40 as a write.
        if ((h.bmRequestType & 0x60) == 0x40) {
            requests.push_back(
                {h.bRequest, (h.bmRequestType & 0x80) != 0, h.wValue, h.wLength, h.TimeoutSeconds});
        }
    }
    return requests;
}

// One record of `length` valid bytes (the field as given) at `address`.
std::vector<char> RecordBytes(std::uint16_t length, std::uint16_t address, std::uint8_t fill)
{
    // Length and address are stored low byte first, so 0x1F80 becomes 0x80, 0x1F. The fill covers
    // the whole data area whatever the length says, and the length is not checked, which lets a
    // test write 65 or 0xFFFF.
    std::vector<char> bytes(FirmwareRecord::kSize, static_cast<char>(fill));
    bytes[0] = static_cast<char>(length);
    bytes[1] = static_cast<char>(length >> 8);
    bytes[2] = static_cast<char>(address);
    bytes[3] = static_cast<char>(address >> 8);
    return bytes;
}

// Sets a variable for the length of a block. The end removes it and does not bring back an earlier
// value, which suits these tests because SetUp clears the skip variable as well.
class EnvironmentScope {
public:
    EnvironmentScope(const char* name, const char* value) : name_(name)
    {
        ::SetEnvironmentVariableA(name_, value);
    }
    ~EnvironmentScope() { ::SetEnvironmentVariableA(name_, nullptr); }

private:
    // Only the pointer is kept, so the name must outlive the object.
    const char* name_;
};

class FirmwareDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test runs going on at the same time out of each other's folder.
        folder = std::filesystem::temp_directory_path() /
                 ("zelm-fw-" + std::to_string(::GetCurrentProcessId()));
        std::filesystem::create_directories(folder);
        // The second record ends at 0x1FBF, right below the serial area. The third lies in that
        // area and must not be sent: its 0xB2 bytes give way to the serial number.
        WriteFile("base.fwm", {RecordBytes(16, 0x0000, 0xB0), RecordBytes(64, 0x1F80, 0xB1),
                               RecordBytes(8, 0x1FC0, 0xB2)});
        // One record in low and one in high memory, because the two are loaded in different steps
        // and with different requests.
        WriteFile("firmware.fwm", {RecordBytes(32, 0x0100, 0xF0), RecordBytes(4, 0x2400, 0xF1)});
        ::SetEnvironmentVariableA(FirmwareDownload::kSkipVariable, nullptr);
    }
    void TearDown() override
    {
        std::filesystem::remove_all(folder);
        EXPECT_EQ(bench.access.PendingRequests(), 0);
        // What follows the << is evaluated only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(bench.access.Violations().empty()) << bench.access.Violations().front();
    }

    std::string Path(const char* name) const { return (folder / name).string(); }
    void WriteFile(const char* name, std::initializer_list<std::vector<char>> records) const
    {
        std::ofstream file(Path(name), std::ios::binary);
        for (const auto& record : records) {
            file.write(record.data(), static_cast<std::streamsize>(record.size()));
        }
    }
    // A Vorn pod opened without the download, ready for one.
    CUSBCore& Pod(const char* serial = "AB12C")
    {
        pod = &bench.Add(PodKind::Vorn, serial);
        core = std::make_unique<CVornUSBCore>(bench.Table());
        EXPECT_EQ(core->Open(0, kVornPodInterfaceGuid, "", ""), S_OK);
        // Drops the requests made by Open, so that a test sees only those of its own
        // DownloadFirmware call.
        bench.access.ClearCalls();
        return *core;
    }

    std::filesystem::path folder;
    usbtest::UsbTestBench bench;
    UsbTestPod* pod = nullptr;
    // Declared after the bench and therefore destroyed before it, while the table it was made with
    // still exists.
    std::unique_ptr<CUSBCore> core;
};

TEST_F(FirmwareDownloadTest, RequestsInOrder)
{
    CUSBCore& vorn = Pod();
    EXPECT_EQ(vorn.DownloadFirmware(Path("base.fwm"), Path("firmware.fwm")),
              FirmwareDownload::kDone);
    // The comparison covers order, sizes and time-outs alike. Steps f and l have no entry, as no
    // vendor request goes out between e and g or between k and m.
    const std::vector<Request> expected{
        {0xA0, true, 0x1FC0, 16, 4},                               // a: read the serial area
        {0xA0, false, 0xE600, 1, 1},                               // b: hold
        {0xA0, false, 0x0000, 16, 4},                              // c: base records below 0x1FC0
        {0xA0, false, 0x1F80, 64, 4}, {0xA0, false, 0x1FC0, 8, 4}, // d: serial
        {0xA0, false, 0xE600, 1, 1},                               // e: run
        {0xA3, false, 0x2400, 4, 4},  // g: high memory while the base image runs
        {0xA0, false, 0xE600, 1, 1},  // h: hold
        {0xA0, false, 0x0100, 32, 4}, // i: low memory
        {0xA0, false, 0x1FC0, 8, 4},  // j: serial
        {0xA0, false, 0xE600, 1, 1},  // k: run
        {0xA0, true, 0x1FC0, 64, 4},  // m: read back
        {0x06, true, 0x0303, 32, 4},  // n: the serial as string 3
    };
    EXPECT_EQ(VendorRequests(bench.access), expected);
    const auto calls = bench.access.CallsOf(IOCTL_USBDRV_CONTROL_TRANSFER);
    std::vector<std::vector<std::uint8_t>> serials;
    for (const auto& call : calls) {
        // Keeps the writes to the serial area, steps d and j. The reads of the same address in a
        // and m have bit 7 set and drop out.
        if (call.Header().wValue == 0x1FC0 && !(call.Header().bmRequestType & 0x80)) {
            serials.push_back(call.Data());
        }
    }
    // "AB12C" in ASCII, filled up with zeros to eight bytes.
    const std::vector<std::uint8_t> serial{0x41, 0x42, 0x31, 0x32, 0x43, 0, 0, 0};
    EXPECT_EQ(serials, (std::vector<std::vector<std::uint8_t>>{serial, serial}));
    // One byte from the base image and the last byte of each firmware record, the 4 bytes from
    // 0x2400 and the 32 from 0x0100, show that the data arrived in full.
    EXPECT_EQ(pod->controllerMemory[0x1F80], 0xB1);
    EXPECT_EQ(pod->controllerMemory[0x2403], 0xF1);
    EXPECT_EQ(pod->controllerMemory[0x0100 + 31], 0xF0);
    EXPECT_FALSE(pod->cpuHeld);
}

TEST_F(FirmwareDownloadTest, MissingFirmwareFileStillSendsEveryStep)
{
    CUSBCore& vorn = Pod();
    EXPECT_EQ(vorn.DownloadFirmware(Path("base.fwm"), Path("absent.fwm")),
              FirmwareDownload::kNoFirmwareFile);
    const auto requests = VendorRequests(bench.access);
    // The 13 requests of a full run less the single record in each of g and i.
    EXPECT_EQ(requests.size(), 11u) << "a to n without records in g and i";
    EXPECT_EQ(requests.back(), (Request{0x06, true, 0x0303, 32, 4}));
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const Request& r) { return r.request == 0xA3; }),
              0);
}

TEST_F(FirmwareDownloadTest, SwitchedOffOnlyByALowerCaseN)
{
    CUSBCore& vorn = Pod();
    {
        EnvironmentScope skip(FirmwareDownload::kSkipVariable, "no");
        EXPECT_EQ(vorn.DownloadFirmware(Path("base.fwm"), Path("firmware.fwm")), 0);
        // Skipping comes before any traffic: not even the serial area is read.
        EXPECT_TRUE(bench.access.Calls().empty());
    }
    for (const char* value : {"No", "yes", ""}) {
        EnvironmentScope skip(FirmwareDownload::kSkipVariable, value);
        // Without this the calls of earlier rounds would add up, giving 26 in the second.
        bench.access.ClearCalls();
        vorn.DownloadFirmware(Path("base.fwm"), Path("firmware.fwm"));
        EXPECT_EQ(VendorRequests(bench.access).size(), 13u) << value;
    }
}

TEST_F(FirmwareDownloadTest, RecordLengthsBeyondTheRecordAreSkipped)
{
    // Lengths 0, 65 and 0xFFFF do not fit the 64 data bytes of a record. The valid record comes
    // last to show that loading goes on after the skipped ones.
    WriteFile("odd.fwm", {RecordBytes(0, 0x0200, 0xC0), RecordBytes(65, 0x0300, 0xC1),
                          RecordBytes(0xFFFF, 0x0400, 0xC2), RecordBytes(64, 0x0500, 0xC3)});
    CUSBCore& vorn = Pod();
    vorn.DownloadFirmware(Path("base.fwm"), Path("odd.fwm"));
    std::vector<std::uint16_t> loaded;
    for (const Request& r : VendorRequests(bench.access)) {
        // This window holds the addresses of odd.fwm alone: the base image's records lie at 0x0000
        // and from 0x1F80 up, the control address at 0xE600.
        if (r.request == 0xA0 && r.value >= 0x0200 && r.value < 0x0600) {
            loaded.push_back(r.value);
            EXPECT_LE(r.length, 64);
        }
    }
    EXPECT_EQ(loaded, std::vector<std::uint16_t>{0x0500});
}

TEST_F(FirmwareDownloadTest, AnswerFromTheSerialStringAfterwards)
{
    // The answer depends on whether the string read back in step n equals the serial known at
    // open. A length byte of 1 is shorter than the two-byte descriptor header, and 30 claims more
    // than the 6 bytes delivered; both must count as a mismatch.
    const struct {
        const char* name;
        std::optional<std::vector<std::uint8_t>> reply; // none: the pod's own
        bool stall;
        int answer;
    } cases[] = {
        {"the serial known at open", std::nullopt, false, FirmwareDownload::kDone},
        {"eight characters", scripted::descriptors::String(L"AB12CDEF"), false,
         FirmwareDownload::kSerialMismatch},
        {"another text", scripted::descriptors::String(L"ZZ"), false,
         FirmwareDownload::kSerialMismatch},
        {"length byte 1", std::vector<std::uint8_t>{1, 3, 'A', 0}, false,
         FirmwareDownload::kSerialMismatch},
        {"length beyond what came", std::vector<std::uint8_t>{30, 3, 'A', 0, 'B', 0}, false,
         FirmwareDownload::kSerialMismatch},
        {"step n stalls", std::nullopt, true, FirmwareDownload::kSerialMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        usbtest::UsbTestBench local;
        UsbTestPod& vornPod = local.Add(PodKind::Vorn, "AB12C");
        vornPod.knobs.serialReply = c.reply;
        if (c.stall) {
            // Step n is the one that uses request 0x06. Its failure gives the same answer as a
            // different text, so a caller cannot tell the two apart.
            vornPod.knobs.stalledRequests = {0x06};
        }
        CVornUSBCore vorn(local.Table());
        ASSERT_EQ(vorn.Open(0, kVornPodInterfaceGuid, "", ""), S_OK);
        EXPECT_EQ(vorn.DownloadFirmware(Path("base.fwm"), Path("firmware.fwm")), c.answer);
    }
    // Eight characters known at open and read back alike.
    usbtest::UsbTestBench local;
    // Eight characters fill the serial field completely, with no zero behind them.
    local.Add(PodKind::Vorn, "AB12CDEF");
    CVornUSBCore vorn(local.Table());
    ASSERT_EQ(vorn.Open(0, kVornPodInterfaceGuid, "", ""), S_OK);
    EXPECT_EQ(vorn.DownloadFirmware(Path("base.fwm"), Path("firmware.fwm")),
              FirmwareDownload::kDone);
}

TEST_F(FirmwareDownloadTest, OpenRunsTheDownloadBeforeTheEndpointsAreUsed)
{
    bench.Add(PodKind::Vorn, "AB12C");
    CVornUSBCore vorn(bench.Table());
    ASSERT_EQ(vorn.Open(0, kVornPodInterfaceGuid, Path("base.fwm"), Path("firmware.fwm")), S_OK);
    // The calls are not cleared after Open here, so the full count also shows that opening adds no
    // vendor request of its own to those of the download.
    EXPECT_EQ(VendorRequests(bench.access).size(), 13u);
    EXPECT_NE(vorn.NumberedEndpoint(8), nullptr);
    ByteVector records{0x40, 0x01, 0x22, 0x00};
    EXPECT_EQ(vorn.RunCommand(records), S_OK);
}

TEST_F(FirmwareDownloadTest, ImageFiles)
{
    // The files are named after their sizes. Two records of 68 bytes, 4 for length and address and
    // 64 for data, make 136; the remaining 4 or 14 bytes are too few for a third record and are
    // ignored without an error.
    WriteFile("140.fwm", {RecordBytes(1, 0, 0), RecordBytes(2, 0, 0), std::vector<char>(4)});
    WriteFile("150.fwm", {RecordBytes(1, 0, 0), RecordBytes(2, 0x1234, 0), std::vector<char>(14)});
    for (const char* name : {"140.fwm", "150.fwm"}) {
        std::vector<FirmwareRecord> records;
        EXPECT_EQ(LoadFirmwareRecords(Path(name), records), 0);
        EXPECT_EQ(records.size(), 2u) << name;
    }
    std::vector<FirmwareRecord> records;
    EXPECT_EQ(LoadFirmwareRecords(Path("150.fwm"), records), 0);
    EXPECT_EQ(records[1].length, 2);
    EXPECT_EQ(records[1].address, 0x1234);
    std::vector<FirmwareRecord> none;
    EXPECT_EQ(LoadFirmwareRecords(Path("absent.fwm"), none), 1);
    EXPECT_TRUE(none.empty());

    // 130 bytes split into chunks of 64, 64 and 2. Each byte holds its own index, so the records
    // must begin with 0, 64 and 128.
    ByteVector image(130);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i);
    }
    // Answers with the number of records written.
    EXPECT_EQ(SaveFirmwareRecords(Path("saved.fwm"), {{0x1000, image}}), 3);
    std::vector<FirmwareRecord> saved;
    ASSERT_EQ(LoadFirmwareRecords(Path("saved.fwm"), saved), 0);
    ASSERT_EQ(saved.size(), 3u);
    const std::pair<std::uint16_t, std::uint16_t> expected[] = {
        {64, 0x1000}, {64, 0x1040}, {2, 0x1080}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(saved[i].length, expected[i].first);
        EXPECT_EQ(saved[i].address, expected[i].second);
        EXPECT_EQ(saved[i].data[0], image[64 * i]);
    }
    EXPECT_EQ(saved[2].data[2], 0) << "zero bytes after the chunk";
    // The last record takes its full size in the file although it carries only two bytes.
    EXPECT_EQ(std::filesystem::file_size(Path("saved.fwm")), 3 * FirmwareRecord::kSize);
    // The folders do not exist, so the file cannot be created and the count is 0.
    EXPECT_EQ(SaveFirmwareRecords((folder / "no" / "such" / "x.fwm").string(), {{0, image}}), 0);
}

} // namespace
