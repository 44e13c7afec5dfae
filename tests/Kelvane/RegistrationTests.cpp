// Registration of the three driver INFs, and the folder checks that refuse
// an unusable source folder before anything changes.
#include "InstallTest.h"

namespace kelvane_test {
namespace {

class RegistrationTest : public InstallTest {
protected:
    // A stale registration that a run going on would remove.
    void AddStalePod()
    {
        PlaceStoredInf("oem4501");
        pods_.Add({.hardwareId = kF105,
                   .serial = "KVG0001",
                   .infSection = "QJZELM",
                   .matchingDeviceId = kF105,
                   .infPath = "oem4501.inf"});
    }
};

TEST_F(RegistrationTest, TheThreeInfsAreStoredAsTheyStand)
{
    const SourceFolder source("register");

    const auto outcome = Run({.folder = source.Path()});

    EXPECT_EQ(outcome.result, 0) << Joined(outcome.transcript);
    EXPECT_EQ(Count(outcome.transcript, "Updater:    SetupInfFile was successfull"), 3u);
    const auto stored = FolderContents(WindowsPath("inf"));
    for (const char* inf : {"zelmadaptraw.inf", "zelmadapt.inf", "zelmvorn.inf"}) {
        const auto source_text = ReadWholeFile(source.FilePath(inf));
        const bool found = std::any_of(stored.begin(), stored.end(), [&](const auto& entry) {
            return entry.first.ends_with(".inf") && entry.second == source_text;
        });
        EXPECT_TRUE(found) << inf << " is not in the INF store";
    }
}

// An INF that opens but cannot be stored (it names a catalog file that is
// not there) passes the folder check, so the old registrations are gone by
// the time it fails: -3, the other INFs stored, no driver updated.
TEST_F(RegistrationTest, AnInfThatCannotBeStoredAnswersMinusThreeAfterTheRemoval)
{
    AddStalePod();
    const SourceFolder source("register-no-catalog");
    source.Edit("zelmvorn.inf", "DriverVer=", "CatalogFile=zelmvorn.cat\nDriverVer=");

    const auto outcome = Run({.folder = source.Path(), .newdevDouble = true});

    EXPECT_EQ(outcome.result, -3) << Joined(outcome.transcript);
    EXPECT_TRUE(Contains(outcome.transcript, "Some F105 INF files removed"));
    EXPECT_FALSE(StoredInfExists("oem4501.inf"));
    const std::string failed = "Updater:    Call to SetupCopyOEMInf " +
                               source.FilePath("zelmvorn.inf") + " failed with error 0x";
    EXPECT_EQ(std::count_if(outcome.transcript.begin(), outcome.transcript.end(),
                            [&](const std::string& line) { return line.starts_with(failed); }),
              1)
        << Joined(outcome.transcript);
    EXPECT_EQ(Count(outcome.transcript, "Updater:    SetupInfFile was successfull"), 2u);
    EXPECT_EQ(outcome.newdevCalls, std::vector<std::string>{});
    EXPECT_FALSE(Contains(outcome.transcript, "Updater:    Entering ReInstall_Unplugged_Device"));
}

struct UnusableFolder {
    const char* what;
    std::optional<std::string> folder;
};

TEST_F(RegistrationTest, UnusableFolderAnswersMinusThreeAndChangesNothing)
{
    AddStalePod();
    const SourceFolder good("register-good");
    const SourceFolder missing("register-missing");
    missing.Remove("zelmvorn.inf");
    const SourceFolder notInf("register-not-inf");
    notInf.Write("zelmadaptraw.inf", "[Strings]\r\nNot=\"a driver INF\"\r\n");
    const SourceFolder empty("register-empty", false);
    // Relative to the probe's current folder (the test's, made the test
    // program's folder) it names the good one.
    ::SetCurrentDirectoryA(TestFolder().c_str());
    const std::string relative = "sources\\register-good";
    ASSERT_TRUE(ReadWholeFile(relative + "\\zelmadapt.inf").has_value());
    // The good folder again, padded with ".\" to 250 characters.
    std::string padded = good.Path();
    while (padded.size() + 2 <= 250) {
        padded += "\\.";
    }
    padded.resize(250, '\\');

    const UnusableFolder cases[] = {
        {"an INF is missing", missing.Path()},
        {"an INF is no INF", notInf.Path()},
        {"the folder holds nothing", empty.Path()},
        {"empty text", std::string()},
        {"null", std::nullopt},
        {"relative", relative},
        {"250 characters", padded},
    };
    const MachineState before = Machine();
    for (const auto& unusable : cases) {
        SCOPED_TRACE(unusable.what);
        const auto outcome = Run({.folder = unusable.folder});
        EXPECT_EQ(outcome.result, -3) << Joined(outcome.transcript);
        EXPECT_FALSE(Contains(outcome.transcript, "Updater:    Entering RemoveDriverINF"));
        EXPECT_TRUE(Machine() == before);
    }
    EXPECT_TRUE(StoredInfExists("oem4501.inf"));
}

} // namespace
} // namespace kelvane_test
