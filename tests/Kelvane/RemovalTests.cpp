// Removal of old INF registrations: which stored INFs go, the lines for each
// kind of device, the "Some F10x INF files removed" lines, and "InfPath"
// values that try to lead out of the INF folder.
#include "InstallTest.h"

namespace kelvane_test {
namespace {

// The lines of the first pass over the old registrations.
std::vector<std::string> FirstRemovalPass(const std::vector<std::string>& transcript)
{
    const auto begin =
        std::find(transcript.begin(), transcript.end(), "Updater:    Entering RemoveDriverINF");
    // The search starts at the opening line, so an earlier closing line is not taken. If there is
    // no closing line, the result runs to the end of the transcript.
    const auto end = std::find(begin, transcript.end(), "Updater:    Leaving RemoveDriverINF");
    // The test for a missing opening line also keeps begin + 1 from stepping past the end. With
    // Entering, a, b, Leaving the result is a and b.
    return begin == transcript.end() ? std::vector<std::string>{}
                                     : std::vector<std::string>(begin + 1, end);
}

// Keeps order and repeats, so a comparison with the result also catches a report written twice.
std::vector<std::string> RemovedReports(const std::vector<std::string>& transcript)
{
    std::vector<std::string> reports;
    for (const auto& line : transcript) {
        if (line.starts_with("Some F10")) {
            reports.push_back(line);
        }
    }
    return reports;
}

// A file outside the INF folder that an "InfPath" names, put back afterwards.
class OutsideFile {
public:
    // path_ must stay declared ahead of before_, which is read through it.
    explicit OutsideFile(std::string path) : path_(std::move(path)), before_(ReadWholeFile(path_))
    {
        // A file that is already there keeps its content; a filler is written just so that there
        // is something to lose.
        if (!before_) {
            WriteWholeFile(path_, "outside the INF folder");
        }
    }
    ~OutsideFile()
    {
        // The saved bytes are written back even if nothing changed; a file made by the constructor
        // is deleted.
        if (before_) {
            WriteWholeFile(path_, *before_);
        } else {
            ::DeleteFileA(path_.c_str());
        }
    }
    OutsideFile(const OutsideFile&) = delete;
    OutsideFile& operator=(const OutsideFile&) = delete;

