// The window of the README's run command, scripts/run-programmer, started
// without USB pods (--no-usb) by run-programmer-test beside this program on
// the same display: a USB pod named while the window runs appears in its
// port list, and chosen there it is programmed with F5 and passes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <windows.h>

#include <winsupport/Registry.h>

#include "Screenshot.h"
#include "WyvelinRemote.h"

namespace {

using namespace wyvelin_remote;

constexpr char kSimulationKey[] = "Software\\Varnhet\\Zelm Simulation";
constexpr int kVerdictPane = 2;

// The whole of a file, or nothing when it cannot be read.
std::string FileText(const char* path)
{
    std::ifstream file(path ? path : "", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The run command beside this program, as run-programmer-test names it: its
// output so far, and the file that gets its exit code when it ends.
struct RunCommand {
    const char* output = std::getenv("ZELM_RUN_COMMAND_OUTPUT");
    const char* exitCode = std::getenv("ZELM_RUN_COMMAND_EXIT_CODE");

    bool Ended() const { return !FileText(exitCode).empty(); }
    // Why there is no window, as far as the run command says.
    std::string Account() const
    {
        std::string code = FileText(exitCode);
        code.erase(code.find_last_not_of(" \r\n") + 1);
        return (code.empty() ? "the run command still runs"
                             : "the run command ended with exit code " + code) +
               "; its output so far (with Wine's error lines):\n" + FileText(output);
    }
};

// The programmer's main window once the run command has shown it.
struct Started {
    DWORD process = 0;
    HWND frame = nullptr;
};

// Stops waiting as soon as the run command has ended without a window.
Started WaitForTheWindow(const RunCommand& command, DWORD timeoutMs)
{
    Started started;
    WaitFor(
        [&] {
            for (const DWORD id : WyvelinProcesses()) {
                const HWND window = MainWindowOf(id);
                if (window && TextOf(window).find("Zelm Programmer") != std::string::npos) {
                    started = {id, window};
                    return true;
                }
            }
            return command.Ended();
        },
        timeoutMs);
    return started;
}

TEST(RunProgrammerWindow, APodNamedWhileTheWindowRunsIsListedAndProgrammedWithF5)
{
    const RunCommand command;
    const Started started = WaitForTheWindow(command, 180000);
    ASSERT_NE(started.frame, nullptr) << "the run command shows the programmer's window: "
                                      << command.Account();
    const RemoteWindow window(started.process, started.frame);
    // Closing the window ends the run command, also when a check fails.
    struct CloseAtEnd {
        HWND frame;
        ~CloseAtEnd() { ::PostMessageA(frame, WM_CLOSE, 0, 0); }
    } const closeAtEnd{started.frame};
    ASSERT_TRUE(
        WaitFor([&] { return window.HasRow("Successful port connection for LPT1 at "); }, 60000))
        << ::testing::PrintToString(window.Rows());
    EXPECT_TRUE(window.ListsPort("LPT1"));
    EXPECT_FALSE(window.ListsPort("USB/AB12")) << "started without USB pods";

    {
        const auto key = winsupport::CreateRegKey(HKEY_CURRENT_USER, kSimulationKey);
        ASSERT_TRUE(winsupport::WriteRegString(key.Get(), "USB_PODS", "F105:AB12"));
    }
    const bool listed = WaitFor([&] { return window.ListsPort("USB/AB12"); }, 60000);
    const Screenshot named("usb-pod-named-while-running");
    ASSERT_TRUE(listed) << "the pod named now is in the port list: "
                        << ::testing::PrintToString(window.Ports());

    ASSERT_TRUE(window.ChoosePort("USB/AB12"));
    ASSERT_TRUE(WaitFor(
        [&] { return window.HasRow("Successful port connection for USB/AB12 at "); }, 60000))
        << ::testing::PrintToString(window.Rows());
    ::Sleep(500); // the Program command is enabled at idle

    // F5, as the keyboard sends it to the window.
    ::PostMessageA(started.frame, WM_KEYDOWN, VK_F5, 0x003F0001);
    ::PostMessageA(started.frame, WM_KEYUP, VK_F5, 0xC03F0001);
    const auto ended = [&] {
        return window.HasRow("Programming Succeeded at ") ||
               window.HasRow("Programming Failed at ") ||
               window.HasRow("Programming Terminated at ");
    };
    ASSERT_TRUE(WaitFor([&] { return window.HasRow("Programming Requested at "); }, 10000))
        << "F5 asks for the Program: " << ::testing::PrintToString(window.Rows());
    const bool done = WaitFor(ended, 240000);
    ::Sleep(500); // the status bar follows at idle
    const Screenshot programmed("usb-pod-programmed-with-f5");
    ASSERT_TRUE(done);
    EXPECT_TRUE(window.HasRow("Programming Succeeded at "))
        << ::testing::PrintToString(window.Rows());
    EXPECT_EQ(ColourText(RGB(0, 255, 0)),
              ColourText(programmed.Dominant(window.PaneRect(kVerdictPane))))
        << "the verdict pane shows the pass";
}

} // namespace
