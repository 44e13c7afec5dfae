// The debug output of one full run, line for line against the checked-in
// transcript (FullRun.transcript): the prefixes, the unprefixed removal and
// privilege lines, and the order of every step.
#include "InstallTest.h"

namespace kelvane_test {
namespace {

// A device of another maker in the USB class, as a machine's own devices
// are; it goes again when the test ends (and one a cut-short run left, first).
class ForeignUsbDevice {
public:
    explicit ForeignUsbDevice(PhantomPods& pods) : id_(Made(pods)) {}
    ~ForeignUsbDevice() { PhantomPods::Remove(id_); }
    ForeignUsbDevice(const ForeignUsbDevice&) = delete;
    ForeignUsbDevice& operator=(const ForeignUsbDevice&) = delete;

    const std::string& Id() const noexcept { return id_; }

private:
    static std::string Made(PhantomPods& pods)
    {
        constexpr const char* kHardwareId = "USB\\VID_0F0F&PID_0001";
        constexpr const char* kSerial = "KVT0009";
        PhantomPods::Remove(std::string(kHardwareId) + "\\" + kSerial);
        return pods.Add({.hardwareId = kHardwareId, .serial = kSerial});
    }

    std::string id_;
};

// The run sees a USB class of the test's own: other devices there, which
// would add lines, are set aside for it.
class TranscriptTest : public InstallTest {
protected:
    ForeignUsbDevice foreign_{pods_};
    UsbClassAsideScope aside_;
};

// The source folder differs between build folders: "<source>" stands for it.
std::vector<std::string> WithSourcePlaceholder(std::vector<std::string> lines,
                                               const std::string& folder)
{
    for (auto& line : lines) {
        for (std::size_t at = line.find(folder); at != std::string::npos; at = line.find(folder)) {
            line.replace(at, folder.size(), "<source>");
        }
    }
    return lines;
}

TEST_F(TranscriptTest, FullRunWritesTheCheckedInTranscript)
{
    ASSERT_EQ(Count(aside_.SetAside(), foreign_.Id()), 1u);
    ASSERT_EQ(PhantomPods::UsbClassDevices(), std::vector<std::string>{});
    PlaceStoredInf("oem4701");
    pods_.Add({.hardwareId = kF104,
               .serial = "KVT0001",
               .infSection = "QJZELMFW",
               .matchingDeviceId = kF104,
               .infPath = "oem4701.inf"});
    pods_.Add({.hardwareId = kF105,
               .serial = "KVT0002",
               .infSection = "QJZELM",
               .matchingDeviceId = kF105,
               .configFlags = 0x0});
    pods_.Add({.hardwareId = kF107, .serial = "KVT0003", .driverKey = false});
    const SourceFolder source("transcript");

    // F104 attached but its update fails (the fallback installs it), no F105
    // attached, F107 updated.
    const auto outcome = Run({.version = "winxp64",
                              .folder = source.Path(),
                              .newdevDouble = true,
                              .newdevAnswers = std::string(kF104) + "=2;" + kF105 + "=0xE000020B"});

    EXPECT_EQ(outcome.result, 2);
    EXPECT_EQ(WithSourcePlaceholder(outcome.transcript, source.Path()),
              ReadLines(TestFolder() + "\\FullRun.transcript"));
    EXPECT_TRUE(PhantomPods::State(foreign_.Id()).inTree) << "the installer left it alone";
}

} // namespace
} // namespace kelvane_test
