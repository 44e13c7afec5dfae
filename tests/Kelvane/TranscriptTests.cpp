// The debug output of one full run, line for line against the checked-in
// transcript (FullRun.transcript): the prefixes, the unprefixed removal and
// privilege lines, and the order of every step.
#include "InstallTest.h"

namespace kelvane_test {
namespace {

using TranscriptTest = InstallTest;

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
    // Devices of the USB class other than the test's own would add lines.
    if (!PhantomPods::UsbClassDevices().empty()) {
        GTEST_SKIP() << "the prefix's USB class holds devices of its own";
    }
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
}

} // namespace
} // namespace kelvane_test
