// The firmware script replayed at device start, from a file the device's
// "DriverEXECSCRIPT" value names through the host's file namespace: the
// records that are sent, skipped or stop the replay, and hostile files that
// end it without a hang or an access outside the buffer. Whatever the
// script does, the device starts and works.
#include <filesystem>
#include <fstream>

#include "DriverFixture.h"

namespace {

using drivertest::Bytes;
using drivertest::DriverFixture;
using drivertest::EndpointBehaviour;
using drivertest::MakeStandardDevice;
using drivertest::TestDevice;
using zelmsim::usb::ControlReply;
using zelmsim::usb::SetupPacket;

// One FirmwareScriptRecord; size and dataLength default to what data gives.
struct ScriptRecord {
    UCHAR requestType = 0x40;
    UCHAR request = 0xA0;
    USHORT value = 0;
    USHORT index = 0;
    Bytes data = {};
    std::optional<ULONG> size = {};
    std::optional<ULONG> dataLength = {};
    UCHAR skip = 0;
    UCHAR configuration = 0;
    UCHAR interfaceNumber = 0;
    UCHAR alternate = 0;
    UCHAR flag = 0;
    USHORT headSize = 32;
    ULONG timeout = 1;
    const char* magic = "QSPT";
    // The bytes the file holds of it; default: its size, at least its head and data.
    std::optional<std::size_t> bytes = {};

    Bytes Encode() const
    {
        const ULONG recordSize = size.value_or(32 + static_cast<ULONG>(data.size()));
        const std::size_t whole = std::max<std::size_t>(32 + data.size(), recordSize);
        Bytes bytes(whole);
        std::copy_n(magic, 4, bytes.begin());
        Put32(bytes, 4, recordSize);
        bytes[8] = static_cast<std::uint8_t>(headSize);
        bytes[9] = static_cast<std::uint8_t>(headSize >> 8);
        bytes[10] = skip;
        bytes[11] = configuration;
        bytes[12] = interfaceNumber;
        bytes[13] = alternate;
        bytes[14] = flag;
        bytes[15] = requestType;
        bytes[16] = request;
        bytes[18] = static_cast<std::uint8_t>(value);
        bytes[19] = static_cast<std::uint8_t>(value >> 8);
        bytes[20] = static_cast<std::uint8_t>(index);
        bytes[21] = static_cast<std::uint8_t>(index >> 8);
        Put32(bytes, 24, timeout);
        Put32(bytes, 28, dataLength.value_or(static_cast<ULONG>(data.size())));
        std::copy(data.begin(), data.end(), bytes.begin() + 32);
        bytes.resize(this->bytes.value_or(whole));
        return bytes;
    }

    static void Put32(Bytes& bytes, std::size_t at, ULONG value)
    {
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
};

Bytes Script(const std::vector<Bytes>& parts)
{
    Bytes script;
    for (const Bytes& part : parts) {
        script.insert(script.end(), part.begin(), part.end());
    }
    return script;
}

class Scripts : public DriverFixture {
protected:
    void SetUp() override
    {
        folder_ = std::filesystem::temp_directory_path() / "qjwdm-scripts";
        std::filesystem::create_directories(folder_);
        host.MapFiles(L"\\SystemRoot\\", folder_.wstring() + L"\\");
    }

    // Starts a standard device (taking every vendor request) whose script
    // is this file; the vendor requests it received, in order.
    std::vector<SetupPacket> StartWith(const Bytes& script, TestDevice* custom = nullptr)
    {
        {
            std::ofstream file(folder_ / "ZELMADA.SPT", std::ios::binary | std::ios::trunc);
            file.write(reinterpret_cast<const char*>(script.data()),
                       static_cast<std::streamsize>(script.size()));
        }
        device = custom ? custom : &NewDevice();
        if (!custom) {
            MakeStandardDevice(*device);
        }
        for (UCHAR type : {UCHAR(0x40), UCHAR(0xC0)}) {
            device->controlRules.push_back(
                {type, 0xA0, {}, {}, {ControlReply::Kind::Data, Bytes{1, 2, 3, 4}, 0}});
        }
        const kernelhost::Arrival arrival =
            Arrive(*device, {.hardwareKey = {{L"DriverEXECSCRIPT", L"\\SystemRoot\\ZELMADA.SPT"}}});
        EXPECT_EQ(arrival.status, STATUS_SUCCESS) << "the device starts whatever the script";
        pdo = arrival.physical;
        fdo = arrival.function;
        std::vector<SetupPacket> vendor;
        for (const SetupPacket& setup : device->ControlRequests()) {
            if ((setup.requestType & 0x60) == 0x40) {
                vendor.push_back(setup);
            }
        }
        return vendor;
    }

    // The device works: a transfer goes through, then it is removed.
    void ExpectWorkingThenRemove()
    {
        ASSERT_NE(fdo, nullptr);
        EXPECT_EQ(ExtensionOf(fdo)->IoState, static_cast<ULONG>(IoStateAccept));
        Bytes data(10, 1);
        EXPECT_EQ(Transfer(fdo, 0x01, data.data(), 10).BytesTransferred, 10u);
        Settle(fdo);
        EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
    }

