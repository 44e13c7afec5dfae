// Windows Me: no privilege check, and the older-line driver files and the
// firmware script placed below the Windows folder before the driver update.
#include <filesystem>

#include "InstallTest.h"

namespace kelvane_test {
namespace {

const char* const kDriverFiles[] = {"ZLMUSBME.SYS", "ZLMUSBRM.SYS", "ZLMVRNME.SYS", "QRVNME.SYS"};

// The script folder belongs to the product: one left by a cut-short run goes.
struct ScriptFolderSweep {
    ScriptFolderSweep()
    {
        std::error_code error;
        std::filesystem::remove_all(WindowsPath("system32\\qjzelm"), error);
    }
};

class WindowsMeTest : public InstallTest {
protected:
    static std::string DriverPath(const std::string& file)
    {
        return WindowsPath("system32\\drivers\\" + file);
    }
    static std::string ScriptPath() { return WindowsPath("system32\\qjzelm\\ZELMADA.SPT"); }

    ScriptFolderSweep sweep_;
    FolderRestoreScope drivers_{WindowsPath("system32\\drivers"),
                                {"zlmusbme.sys", "zlmusbrm.sys", "zlmvrnme.sys", "qrvnme.sys"}};
    FolderRestoreScope scripts_{WindowsPath("system32\\qjzelm")};
};

TEST_F(WindowsMeTest, DriverFilesAndScriptArePlacedWithoutPrivilegeCheck)
{
    ASSERT_FALSE(std::filesystem::exists(WindowsPath("system32\\qjzelm")));
    const SourceFolder source("windows-me");

    const auto outcome = Run({.version = "winme", .folder = source.Path()});

    EXPECT_EQ(outcome.result, 0) << Joined(outcome.transcript);
    EXPECT_TRUE(Contains(outcome.transcript, "Updater:    Detected Windows 98Me"));
    EXPECT_FALSE(Contains(outcome.transcript,
                          "Current user is a member of the BUILTIN\\Administrators group"));
    for (const char* file : kDriverFiles) {
        EXPECT_EQ(ReadWholeFile(DriverPath(file)), ReadWholeFile(source.FilePath(file))) << file;
    }
    EXPECT_EQ(ReadWholeFile(ScriptPath()), ReadWholeFile(source.FilePath("ZELMADA.SPT")));
}

TEST_F(WindowsMeTest, OlderCopiesAreReplaced)
{
    std::filesystem::create_directory(WindowsPath("system32\\qjzelm"));
    WriteWholeFile(ScriptPath(), "older script");
    WriteWholeFile(DriverPath("ZLMUSBME.SYS"), "older driver");
    const SourceFolder source("windows-me-older");

    const auto outcome = Run({.version = "winme", .folder = source.Path()});

    EXPECT_EQ(outcome.result, 0) << Joined(outcome.transcript);
    EXPECT_EQ(ReadWholeFile(DriverPath("ZLMUSBME.SYS")),
              ReadWholeFile(source.FilePath("ZLMUSBME.SYS")));
    EXPECT_EQ(ReadWholeFile(ScriptPath()), ReadWholeFile(source.FilePath("ZELMADA.SPT")));
}

TEST_F(WindowsMeTest, MissingSourceFileIsReportedBeforeTheUpdateAndLeavesTheResult)
{
    pods_.Add({.hardwareId = kF104,
               .serial = "KVM0001",
               .infSection = "QJZELMFW",
               .matchingDeviceId = kF104,
               .configFlags = 0x0});
    const SourceFolder source("windows-me-missing");
    source.Remove("QRVNME.SYS");

    const auto outcome = Run({.version = "winme",
                              .folder = source.Path(),
                              .newdevDouble = true,
                              .newdevAnswers = std::string(kF104) + "=0xE000020B"});

    EXPECT_EQ(outcome.result, 2) << Joined(outcome.transcript);
    const std::string copyFailed = "Updater:    ERROR: Could not copy '" +
                                   source.FilePath("QRVNME.SYS") + "' to '" +
                                   DriverPath("QRVNME.SYS") + "' (error 2)";
    const auto failed = std::find(outcome.transcript.begin(), outcome.transcript.end(), copyFailed);
    const auto update =
        std::find(outcome.transcript.begin(), outcome.transcript.end(),
                  "Updater:    Call to update PnP devices failed with error 0xe000020b");
    EXPECT_TRUE(failed < update) << Joined(outcome.transcript);
    EXPECT_FALSE(ReadWholeFile(DriverPath("QRVNME.SYS")).has_value());
    EXPECT_EQ(ReadWholeFile(DriverPath("ZLMVRNME.SYS")),
              ReadWholeFile(source.FilePath("ZLMVRNME.SYS")));
    EXPECT_EQ(ReadWholeFile(ScriptPath()), ReadWholeFile(source.FilePath("ZELMADA.SPT")));
}

} // namespace
} // namespace kelvane_test
