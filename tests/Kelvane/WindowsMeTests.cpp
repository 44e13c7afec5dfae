// Windows Me: no privilege check, and the older-line driver files and the
// firmware script placed below the Windows folder before the driver update.
#include <filesystem>

#include <windows.h>

#include <setupapi.h>

#include "InstallTest.h"

namespace kelvane_test {
namespace {

// Each name serves twice, as the file in the source folder and as the file in the drivers folder.
// The list given to drivers_ below holds the same four names in lower case, which Windows takes as
// equal, so a name added here has to be added there too.
const char* const kDriverFiles[] = {"ZLMUSBME.SYS", "ZLMUSBRM.SYS", "ZLMVRNME.SYS", "QRVNME.SYS"};

// The script folder belongs to the product: one left by a cut-short run goes.
struct ScriptFolderSweep {
    // The work is done in the constructor, so having the object as a fixture member is enough to
    // run it before a test's body.
    ScriptFolderSweep()
    {
        // The error_code overload does not throw, and a folder that is not there is no error to
        // it. If something could not be removed, the first test's opening assertion shows it.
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

    // Deletes the four files from the real drivers folder. DeleteFileA fails for a file that is
    // not there, and that result is ignored because the file's absence is the aim.
    static void RemoveOlderLineFiles()
    {
        for (const char* file : kDriverFiles) {
            ::DeleteFileA(DriverPath(file).c_str());
        }
    }

    // Members are constructed in the order they are declared, so this one has to stay first: the
    // leftover folder is gone before scripts_ is constructed for the same path. Moved below it,
    // the scope would be constructed with the leftover still in place.
    ScriptFolderSweep sweep_;
    FolderRestoreScope drivers_{WindowsPath("system32\\drivers"),
                                {"zlmusbme.sys", "zlmusbrm.sys", "zlmvrnme.sys", "qrvnme.sys"}};
    FolderRestoreScope scripts_{WindowsPath("system32\\qjzelm")};
};

TEST_F(WindowsMeTest, DriverFilesAndScriptArePlacedWithoutPrivilegeCheck)
{
    // An assertion, not an expectation: with the folder already there, the test could not show
    // that the run creates it.
    ASSERT_FALSE(std::filesystem::exists(WindowsPath("system32\\qjzelm")));
    const SourceFolder source("windows-me");

    const auto outcome = Run({.version = "winme", .folder = source.Path()});

    EXPECT_EQ(outcome.result, 0) << Joined(outcome.transcript);
    EXPECT_TRUE(Contains(outcome.transcript, "Updater:    Detected Windows 98Me"));
    EXPECT_FALSE(Contains(outcome.transcript,
                          "Current user is a member of the BUILTIN\\Administrators group"));
    // Compares contents, not mere presence, so a truncated or empty copy fails as well. The file
    // name is added to the message because the loop checks four files with one line.
    for (const char* file : kDriverFiles) {
        EXPECT_EQ(ReadWholeFile(DriverPath(file)), ReadWholeFile(source.FilePath(file))) << file;
    }
    EXPECT_EQ(ReadWholeFile(ScriptPath()), ReadWholeFile(source.FilePath("ZELMADA.SPT")));
}

TEST_F(WindowsMeTest, OlderCopiesAreReplaced)
{
    // sweep_ has removed this folder before the body runs, so it has to be made again before the
    // older script can be written into it.
    std::filesystem::create_directory(WindowsPath("system32\\qjzelm"));
    WriteWholeFile(ScriptPath(), "older script");
    // The older text differs from the source file's contents, so the comparison after the run can
    // hold only if the copy overwrote it.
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
    // The pod gives the driver update something to work on. Without a pod, the line about the
    // failed update, which the order check below needs, would have no device behind it.
    pods_.Add({.hardwareId = kF104,
               .serial = "KVM0001",
               .infSection = "QJZELMFW",
               .matchingDeviceId = kF104,
               .configFlags = 0x0});
    const SourceFolder source("windows-me-missing");
    // One file of the four is taken away, and the checks at the end look at another driver and at
    // the script, to show that one failed copy does not stop the rest.
    source.Remove("QRVNME.SYS");

    // The answer has the form "hardware id=code". The code given here in upper case comes back in
    // the transcript in lower case, as 0xe000020b.
    const auto outcome = Run({.version = "winme",
                              .folder = source.Path(),
                              .newdevDouble = true,
                              .newdevAnswers = std::string(kF104) + "=0xE000020B"});

    EXPECT_EQ(outcome.result, 2) << Joined(outcome.transcript);
    // std::find compares whole lines, so both full paths, the quotes and the error number have to
    // match the transcript exactly.
    const std::string copyFailed = "Updater:    ERROR: Could not copy '" +
                                   source.FilePath("QRVNME.SYS") + "' to '" +
                                   DriverPath("QRVNME.SYS") + "' (error 2)";
    const auto failed = std::find(outcome.transcript.begin(), outcome.transcript.end(), copyFailed);
    const auto update =
        std::find(outcome.transcript.begin(), outcome.transcript.end(),
                  "Updater:    Call to update PnP devices failed with error 0xe000020b");
    // Compares positions in the transcript: a copy error at index 5 and an update error at index 9
    // pass. If the copy error was never written, `failed` is end(), which is less than no
    // position, so the check fails then too.
    EXPECT_TRUE(failed < update) << Joined(outcome.transcript);
    EXPECT_FALSE(ReadWholeFile(DriverPath("QRVNME.SYS")).has_value());
    EXPECT_EQ(ReadWholeFile(DriverPath("ZLMVRNME.SYS")),
              ReadWholeFile(source.FilePath("ZLMVRNME.SYS")));
    EXPECT_EQ(ReadWholeFile(ScriptPath()), ReadWholeFile(source.FilePath("ZELMADA.SPT")));
}

// The fallback cannot install the pod whose update failed, and removes it:
// on the older line it deletes the pod's driver key first, so the removal
// no longer finds the co-installer that key names (the removal itself
// deletes the key too, so only the order shows).
TEST_F(WindowsMeTest, TheFallbackDeletesThePodsDriverKeyBeforeItRemovesThePod)
{
    const std::string coInstaller = TestFolder() + "\\KelvaneCoInstallerDouble.dll";
    // The log lies beside the DLL under the DLL's full name plus ".log". It is deleted before the
    // run because requests left by an earlier one would be counted as this run's.
    const std::string calls = coInstaller + ".log";
    ::DeleteFileA(calls.c_str());
    // The co-installer is named as "DLL path,exported function". The id that comes back is kept to
    // look the pod up in the device tree after the run.
    const std::string id = pods_.Add({.hardwareId = kF104,
                                      .serial = "KVM0002",
                                      .infSection = "QJZELMFW",
                                      .matchingDeviceId = kF104,
                                      .configFlags = 0x0,
                                      .coInstaller = coInstaller + ",CoInstaller"});
    const SourceFolder source("windows-me-removal");
    source.Edit("zelmadaptraw.inf", "PID_F104", "PID_F1FE"); // no model for the pod

    // The answer makes the update fail for this hardware id, and that failure is what brings the
    // fallback into play.
    const auto outcome = Run({.version = "winme",
                              .folder = source.Path(),
                              .newdevDouble = true,
                              .newdevAnswers = std::string(kF104) + "=2"});

    EXPECT_EQ(outcome.result, 1) << Joined(outcome.transcript);
    EXPECT_TRUE(Contains(outcome.transcript,
                         "Updater:    Removing instance 1 of GUID 0 / Enum '" + std::string(kF104) +
                             "'"))
        << Joined(outcome.transcript);
    EXPECT_FALSE(PhantomPods::State(id).inTree);
    const auto requests = ReadLines(calls);
    // Guards the count below: a log that is missing or empty would also hold no removal request,
    // and the test would pass without the co-installer ever having been loaded.
    EXPECT_FALSE(requests.empty()) << "the co-installer was never called";
    // The log has one request a line, written as a decimal number. DIF_REMOVE is 5, so a line "5"
    // would mean that the co-installer was still named in the driver key when the removal began.
    EXPECT_EQ(Count(requests, std::to_string(DIF_REMOVE)), 0u)
        << "the removal found the driver key still there";
    ::DeleteFileA(calls.c_str());
}

// The Windows 2000 line loads its drivers through the INFs: none of the older
// line's files is placed there, whatever an earlier run left.
using OlderLineFilesTest = WindowsMeTest;

// The alias gives this test a suite name of its own while it keeps the same fixture, with its
// sweep and its restore scopes.
TEST_F(OlderLineFilesTest, NoneArePlacedOnTheWindows2000Line)
{
    // Has to come before Run: a driver file found afterwards can then only come from this run. The
    // restore scopes already exist at this point, since the fixture is constructed before the
    // body.
    RemoveOlderLineFiles();
    const SourceFolder source("windows-2000-line");

    const auto outcome = Run({.version = "winxp64", .folder = source.Path()});

    EXPECT_TRUE(Contains(outcome.transcript, "Updater:    Detected Windows 2000"));
    // Accepts zero and every positive result. The test is about which files are placed, so it does
    // not tie itself to one outcome of the update.
    EXPECT_GE(outcome.result, 0) << Joined(outcome.transcript);
    for (const char* file : kDriverFiles) {
        EXPECT_FALSE(ReadWholeFile(DriverPath(file)).has_value()) << file;
    }
    EXPECT_FALSE(std::filesystem::exists(WindowsPath("system32\\qjzelm")));
}

} // namespace
} // namespace kelvane_test