    bool Exists() const { return ReadWholeFile(path_).has_value(); }

private:
    std::string path_;
    std::optional<std::string> before_;
};

using RemovalTest = InstallTest;

// Each pod stands for one case, and the expected lines of the first pass follow the pods in order.
// That pass looks for QJZELMFW under F104, so the F106 and F107 pods are refused there and matched
// by later passes.
TEST_F(RemovalTest, StoredInfGoesOnlyWhenSectionAndIdBothMatch)
{
    // Both files are where the odd InfPath values below lead from the INF folder: "..\win.ini"
    // goes up one level to the Windows folder, "..\..\x.inf" up two to the drive root when Windows
    // lies directly below it.
    const OutsideFile winIni(WindowsPath("win.ini"));
    const OutsideFile driveRoot("C:\\x.inf");
    for (const char* name : {"oem4301", "oem4302", "oem4307"}) {
        PlaceStoredInf(name);
    }
    // Instance ids in the order the device list gives them.
    pods_.Add({.hardwareId = kF104,
               .serial = "KVR0001",
               .infSection = "QJZELMFW",
               .matchingDeviceId = kF104,
               .infPath = "oem4301.inf",
               .unterminated = true});
    // Section and id are in lower case here and still have to match, so the comparison must ignore
    // case; what stops the removal is the path.
    pods_.Add({.hardwareId = kF104,
               .serial = "KVR0002",
               .infSection = "qjzelmfw",
               .matchingDeviceId = "usb\\vid_a7c3&pid_f104",
               .infPath = "..\\..\\x.inf"});
    // The right section under the wrong id: oem4302 must survive.
    pods_.Add({.hardwareId = kF105,
               .serial = "KVR0003",
               .infSection = "QJZELMFW",
               .matchingDeviceId = kF105,
               .infPath = "oem4302.inf"});
    // Without a driver key the run reports a missing registry handle; the next pod has no section
    // and gets the line about INF Sections instead.
    pods_.Add({.hardwareId = kF105, .serial = "KVR0004", .driverKey = false});
    pods_.Add({.hardwareId = kF105, .serial = "KVR0005"});
    pods_.Add({.hardwareId = kF106,
               .serial = "KVR0006",
               .infSection = "QJZELMVORNFW",
               .matchingDeviceId = kF106,
               .infPath = "..\\win.ini"});
    pods_.Add({.hardwareId = kF107,
               .serial = "KVR0007",
               .infSection = "QJZELMVORN",
               .matchingDeviceId = kF107,
               .infPath = "oem4307.inf"});
    // Longer than the 200 bytes read: unreadable, not cut to a match.
    pods_.Add({.hardwareId = kF107,
               .serial = "KVR0008",
               .infSection = "QJZELMFW" + std::string(200, ' '),
               .matchingDeviceId = kF104});
    const SourceFolder source("removal");

    const auto outcome = Run({.folder = source.Path()});

    EXPECT_EQ(outcome.result, 0) << Joined(outcome.transcript);
    const std::string removed = "UnInstaller:    Removed file '" + WindowsPath("INF\\");
    // The overlong section of KVR0008 accounts for the last line. Cut after 200 bytes it would be
    // QJZELMFW and blanks, and its id is F104, so a lenient comparison would show up as one more
    // match.
    const std::vector<std::string> firstPass = {
        "Updater:    Matched INF Section 'QJZELMFW' with 'QJZELMFW'",
        removed + "oem4301.inf'",
        removed + "oem4301.pnf'",
        "Updater:    Matched INF Section 'qjzelmfw' with 'QJZELMFW'",
        "Updater:    ERROR: INF Name '..\\..\\x.inf' is not an INF file in the INF folder, "
        "nothing removed",
        "Updater:    ERROR: INF Section did not match, do not remove this INF",
        "Updater:    ERROR: Could not get registry handle",
        "Updater:    ERROR: Could not get INF Sections in registry",
        "Updater:    ERROR: INF Section did not match, do not remove this INF",
        "Updater:    ERROR: INF Section did not match, do not remove this INF",
        "Updater:    ERROR: Could not get INF Sections in registry",
    };
    EXPECT_EQ(FirstRemovalPass(outcome.transcript), firstPass);
    // Looked for in the whole transcript, because the F106 pod is matched after the first pass.
    EXPECT_TRUE(Contains(outcome.transcript,
                         "Updater:    ERROR: INF Name '..\\win.ini' is not an INF file in the INF "
                         "folder, nothing removed"));
    const std::vector<std::string> reports = {"Some F104 INF files removed",
                                              "Some F106 INF files removed",
                                              "Some F107 INF files removed"};
    // F105 has no report, as neither the section under the wrong id nor the two incomplete pods
    // led to a match. F106 is reported although its path was refused.
    EXPECT_EQ(RemovedReports(outcome.transcript), reports);

    EXPECT_FALSE(StoredInfExists("oem4301.inf"));
    EXPECT_FALSE(StoredInfExists("oem4301.pnf"));
    EXPECT_TRUE(StoredInfExists("oem4302.inf")) << "section matched under another id";
    EXPECT_TRUE(StoredInfExists("oem4302.pnf"));
    EXPECT_FALSE(StoredInfExists("oem4307.inf"));
    EXPECT_TRUE(winIni.Exists());
    EXPECT_TRUE(driveRoot.Exists());
}

// Adds the section name as a test parameter to the common install fixture.
class VornRemovalTest : public InstallTest, public ::testing::WithParamInterface<const char*> {};

// Id and file stay the same in both runs, so a difference in the result can come from the section
// name alone.
TEST_P(VornRemovalTest, EitherVornSectionRemovesTheRegistration)
{
    PlaceStoredInf("oem4310");
    pods_.Add({.hardwareId = kF107,
               .serial = "KVR0010",
               .infSection = GetParam(),
               .matchingDeviceId = kF107,
               .infPath = "oem4310.inf"});
    const SourceFolder source("removal-vorn");

    const auto outcome = Run({.folder = source.Path()});

    EXPECT_EQ(outcome.result, 0) << Joined(outcome.transcript);
    EXPECT_FALSE(StoredInfExists("oem4310.inf"));
    EXPECT_FALSE(StoredInfExists("oem4310.pnf"));
    // Comparing the whole list also shows that no other device id was reported.
    EXPECT_EQ(RemovedReports(outcome.transcript),
              std::vector<std::string>{"Some F107 INF files removed"});
}

INSTANTIATE_TEST_SUITE_P(Sections, VornRemovalTest, ::testing::Values("QJZELMVORN", "ZELMVORN"));

} // namespace
} // namespace kelvane_test
