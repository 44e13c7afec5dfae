// fnKelvane under per-program Windows versions and tokens: the detection
// lines, the privilege check, and no change to the machine when refused.
#include "InstallTest.h"

namespace kelvane_test {
namespace {

// Checks how far a run gets under a given Windows version or token, and that a refused run leaves
// the machine alone. The refusal tests plant stale registrations, take a Machine() snapshot, run
// the probe and compare the answer, the full transcript and a new snapshot. The accepted versions
// are checked by their opening lines and by one line from the later INF step. The constants are
// lines that several expected transcripts share.
const std::string kMajor = "Updater:    Checking Major Version Information";
const std::string kMinor = "Updater:    Checking Minor Version Information";
// Expected with the group enabled and with it disabled; the line after it tells the two apart.
const std::string kAdminsLine = "Current user is a member of the BUILTIN\\Administrators group";

class VersionTest : public InstallTest {
protected:
    // Stale registrations a run that goes on would remove, so that a refused
    // run shows it changed nothing.
    void AddStalePods()
    {
        // The infPath values must name the files stored below, since a registration without its
        // file would leave less for a wrong removal to change.
        pods_.Add({.hardwareId = kF104,
                   .serial = "KVV0001",
                   .infSection = "QJZELMFW",
                   .matchingDeviceId = kF104,
                   .infPath = "oem4201.inf",
                   .configFlags = 0x1});
        pods_.Add({.hardwareId = kF105,
                   .serial = "KVV0002",
                   .infSection = "QJZELM",
                   .matchingDeviceId = kF105,
                   .infPath = "oem4202.inf"});
        PlaceStoredInf("oem4201");
        PlaceStoredInf("oem4202");
    }
};

// The transcript is the complete expected output, so any further step that writes a line fails the
// test.
struct RefusedVersion {
    const char* version;
    std::vector<std::string> transcript;
};

TEST_F(VersionTest, UnsupportedVersionsAnswerMinusOneAndChangeNothing)
{
    AddStalePods();
    const SourceFolder source("versions");
    // The codes are printed in hex, so version 4.10 reads 0x4 and 0xa. The minor check appears for
    // major version 4, while 6.x goes straight to the error line. The empty version relies on the
    // prefix reporting 6.1.
    const RefusedVersion cases[] = {
        {"win98",
         {kMajor, "Updater:    OS Major Code = 0x4, OS Minor Code = 0xa", kMinor,
          "Updater:    Detected Windows 98"}},
        {"win95",
         {kMajor, "Updater:    OS Major Code = 0x4, OS Minor Code = 0x0", kMinor,
          "Updater:    Detected OSR2.1"}},
        {"",
         {kMajor, "Updater:    OS Major Code = 0x6, OS Minor Code = 0x1",
          "Updater:    Error - Unknown Version of Operating System may not be supported"}},
        {"win10",
         {kMajor, "Updater:    OS Major Code = 0x6, OS Minor Code = 0x2",
          "Updater:    Error - Unknown Version of Operating System may not be supported"}},
    };
    // Taken once for all cases, after the pods and the source folder are in place, so a change
    // made by one case also shows in those after it.
    const MachineState before = Machine();
    for (const auto& refused : cases) {
        SCOPED_TRACE(std::string("version '") + refused.version + "'");
        const auto outcome = Run({.version = refused.version, .folder = source.Path()});
        EXPECT_EQ(outcome.result, -1) << Joined(outcome.transcript);
        EXPECT_EQ(outcome.transcript, refused.transcript);
        EXPECT_TRUE(Machine() == before);
    }
}

// Versions 5.0 and 5.2 both have to give the "Detected Windows 2000" line and go on to a result of
// 0.
TEST_F(VersionTest, WindowsTwoThousandLineGoesOnWithThePrivilegeCheck)
{
    const SourceFolder source("versions");
    const std::pair<const char*, const char*> cases[] = {
        {"win2k", "Updater:    OS Major Code = 0x5, OS Minor Code = 0x0"},
        {"winxp64", "Updater:    OS Major Code = 0x5, OS Minor Code = 0x2"},
    };
    for (const auto& [version, codes] : cases) {
        SCOPED_TRACE(version);
        const auto outcome = Run({.version = version, .folder = source.Path()});
        EXPECT_EQ(outcome.result, 0) << Joined(outcome.transcript);
        const std::vector<std::string> opening = {kMajor, codes,
                                                  "Updater:    Detected Windows 2000", kAdminsLine,
                                                  "The group SID is enabled."};
        // Must stay a fatal check: with a shorter transcript the iterator below would run past its
        // end.
        ASSERT_GE(outcome.transcript.size(), opening.size());
        EXPECT_EQ(std::vector<std::string>(outcome.transcript.begin(),
                                           outcome.transcript.begin() + opening.size()),
                  opening);
        // Shows that the run went beyond the privilege check and through the INF step.
        EXPECT_TRUE(Contains(outcome.transcript, "Updater:    Leaving SetupInfFile"));
    }
}

TEST_F(VersionTest, DisabledAdministratorsGroupAnswersMinusTwoAndChangesNothing)
{
    AddStalePods();
    const SourceFolder source("privileges");
    const MachineState before = Machine();

    const auto outcome =
        Run({.version = "winxp64", .folder = source.Path(), .restrictedToken = true});

    EXPECT_EQ(outcome.result, -2) << Joined(outcome.transcript);
    // The administrators line is still expected, because a deny-only group remains listed in the
    // token; the output ends with the group's state.
    const std::vector<std::string> expected = {
        kMajor, "Updater:    OS Major Code = 0x5, OS Minor Code = 0x2",
        "Updater:    Detected Windows 2000", kAdminsLine, "The group SID is not enabled."};
    EXPECT_EQ(outcome.transcript, expected);
    EXPECT_TRUE(Machine() == before);
    EXPECT_TRUE(StoredInfExists("oem4201.inf"));
}

} // namespace
} // namespace kelvane_test