    TestDevice* device = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;

private:
    std::filesystem::path folder_;
};

TEST_F(Scripts, RecordsSentAndSkipped)
{
    const Bytes eight{1, 2, 3, 4, 5, 6, 7, 8};
    const struct {
        const char* name;
        Bytes script;
        std::vector<UCHAR> requestsSent; // bRequest of each vendor request
        std::vector<USHORT> lengths;
    } cases[] = {
        {"one record of 40 bytes",
         ScriptRecord{.value = 0xE600, .data = eight}.Encode(),
         {0xA0},
         {8}},
        {"data 4, size 37: skipped",
         Script({ScriptRecord{.data = {1, 2, 3, 4}, .size = 37}.Encode(),
                 ScriptRecord{.request = 0xA1}.Encode()}),
         {0xA1},
         {0}},
        {"data 4, size 36: sent",
         ScriptRecord{.data = {1, 2, 3, 4}, .size = 36}.Encode(),
         {0xA0},
         {4}},
        {"skip byte 1, the walk goes on",
         Script({ScriptRecord{.skip = 1}.Encode(), ScriptRecord{.request = 0xA1}.Encode()}),
         {0xA1},
         {0}},
        {"head below 32: skipped",
         Script({ScriptRecord{.headSize = 31}.Encode(), ScriptRecord{.request = 0xA1}.Encode()}),
         {0xA1},
         {0}},
        {"flag 1: switches only, the walk goes on",
         Script({ScriptRecord{.flag = 1}.Encode(), ScriptRecord{.request = 0xA1}.Encode()}),
         {0xA1},
         {0}},
        {"an IN request receives into its record",
         ScriptRecord{.requestType = 0xC0, .data = Bytes(4)}.Encode(),
         {0xA0},
         {4}},
        {"second magic wrong: the first was sent",
         Script({ScriptRecord{}.Encode(), ScriptRecord{.request = 0xA1, .magic = "QSPX"}.Encode()}),
         {0xA0},
         {0}},
        {"file of 20 bytes", Bytes(20, 'Q'), {}, {}},
        {"configuration 1 of one: the replay stops",
         Script(
             {ScriptRecord{.configuration = 1}.Encode(), ScriptRecord{.request = 0xA1}.Encode()}),
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SetupPacket> sent = StartWith(c.script);
        ASSERT_EQ(sent.size(), c.requestsSent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].request, c.requestsSent[i]);
            EXPECT_EQ(sent[i].length, c.lengths[i]);
        }
        ExpectWorkingThenRemove();
    }
}

// Outside input: nothing is read or written outside the buffer (the
// host's guarded pool reports it), nothing hangs, nothing is sent from a
// record that does not fit.
TEST_F(Scripts, HostileFilesEndTheReplay)
{
    const Bytes valid = ScriptRecord{.value = 1}.Encode();
    // A head cut short, whose size claims just what is left.
    const Bytes tail = {'Q', 'S', 'P', 'T', 10, 0, 0, 0, 32, 0};
    const struct {
        const char* name;
        Bytes script;
        std::size_t requestsSent;
    } cases[] = {
        {"a record in the last 31 bytes", Script({valid, tail}), 1},
        {"data past the record",
         ScriptRecord{.data = Bytes(8), .size = 40, .dataLength = 100}.Encode(), 0},
        {"data length 0xFFFFFFFF",
         ScriptRecord{.data = Bytes(8), .dataLength = 0xFFFFFFFFu}.Encode(), 0},
        {"size 0", ScriptRecord{.size = 0}.Encode(), 0},
        {"size 31", Script({ScriptRecord{.size = 31}.Encode(), Bytes(40)}), 0},
        {"size past the file", ScriptRecord{.size = 4000, .bytes = 32}.Encode(), 0},
        {"interface 200", ScriptRecord{.interfaceNumber = 200}.Encode(), 0},
        {"flag 1 then the end", ScriptRecord{.flag = 1}.Encode(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StartWith(c.script).size(), c.requestsSent);
        ExpectWorkingThenRemove();
    }
}

// A configuration the device refuses leaves the one selected at start.
TEST_F(Scripts, FailingConfigurationSwitchKeepsTheFirst)
{
    TestDevice& custom = NewDevice();
    MakeStandardDevice(custom);
    custom.deviceDescriptor = zelmsim::usb::DeviceDescriptor(0xA7C3, 0x0001, 3, 2);
    custom.configurations[1] = custom.configurations[0];
    custom.configurations[1][5] = 2; // bConfigurationValue
    custom.controlRules.push_back({0x00, 9, 2, {}, {ControlReply::Kind::Stall, {}, 0}});
    const auto sent = StartWith(
        Script({ScriptRecord{.configuration = 1}.Encode(), ScriptRecord{.request = 0xA1}.Encode()}),
        &custom);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(EngineOf(fdo)->CurrentConfiguration, 0u);
    EXPECT_EQ(custom.Configuration(), 1);
    ExpectWorkingThenRemove();
}

} // namespace
