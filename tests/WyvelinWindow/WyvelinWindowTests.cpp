// The programmer window on the virtual display: what a start shows, the
// status panes as they appear on the screen, the results list and its
// commands, command enabling, settings kept between runs, pods coming and
// going, a window that answers while an operation runs and closes while one
// hangs, the mode buttons, and the framework's commands (File Load, New,
// Print Setup, recent files, help). Screenshots land in ZELM_SCREENSHOT_DIR.
#include "WindowTestSupport.h"

#include <cstring>

#include <commdlg.h>
#include <dbt.h>

#include <appframe/Clipboard.h>
#include <appframe/CommonDialogs.h>
#include <ReplacingFile.h>
#include <winsupport/Utf8.h>

namespace {

const COLORREF kRed = RGB(255, 0, 0);
const COLORREF kGreen = RGB(0, 255, 0);

std::string ColourText(COLORREF c)
{
    char text[32];
    std::snprintf(text, sizeof(text), "(%d, %d, %d)", GetRValue(c), GetGValue(c), GetBValue(c));
    return text;
}

#define EXPECT_COLOUR(expected, actual) EXPECT_EQ(ColourText(expected), ColourText(actual))

std::string ReadFile(const std::string& path)
{
    return ScratchFolder::Read(path);
}

// Sets an event after a time, so that a held fake call ends even when the
// code under test waits for it forever.
class Watchdog {
public:
    Watchdog(std::shared_ptr<void> event, DWORD milliseconds)
        : thread_([event, milliseconds, this] {
              if (::WaitForSingleObject(cancel_.get(), milliseconds) == WAIT_TIMEOUT) {
                  ::SetEvent(event.get());
              }
          })
    {
    }
    ~Watchdog()
    {
        ::SetEvent(cancel_.get());
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::shared_ptr<void> cancel_{::CreateEventA(nullptr, TRUE, FALSE, nullptr), ::CloseHandle};
    std::thread thread_;
};

std::shared_ptr<void> NewEvent()
{
    return std::shared_ptr<void>(::CreateEventA(nullptr, TRUE, FALSE, nullptr), ::CloseHandle);
}

// Holds the worker in a call of its own until `release` is set.
void HoldWorker(CWyvelinDoc& doc, const std::shared_ptr<void>& release)
{
    doc.PostCall(
        [release] {
            ::WaitForSingleObject(release.get(), INFINITE);
            return S_OK;
        },
        nullptr);
}

// The pods' device-interface broadcast, as the system sends it.
void SendDeviceChange(HWND view, WPARAM event, const std::string& name)
{
    std::vector<char> bytes(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + name.size() + 1, '\0');
    auto* header = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(bytes.data());
    header->dbcc_size = static_cast<DWORD>(bytes.size());
    header->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    std::memcpy(header->dbcc_name, name.c_str(), name.size() + 1);
    ::SendMessageA(view, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(bytes.data()));
}

} // namespace

TEST_F(WindowTest, StartShowsFrameToolbarFormAndColumnsWithPanesBeforeAConnection)
{
    // No port is stored, and the worker's poll finds none open.
    fakes->State().Set([](FakeLoftmereState& s) { s.portOpen = 0; });
    Start();
    Settle();
    EXPECT_EQ("Zelm Programmer", Title());
    EXPECT_TRUE(::IsWindowVisible(Main()));
    EXPECT_EQ(7, ::SendMessageA(Frame().ToolBar(), TB_BUTTONCOUNT, 0, 0)); // four buttons, three separators
    for (const int id : {IDC_PORT, IDC_CONNECT, IDC_FAMILY, IDC_DEVICE, IDC_RESET, IDC_POWER_CYCLE, IDC_POWER_DETECT,
                         IDC_POWER_DEVICE, IDC_RESULTS}) {
        EXPECT_TRUE(::IsWindowVisible(View().Item(id))) << id;
    }
    const HWND header = reinterpret_cast<HWND>(::SendMessageA(View().ListWindow(), LVM_GETHEADER, 0, 0));
    ASSERT_EQ(2, ::SendMessageA(header, HDM_GETITEMCOUNT, 0, 0));
    for (int column = 0; column < 2; ++column) {
        char text[64] = {};
        HDITEMA item{};
        item.mask = HDI_TEXT;
        item.pszText = text;
        item.cchTextMax = sizeof(text);
        ::SendMessageA(header, HDM_GETITEMA, column, reinterpret_cast<LPARAM>(&item));
        EXPECT_STREQ(column == 0 ? "Actions" : "Results", text);
    }
    EXPECT_TRUE(HasRow("Device Family set to Fenwick family", " ")) << "families are sorted; the first is chosen";
    EXPECT_TRUE(HasRow("Device set to QM7B02", "2048 FLASH bytes "));

    const Screenshot shot("start");
    EXPECT_EQ("Idle", PaneText(ID_INDICATOR_BUSY));
    EXPECT_COLOUR(kGreen, shot.Dominant(PaneRect(ID_INDICATOR_BUSY)));
    EXPECT_EQ("Not Connected", PaneText(ID_INDICATOR_CONNECTION));
    EXPECT_COLOUR(kRed, shot.Dominant(PaneRect(ID_INDICATOR_CONNECTION)));
    EXPECT_EQ("--------", PaneText(ID_INDICATOR_VERDICT));
    EXPECT_COLOUR(Frame().NeutralColour(), shot.Dominant(PaneRect(ID_INDICATOR_VERDICT)));
    EXPECT_EQ("           ", PaneText(ID_INDICATOR_POWER));
    EXPECT_COLOUR(::GetSysColor(COLOR_MENU), shot.Dominant(PaneRect(ID_INDICATOR_POWER)));
}

TEST_F(WindowTest, AboutBoxShowsTheThreeVersions)
{
    Start();
    std::string caption;
    std::string shown;
    {
        DialogAnswerer answer([&](HWND dialog) {
            char text[128] = {};
            ::GetWindowTextA(dialog, text, sizeof(text));
            caption = text;
            shown = DialogTexts(dialog);
            const Screenshot shot("about");
            ::PostMessageA(dialog, WM_COMMAND, IDOK, 0);
        });
        ::SendMessageA(Main(), WM_COMMAND, ID_APP_ABOUT, 0);
    }
    EXPECT_EQ("About Zelm Programmer", caption);
    for (const char* version : {"Zelm Programmer Version  1.17.0.14", "Loftmere.dll Version  1.1.0.15",
                                "Tarnwick.dll Version 1.1.0.5"}) {
        EXPECT_NE(std::string::npos, shown.find(version)) << version << " in\n" << shown;
    }
}

TEST_F(WindowTest, StoredPortConnectsAndProgramShowsPassThenFail)
{
    StorePort("LPT1");
    StoreDevice("QM7A104");
    CWyvelinCommandLineInfo info;
    info.ParseArguments({image});
    Start(info);
    ASSERT_TRUE(PumpUntil([&] { return Frame().IsConnected(); }));
    Settle();
    EXPECT_EQ(image + " - Zelm Programmer", Title());
    EXPECT_TRUE(HasRow("Device Family set to Gilder family"));
    EXPECT_TRUE(HasRow("Device set to QM7A104", "4096 FLASH bytes "));
    EXPECT_TRUE(HasRow("Successful port connection for LPT1 at "));
    const Screenshot connected("connected");
    EXPECT_EQ("Connected", PaneText(ID_INDICATOR_CONNECTION));
    EXPECT_COLOUR(kGreen, connected.Dominant(PaneRect(ID_INDICATOR_CONNECTION)));

    Key(VK_F5);
    ASSERT_TRUE(PumpUntil([&] { return HasRow("Programming Succeeded at "); }, 20000));
    Settle();
    const Screenshot passed("program-passed");
    EXPECT_EQ("Pass", PaneText(ID_INDICATOR_VERDICT));
    EXPECT_COLOUR(kGreen, passed.Dominant(PaneRect(ID_INDICATOR_VERDICT)));

    fakes->State().Set([](FakeLoftmereState& s) { s.erase = E_FAIL; });
    Key(VK_F5);
    ASSERT_TRUE(PumpUntil([&] { return HasRow("Programming Failed at "); }, 20000));
    Settle();
    const Screenshot failed("program-failed");
    EXPECT_EQ("FAIL", PaneText(ID_INDICATOR_VERDICT));
    EXPECT_COLOUR(kRed, failed.Dominant(PaneRect(ID_INDICATOR_VERDICT)));
}

TEST_F(WindowTest, CommandsAreEnabledByHexPathConnectionAndBusy)
{
    StorePort("LPT1");
    StoreDevice("QM7A104");
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Frame().IsConnected(); }));
    const auto enabled = [&](UINT id) { return Frame().RouteUpdate(id).enabled; };
    EXPECT_FALSE(enabled(ID_PROGRAM));
    EXPECT_FALSE(enabled(ID_VERIFY));
    EXPECT_TRUE(enabled(ID_READ));
    EXPECT_TRUE(enabled(ID_CHECKSUM));
    EXPECT_TRUE(enabled(ID_FILE_LOAD));
    EXPECT_FALSE(enabled(ID_ABORT));

    ASSERT_TRUE(app->LoadHexFile(image));
    ASSERT_TRUE(PumpUntil([&] { return !Doc().GetBusy(); }));
    EXPECT_TRUE(enabled(ID_PROGRAM));
    EXPECT_TRUE(enabled(ID_VERIFY));

    // A Program held inside the chip's erase keeps the document busy.
    HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    fakes->State().Set([release](FakeLoftmereState& s) {
        s.hook = [release](const std::string& call) {
            if (call == "Device.Erase") {
                ::WaitForSingleObject(release, 10000);
            }
        };
    });
    ::SendMessageA(Main(), WM_COMMAND, ID_PROGRAM, 0);
    ASSERT_TRUE(PumpUntil([&] { return Doc().GetBusy(); }));
    for (const UINT id : {ID_PROGRAM, ID_VERIFY, ID_READ, ID_CHECKSUM, ID_FILE_LOAD}) {
        EXPECT_FALSE(enabled(id)) << id;
    }
    EXPECT_TRUE(enabled(ID_ABORT));
    ::SetEvent(release);
    ASSERT_TRUE(PumpUntil([&] { return !Doc().GetBusy(); }, 20000));
    ::CloseHandle(release);
}

TEST_F(WindowTest, RefusedRequestRowShowsWhy)
{
    Start();
    ::SendMessageA(Main(), WM_COMMAND, ID_PROGRAM, 0); // refused: not connected
    Pump(100);
    EXPECT_TRUE(HasRow("Programming Requested at ", "Not Connected"));
}

TEST_F(WindowTest, MissingHexFileOnTheCommandLineIsReportedAndTheWindowShows)
{
    CWyvelinCommandLineInfo info;
    info.ParseArguments({install / "missing.hex"});
    Start(info);
    EXPECT_TRUE(::IsWindowVisible(Main()));
    EXPECT_EQ("Zelm Programmer", Title());
    EXPECT_TRUE(HasResultRow("HEX file " + install / "missing.hex" + " does not exist"));
    EXPECT_TRUE(app->HexPath().empty());
}

TEST_F(WindowTest, SettingsComeBackAfterAClose)
{
    StorePort("LPT1");
    StoreDevice("QM7A108");
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Frame().IsConnected(); }));
    // The user chooses Reset; the pod allows it once connected.
    ::SendMessageA(View().Item(IDC_RESET), BM_CLICK, 0, 0);
    Pump(50);
    ASSERT_EQ(CWyvelinDoc::kModeReset, Doc().GetProgrammingMode());
    ::SendMessageA(View().ListWindow(), LVM_SETCOLUMNWIDTH, 0, 222);
    ::MoveWindow(Main(), 40, 50, 900, 700, TRUE);
    Close();

    std::vector<std::int32_t> widths;
    ASSERT_TRUE(RegistrySettings::LoadColumnWidths(widths));
    ASSERT_EQ(2u, widths.size());
    EXPECT_EQ(222, widths[0]);
    RECT rect{};
    std::int32_t maximized = -1;
    ASSERT_TRUE(RegistrySettings::LoadWindowLayout(rect, maximized));
    EXPECT_EQ(40, rect.left);
    EXPECT_EQ(50, rect.top);
    EXPECT_EQ(940, rect.right);
    EXPECT_EQ(750, rect.bottom);
    EXPECT_EQ(0, maximized);
    appframe::String port, family, device;
    ASSERT_TRUE(RegistrySettings::LoadPort(port));
    EXPECT_EQ("LPT1", port);
    ASSERT_TRUE(RegistrySettings::LoadDevice(family, device));
    EXPECT_EQ("Gilder family", family);
    EXPECT_EQ("QM7A108", device);
    std::int32_t mode = 0;
    ASSERT_TRUE(RegistrySettings::LoadMode(mode));
    EXPECT_EQ(CWyvelinDoc::kModeReset, mode);

    // Before the connection the capabilities allow only Power Cycle; the
    // stored Reset is what the form applies once they arrive.
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Frame().IsConnected() && Doc().GetProgrammingMode() == 1; }));
    EXPECT_EQ(BST_CHECKED, ::IsDlgButtonChecked(View().Hwnd(), IDC_RESET));
    EXPECT_EQ("Gilder family", View().ComboText(IDC_FAMILY));
    EXPECT_EQ("QM7A108", View().ComboText(IDC_DEVICE));
    EXPECT_EQ("LPT1", View().ComboText(IDC_PORT));
    EXPECT_EQ(222, ::SendMessageA(View().ListWindow(), LVM_GETCOLUMNWIDTH, 0, 0));
    WINDOWPLACEMENT placement{};
    placement.length = sizeof(placement);
    ::GetWindowPlacement(Main(), &placement);
    EXPECT_EQ(40, placement.rcNormalPosition.left);
    EXPECT_EQ(700, placement.rcNormalPosition.bottom - placement.rcNormalPosition.top);
}

TEST_F(WindowTest, PlacementOffTheScreenComesBackAtItsEdgeWithItsSize)
{
    const int screenWidth = ::GetSystemMetrics(SM_CXSCREEN);
    RegistrySettings::SaveWindowLayout(RECT{screenWidth + 500, 100, screenWidth + 1100, 500}, 0);
    Start();
    WINDOWPLACEMENT placement{};
    placement.length = sizeof(placement);
    ::GetWindowPlacement(Main(), &placement);
    EXPECT_EQ(screenWidth - 600, placement.rcNormalPosition.left);
    EXPECT_EQ(screenWidth, placement.rcNormalPosition.right);
    EXPECT_EQ(100, placement.rcNormalPosition.top);
    EXPECT_EQ(500, placement.rcNormalPosition.bottom);
}

TEST_F(WindowTest, StoredModeOutsideTheThreeIsIgnored)
{
    TestRegistry::SetRaw(HKEY_CURRENT_USER, RegistrySettings::kSettingsKey, "RESET_POWERCYCLE", REG_DWORD,
                         "\x03\0\0\0", 4);
    StorePort("LPT1");
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Frame().IsConnected(); }));
    Pump(100);
    EXPECT_EQ(CWyvelinDoc::kModeReset, View().WantedMode());
    EXPECT_EQ(CWyvelinDoc::kModeReset, Doc().GetProgrammingMode());
}

// ---- Results list ------------------------------------------------------------------

TEST_F(WindowTest, ReportRecordsBecomeRows)
{
    struct Case {
        const char* name;
        WPARAM wParam;
        std::string text;
        std::vector<std::pair<std::string, std::string>> rows; // top to bottom
    };
    const Case cases[] = {
        {"two parts", 1, "  first; second", {{"", "  first;"}, {"", "second"}}},
        {"a failed Verify, in reading order", 1,
         "Verify failed: Found 0 PROTECTED blocks; 1 block(s) had errors; first difference in block 0",
         {{"", "Verify failed: Found 0 PROTECTED blocks;"},
          {"", "1 block(s) had errors;"},
          {"", "first difference in block 0"}}},
        {"ending in a semicolon", 1, "only;", {{"", "only;"}}},
        {"a single semicolon", 1, ";", {{"", ";"}}},
        {"empty, as results", 1, "", {}},
        {"empty, as an action", 0, "", {{"", ""}}},
        {"as an action", 0, "Verdict", {{"Verdict", ""}}},
        {"another wParam", 2, "ignored", {}},
    };
    Start();
    for (const Case& c : cases) {
        View().OnClear();
        auto record = std::make_unique<ReportRecord>();
        record->text = c.text;
        ::SendMessageA(View().Hwnd(), UM_REPORT, c.wParam, reinterpret_cast<LPARAM>(record.release()));
        EXPECT_EQ(c.rows, Rows()) << c.name;
    }

    // A message in parts goes to the top as a whole, appended or not, and
    // the next ordinary row goes above it.
    const auto post = [&](const char* text, bool append) {
        auto record = std::make_unique<ReportRecord>();
        record->text = text;
        record->append = append ? 1 : 0;
        ::SendMessageA(View().Hwnd(), UM_REPORT, 1, reinterpret_cast<LPARAM>(record.release()));
    };
    const auto results = [&] {
        std::vector<std::string> column;
        for (const auto& row : Rows()) {
            column.push_back(row.first + row.second);
        }
        return column;
    };
    View().OnClear();
    View().AddRow("earlier", "", false, false);
    post("m1; m2; m3", false);
    post("a1; a2", true);
    View().AddRow("later", "", false, false);
    EXPECT_EQ((std::vector<std::string>{"later", "a1;", "a2", "m1;", "m2;", "m3", "earlier"}), results());
    EXPECT_EQ(1, ::SendMessageA(View().ListWindow(), LVM_GETSELECTEDCOUNT, 0, 0));

    // Appended rows stand above the ordinary row in their order; the next
    // ordinary row goes above them all; each new row is selected alone.
    View().OnClear();
    View().AddRow("ordinary", "", false, false);
    for (const char* text : {"a1", "a2", "a3"}) {
        View().AddRow(text, "", false, true);
    }
    // The row appended below the top is selected alone.
    EXPECT_EQ(1, ::SendMessageA(View().ListWindow(), LVM_GETSELECTEDCOUNT, 0, 0));
    EXPECT_EQ(2, ::SendMessageA(View().ListWindow(), LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    View().AddRow("next", "", false, false);
    std::vector<std::string> order;
    for (const auto& row : Rows()) {
        order.push_back(row.first);
    }
    EXPECT_EQ((std::vector<std::string>{"next", "a1", "a2", "a3", "ordinary"}), order);
    EXPECT_EQ(1, ::SendMessageA(View().ListWindow(), LVM_GETSELECTEDCOUNT, 0, 0));
    EXPECT_EQ(0, ::SendMessageA(View().ListWindow(), LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));

    // A stamped row carries the time of day after " at ".
    View().AddStampedRow("Stamped", "r");
    EXPECT_TRUE(HasRow("Stamped at ", "r"));
}

TEST_F(WindowTest, AMenuItemShowsItsPromptInTheStatusBar)
{
    const std::pair<UINT, std::string> items[] = {
        {ID_CLEAR, "Clears display"},
        {ID_HELP_FINDER, "Lists the help topics"},
        {ID_COPY, "Copies the selection to the Clipboard"},
        {ID_SAVE, "Saves display contents"},
        {ID_SAVE_AS, "Saves display contents to a new file"},
        {ID_PROGRAM, "Program a Part"},
        {ID_CHECKSUM, "Provides an instant Checksum"},
    };
    Start();
    for (const auto& [id, prompt] : items) {
        ::SendMessageA(Main(), WM_MENUSELECT, MAKEWPARAM(id, MF_STRING), 0);
        EXPECT_EQ(prompt, PaneText(0)) << id;
    }
    ::SendMessageA(Main(), WM_MENUSELECT, MAKEWPARAM(0, 0xFFFF), 0); // the menu closed
    EXPECT_EQ(std::string(appframe::kIdleMessage), PaneText(0));

    // Every item of the menu bar and of the results list's menu has a prompt,
    // written without a doubled blank.
    for (const UINT menuId : {IDR_MAINFRAME, IDR_DISPLAY_POPUP}) {
        const HMENU menu = ::LoadMenuA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(menuId));
        ASSERT_NE(nullptr, menu) << menuId;
        for (int popup = 0; popup < ::GetMenuItemCount(menu); ++popup) {
            const HMENU items = ::GetSubMenu(menu, popup);
            for (int i = 0; items && i < ::GetMenuItemCount(items); ++i) {
                const UINT id = ::GetMenuItemID(items, i);
                if (id == 0 || id == static_cast<UINT>(-1)) {
                    continue; // a separator or a submenu
                }
                ::SendMessageA(Main(), WM_MENUSELECT, MAKEWPARAM(id, MF_STRING), 0);
                const std::string prompt = PaneText(0);
                EXPECT_NE(std::string(appframe::kIdleMessage), prompt) << "no prompt for " << id;
                EXPECT_FALSE(prompt.empty()) << id;
                EXPECT_EQ(std::string::npos, prompt.find("  ")) << id << ": " << prompt;
            }
        }
        ::DestroyMenu(menu);
    }
}

TEST_F(WindowTest, CopyPutsSelectedRowsOnTheClipboardAndLeavesItAloneWithoutASelection)
{
    Start();
    View().OnClear();
    View().AddRow("a", "b", false, false);
    View().AddRow("c", "d", false, false);
    LVITEMA select{};
    select.stateMask = LVIS_SELECTED;
    select.state = LVIS_SELECTED;
    ::SendMessageA(View().ListWindow(), LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&select));
    View().OnCopy();
    EXPECT_EQ("c\td\r\na\tb\r\n", appframe::ClipboardText(Main()).value_or("<none>"));

    ASSERT_TRUE(appframe::PutClipboardText(Main(), "kept"));
    select.state = 0;
    ::SendMessageA(View().ListWindow(), LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&select));
    EXPECT_FALSE(Frame().RouteUpdate(ID_COPY).enabled);
    View().OnCopy();
    EXPECT_EQ("kept", appframe::ClipboardText(Main()).value_or("<none>"));
}

// The first edit box among a window's descendants, or null.
HWND DescendantEdit(HWND parent)
{
    HWND found = nullptr;
    ::EnumChildWindows(
        parent,
        [](HWND window, LPARAM data) -> BOOL {
            char name[16] = {};
            ::GetClassNameA(window, name, sizeof(name));
            if (::lstrcmpiA(name, "Edit") == 0) {
                *reinterpret_cast<HWND*>(data) = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// Save As with the dialog answered: the path typed into its name box, then OK.
void SaveAsThroughDialog(CWyvelinFormView& view, const std::string& path)
{
    DialogAnswerer answer([&](HWND dialog) {
        const HWND name = DescendantEdit(dialog); // the file name box, the dialog's only edit box
        ::SendMessageA(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
        ::PostMessageA(dialog, WM_COMMAND, IDOK, 0);
    });
    view.OnSaveAs();
    EXPECT_TRUE(answer.Answered());
}

TEST_F(WindowTest, SaveAsThenSaveReplacesTheFileAndAnEmptyListWritesNothing)
{
    Start();
    const std::string path = install / "results.txt";
    View().OnClear();
    EXPECT_FALSE(Frame().RouteUpdate(ID_SAVE_AS).enabled);
    std::string error;
    ASSERT_TRUE(View().WriteRows(path, error));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(path.c_str())) << "an empty list makes no file";

    View().AddRow("first", "one", false, false);
    View().AddRow("second", "two", false, false);
    SaveAsThroughDialog(View(), path);
    EXPECT_EQ(path, View().SavePath());
    EXPECT_EQ("second\t\ttwo\r\nfirst\t\tone\r\n", ReadFile(path));

    View().OnClear();
    View().AddRow("only", "row", false, false);
    EXPECT_TRUE(Frame().RouteUpdate(ID_SAVE).enabled);
    View().OnSave(); // no dialog: the same file, replaced
    EXPECT_EQ("only\t\trow\r\n", ReadFile(path));

    // Saving an empty list says that there is nothing to save, and the file stays.
    View().OnClear();
    for (const UINT command : {ID_SAVE, ID_SAVE_AS}) {
        std::string shown;
        {
            DialogAnswerer answer([&](HWND dialog) { // Cancel also closes a file dialog that has no name
                shown = DialogTexts(dialog);
                ::PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
            });
            command == ID_SAVE ? View().OnSave() : View().OnSaveAs();
            EXPECT_TRUE(answer.Answered());
        }
        EXPECT_NE(std::string::npos, shown.find("Nothing to save: the results list is empty.")) << shown;
        EXPECT_EQ("only\t\trow\r\n", ReadFile(path));
    }
}

// Save and Save As never write the results over the active HEX file, under
// whichever name it is chosen (another letter case, a hard or a symbolic
// link): they say why, as the Read does, and the image stays.
TEST_F(WindowTest, SaveAndSaveAsRefuseTheActiveHexFileUnderEveryName)
{
    Start();
    ASSERT_TRUE(app->LoadHexFile(image));
    ASSERT_TRUE(PumpUntil([&] { return app->HexPath() == image && !Doc().GetBusy(); }));
    const std::string contents = ReadFile(image);
    const std::string upper = install / "GILDER4K.HEX";
    const std::string hard = install / "hard.hex";
    const std::string soft = install / "soft.hex";
    ASSERT_TRUE(::CreateHardLinkA(hard.c_str(), image.c_str(), nullptr));
    const SymbolicLink link(soft, "gilder4k.hex");
    ASSERT_TRUE(link.Made());
    View().OnClear();
    View().AddRow("row", "one", false, false);
    const std::string refusal = "Can't write the results over the active HEX file " + image;
    // Through the dialog, as the user does: the name typed in other letters,
    // Yes to "replace it?".
    std::string shown;
    {
        DialogAnswerer answer({
            [&](HWND dialog) {
                ::SendMessageA(DescendantEdit(dialog), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(upper.c_str()));
                ::PostMessageA(dialog, WM_COMMAND, IDOK, 0);
            },
            [&](HWND replace) { ::PostMessageA(replace, WM_COMMAND, IDYES, 0); },
            [&](HWND failure) {
                shown = DialogTexts(failure);
                ::PostMessageA(failure, WM_COMMAND, IDOK, 0);
            },
        });
        View().OnSaveAs();
        Pump(100);
        EXPECT_TRUE(answer.Answered()) << shown;
    }
    EXPECT_NE(std::string::npos, shown.find("Save operation failed:\n" + refusal)) << shown;
    shown.clear();
    {
        DialogAnswerer answer([&](HWND failure) {
            shown = DialogTexts(failure);
            ::PostMessageA(failure, WM_COMMAND, IDOK, 0);
        });
        View().OnSave(); // to the name chosen last
        EXPECT_TRUE(answer.Answered());
    }
    EXPECT_NE(std::string::npos, shown.find("Save operation failed:\n" + refusal)) << shown;
    // Every other name of the file, written to as Save and Save As do.
    for (const std::string& name : {image, hard, soft}) {
        std::string error;
        EXPECT_FALSE(View().WriteRows(name, error)) << name;
        EXPECT_EQ(refusal, error);
    }
    EXPECT_TRUE(contents == ReadFile(image) && contents == ReadFile(hard)) << "the image is untouched";
}

TEST_F(WindowTest, FailedSaveShowsWhy)
{
    Start();
    const std::string path = install / "locked.txt";
    View().OnClear();
    View().AddRow("row", "", false, false);
    SaveAsThroughDialog(View(), path);
    ASSERT_EQ("row\t\t\r\n", ReadFile(path));
    // A folder now stands where the file was: the next Save cannot write.
    ASSERT_TRUE(::DeleteFileA(path.c_str()));
    ASSERT_TRUE(::CreateDirectoryA(path.c_str(), nullptr));
    std::string shown;
    {
        DialogAnswerer answer([&](HWND dialog) {
            shown = DialogTexts(dialog);
            ::PostMessageA(dialog, WM_COMMAND, IDOK, 0);
        });
        View().OnSave();
    }
    ::RemoveDirectoryA(path.c_str());
    EXPECT_NE(std::string::npos, shown.find("Save operation failed:")) << shown;
    EXPECT_GT(shown.size(), std::string("Save operation failed:\n").size() + 4) << "with the reason: " << shown;
}

namespace {

std::vector<std::string> FileNames(const std::string& folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found{};
    const HANDLE search = ::FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            names.push_back(found.cFileName);
        } while (::FindNextFileA(search, &found));
        ::FindClose(search);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST_F(WindowTest, SaveAsOverAFileThatCannotTakeTheListKeepsItAndSaysWhy)
{
    Start();
    View().OnClear();
    for (int i = 0; i < 200; ++i) {
        View().AddRow("Row " + std::to_string(i), std::string(40, 'r'), false, false);
    }
    std::string usersText;
    while (usersText.size() < 3000) {
        usersText += "the user's own line " + std::to_string(usersText.size()) + "\r\n";
    }
    struct Case {
        const char* name;
        DWORD diskRoom;
        DWORD attributes;
        std::string reason;
    };
    const Case cases[] = {
        {"a disk with room for 4096 bytes", 4096, FILE_ATTRIBUTE_NORMAL, SystemText(ERROR_DISK_FULL)},
        {"a file the user made read-only", 1u << 30, FILE_ATTRIBUTE_READONLY, "The file is read-only."},
    };
    const std::string path = install / "results.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install.Write("results.txt", usersText);
        ::SetFileAttributesA(path.c_str(), c.attributes);
        const auto filesBefore = FileNames(install.Path());
        std::string prompt;
        std::string shown;
        {
            const FullDisk disk(c.diskRoom);
            DialogAnswerer answer({
                [&](HWND dialog) {
                    ::SendMessageA(DescendantEdit(dialog), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
                    ::PostMessageA(dialog, WM_COMMAND, IDOK, 0);
                },
                [&](HWND replace) { // "replace it?": Yes
                    prompt = DialogTexts(replace);
                    ::PostMessageA(replace, WM_COMMAND, IDYES, 0);
                },
                [&](HWND failure) {
                    shown = DialogTexts(failure);
                    ::PostMessageA(failure, WM_COMMAND, IDOK, 0);
                },
            });
            View().OnSaveAs();
            Pump(100);
            EXPECT_TRUE(answer.Answered()) << "prompt: " << prompt << "shown: " << shown;
        }
        ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(usersText, ReadFile(path)) << "the user's file, byte for byte";
        EXPECT_EQ(filesBefore, FileNames(install.Path())) << "nothing left beside it";
        EXPECT_NE(std::string::npos, shown.find("Save operation failed:\n" + c.reason)) << shown;
    }
}

TEST_F(WindowTest, CopyAndSaveTakeWholeRows)
{
    Start();
    View().OnClear();
    const std::string longAction = "Error: " + std::string(1500, 'a') + " end of action";
    const std::string longResult = std::string(3000, 'r') + " end of result";
    View().AddRow(longAction, longResult, false, false);
    LVITEMA select{};
    select.stateMask = LVIS_SELECTED;
    select.state = LVIS_SELECTED;
    ::SendMessageA(View().ListWindow(), LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&select));
    View().OnCopy();
    EXPECT_EQ(longAction + "\t" + longResult + "\r\n",
              appframe::ClipboardText(Main()).value_or("<none>"));
    const std::string path = install / "long.txt";
    std::string error;
    ASSERT_TRUE(View().WriteRows(path, error)) << error;
    EXPECT_EQ(longAction + "\t\t" + longResult + "\r\n", ReadFile(path));
}

TEST_F(WindowTest, RecordsLeftForTheFormAtItsEndAreFreed)
{
    Start();
    const HWND form = View().Hwnd();
    for (int i = 0; i < 5; ++i) {
        auto record = std::make_unique<ReportRecord>();
        record->text = "left behind";
        ASSERT_TRUE(appframe::PostRecord(form, UM_REPORT, 0, std::move(record)));
    }
    // Closing without pumping first: the records are still queued for the form.
    ::DestroyWindow(Main());
    MSG msg;
    // (A filtered peek also finds the WM_QUIT that the frame's end posts.)
    EXPECT_FALSE(::PeekMessageA(&msg, nullptr, UM_REPORT, UM_REPORT, PM_NOREMOVE) &&
                 msg.message == UM_REPORT)
        << "nothing is left in the queue holding a record";
    EXPECT_TRUE(::PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) &&
                msg.message == WM_QUIT)
        << "and the program's end is still on its way";
    Close();
}

// ---- Pods coming and going -------------------------------------------------------------

TEST_F(WindowTest, PodArrivalRefreshesThePortsAndItsRemovalDisconnects)
{
    fakes->State().Set([](FakeLoftmereState& s) { s.ports = {"LPT1", "USB/AB12"}; });
    StorePort("USB/AB12");
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Frame().IsConnected(); }));
    const auto broadcast = [&](WPARAM event, const std::string& name) {
        SendDeviceChange(View().Hwnd(), event, name);
    };
    const int listed = fakes->State().Count("Port.GetPorts");
    broadcast(DBT_DEVICEARRIVAL, "\\\\?\\usb#vid_a7c3&pid_f104#x#{9c2e5a12}");
    EXPECT_EQ(listed, fakes->State().Count("Port.GetPorts")) << "another pod id changes nothing";
    broadcast(DBT_DEVICEARRIVAL, "\\\\?\\usb#vid_a7c3&pid_f105#x#{9c2e5a12}");
    EXPECT_EQ(listed + 1, fakes->State().Count("Port.GetPorts"));

    // "F105#AB12" from its sixth character is the serial of the port. The
    // pod stays listed here, so the refresh that follows connects it again:
    // one more OpenPort shows the disconnection. Another pod's removal
    // disconnects nothing.
    const auto opened = [&] { return fakes->State().Count("Port.OpenPort"); };
    const int before = opened();
    broadcast(DBT_DEVICEREMOVECOMPLETE, "\\\\?\\USB#VID_A7C3&PID_F105#CD34#{9c2e5a12}");
    Pump(300);
    EXPECT_EQ(before, opened()) << "another pod's removal";
    broadcast(DBT_DEVICEREMOVECOMPLETE, "\\\\?\\USB#VID_A7C3&PID_F105#AB12#{9c2e5a12}");
    EXPECT_TRUE(PumpUntil([&] { return opened() == before + 1 && Frame().IsConnected(); }));
    EXPECT_TRUE(HasResultRow("Connection to USB/AB12 ended: its pod was removed"))
        << ::testing::PrintToString(Rows());

    // Gone from the port list as well: it stays disconnected.
    fakes->State().Set([](FakeLoftmereState& s) { s.ports = {"LPT1"}; });
    broadcast(DBT_DEVICEREMOVECOMPLETE, "\\\\?\\USB#VID_A7C3&PID_F105#AB12#{9c2e5a12}");
    EXPECT_TRUE(PumpUntil([&] { return !Frame().IsConnected(); }));
}

// ---- Responsiveness ----------------------------------------------------------------------

class HeldProgramTest : public WindowTest {
public:
    // Connected with the image loaded, and a Program held inside its erase
    // until `release` is set (by the watchdog at the latest).
    void StartHeldProgram()
    {
        StorePort("LPT1");
        TestRegistry::SetText(HKEY_CURRENT_USER, RegistrySettings::kSettingsKey, "DEVICE_FAMILY",
                              "Gilder family");
        TestRegistry::SetText(HKEY_CURRENT_USER, RegistrySettings::kSettingsKey, "DEVICE",
                              "QM7A104");
        CWyvelinCommandLineInfo info;
        info.ParseArguments({image});
        Start(info);
        ASSERT_TRUE(PumpUntil([&] { return Frame().IsConnected() && !Doc().GetBusy(); }));
        auto held = release;
        fakes->State().Set([held](FakeLoftmereState& s) {
            s.hook = [held](const std::string& call) {
                if (call == "Device.Erase") {
                    ::WaitForSingleObject(held.get(), INFINITE);
                }
            };
        });
        ::PostMessageA(Main(), WM_COMMAND, ID_PROGRAM, 0);
        ASSERT_TRUE(PumpUntil([&] { return fakes->State().Count("Device.Erase") > 0; }));
    }

    std::shared_ptr<void> release = NewEvent();
    Watchdog watchdog{release, 4000};
};

TEST_F(HeldProgramTest, DuringAProgramTheWindowAnswersAndAPodArrivalRefreshesThePortsAfterIt)
{
    ASSERT_NO_FATAL_FAILURE(StartHeldProgram());
    const int listed = fakes->State().Count("Port.GetPorts");
    const HWND view = View().Hwnd();
    const HWND main = Main();
    std::atomic<bool> arrived{false};
    std::thread arrival([&] {
        SendDeviceChange(view, DBT_DEVICEARRIVAL, "\\\\?\\usb#vid_a7c3&pid_f105#x#{9c2e5a12}");
        arrived = true;
    });
    std::atomic<int> answered{-1};
    std::thread ping([&] {
        ::Sleep(300); // the arrival is being handled
        DWORD_PTR result = 0;
        answered = ::SendMessageTimeoutA(main, WM_NULL, 0, 0, SMTO_NORMAL, 200, &result) ? 1 : 0;
    });
    PumpUntil([&] { return answered.load() >= 0 && arrived.load(); }, 3000);
    EXPECT_EQ(1, answered.load()) << "the window answers within 200 ms during the Program";
    EXPECT_TRUE(arrived.load());
    EXPECT_EQ(listed, fakes->State().Count("Port.GetPorts"))
        << "no port list while the Program runs";
    const Screenshot shot("busy-window-answers");

    ::SetEvent(release.get());
    EXPECT_TRUE(PumpUntil([&] { return !Doc().GetBusy() && HasRow("Programming Succeeded at "); }));
    EXPECT_TRUE(PumpUntil([&] { return fakes->State().Count("Port.GetPorts") == listed + 1; }))
        << "the refresh asked for meanwhile runs after the Program";
    arrival.join();
    ping.join();
}

TEST_F(HeldProgramTest, ClosingDuringAnOperationThatNeverReturnsEnds)
{
    ASSERT_NO_FATAL_FAILURE(StartHeldProgram());
    Doc().SetShutdownWait(300);
    const ULONGLONG start = ::GetTickCount64();
    Close();
    // Generous: only an endless wait for the operation could pass it.
    EXPECT_LT(::GetTickCount64() - start, 30000u) << "closing gave up the held operation";
}

// ---- Mode buttons ----------------------------------------------------------------------------

TEST_F(WindowTest, TheModeButtonsShowExactlyTheModeInForce)
{
    StorePort("LPT1");
    TestRegistry::SetText(HKEY_CURRENT_USER, RegistrySettings::kSettingsKey, "DEVICE_FAMILY",
                          "Gilder family");
    TestRegistry::SetText(HKEY_CURRENT_USER, RegistrySettings::kSettingsKey, "DEVICE", "QM7A104");
    RegistrySettings::SaveMode(CWyvelinDoc::kModePowerCycle);
    // A programmer that offers all three modes, for a device that allows them.
    fakes->State().Set([](FakeLoftmereState& s) { s.capabilities = {7, 0, 0, 3}; });
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Frame().IsConnected(); }));
    Pump(100);
    const auto checked = [&] {
        std::vector<int> ids;
        for (const int id : {IDC_RESET, IDC_POWER_CYCLE, IDC_POWER_DETECT}) {
            if (::IsDlgButtonChecked(View().Hwnd(), id) == BST_CHECKED) {
                ids.push_back(id);
            }
        }
        return ids;
    };
    ASSERT_EQ(std::vector<int>{IDC_POWER_CYCLE}, checked());
    // A click on Power Detect does not choose it: the buttons go on showing Power Cycle.
    ASSERT_TRUE(::IsWindowEnabled(View().Item(IDC_POWER_DETECT)));
    ::SendMessageA(View().Item(IDC_POWER_DETECT), BM_CLICK, 0, 0);
    Pump(50);
    EXPECT_EQ(CWyvelinDoc::kModePowerCycle, Doc().GetProgrammingMode());
    EXPECT_EQ(std::vector<int>{IDC_POWER_CYCLE}, checked());
    ::SendMessageA(View().Item(IDC_RESET), BM_CLICK, 0, 0);
    Pump(50);
    EXPECT_EQ(CWyvelinDoc::kModeReset, Doc().GetProgrammingMode());
    EXPECT_EQ(std::vector<int>{IDC_RESET}, checked());
}

TEST_F(WindowTest, WithoutCapabilitiesTheModeButtonsAreDisabledAndPowerCycleIsChecked)
{
    RegistrySettings::SaveMode(CWyvelinDoc::kModeReset);
    Start(); // no port: capabilities 0
    Pump(100);
    for (const int id : {IDC_RESET, IDC_POWER_CYCLE, IDC_POWER_DETECT, IDC_POWER_DEVICE}) {
        EXPECT_FALSE(::IsWindowEnabled(View().Item(id))) << id;
    }
    EXPECT_EQ(BST_CHECKED, ::IsDlgButtonChecked(View().Hwnd(), IDC_POWER_CYCLE));
    EXPECT_EQ(BST_UNCHECKED, ::IsDlgButtonChecked(View().Hwnd(), IDC_RESET));
    EXPECT_EQ(CWyvelinDoc::kModePowerCycle, Doc().GetProgrammingMode());
}

// ---- Status panes from the report sink -------------------------------------------------------

TEST_F(WindowTest, TheSinksBusyAndPowerReachThePanes)
{
    Start();
    // The worker's poll shows the power as the capabilities read it: stopped
    // here, so that only the sink speaks.
    Doc().Worker().ClearReady();
    ASSERT_EQ(S_OK, Doc().RunOnWorker([] { return S_OK; }, 5000));
    DisplayReport& sink = app->Sink();
    sink.SetBusy(1);
    Settle();
    EXPECT_EQ("Busy", PaneText(ID_INDICATOR_BUSY));
    EXPECT_TRUE(Doc().GetBusy());
    sink.SetBusy(0);
    Settle();
    EXPECT_EQ("Idle", PaneText(ID_INDICATOR_BUSY));

    sink.SetPower(1);
    Settle();
    const Screenshot powered("sink-powered");
    EXPECT_EQ("Powered", PaneText(ID_INDICATOR_POWER))
        << "shown although the capabilities cannot read power";
    EXPECT_COLOUR(kRed, powered.Dominant(PaneRect(ID_INDICATOR_POWER)));
    sink.SetPower(2);
    Settle();
    EXPECT_EQ("Not Powered", PaneText(ID_INDICATOR_POWER));
    ::SendMessageA(Main(), UM_CAPABILITIES_CHANGED, 0, 0);
    Settle();
    EXPECT_EQ("           ", PaneText(ID_INDICATOR_POWER))
        << "capabilities without readable power blank it";
    sink.SetPower(1);
    sink.SetPower(-1);
    Settle();
    EXPECT_EQ("           ", PaneText(ID_INDICATOR_POWER));
}

// ---- Placement ----------------------------------------------------------------------------

TEST_F(WindowTest, AWindowClosedMaximisedOrAsAnIconAfterBeingMaximisedReopensMaximised)
{
    for (const bool minimiseFirst : {false, true}) {
        SCOPED_TRACE(minimiseFirst ? "closed as an icon" : "closed maximised");
        Start();
        ::ShowWindow(Main(), SW_SHOWMAXIMIZED);
        Pump(100);
        if (minimiseFirst) {
            ::ShowWindow(Main(), SW_MINIMIZE);
            Pump(100);
        }
        Close();
        RECT rect{};
        std::int32_t maximized = -1;
        ASSERT_TRUE(RegistrySettings::LoadWindowLayout(rect, maximized));
        EXPECT_EQ(1, maximized);
        Start();
        EXPECT_TRUE(::IsZoomed(Main()));
        Close();
    }
}

// ---- Framework commands ------------------------------------------------------------------------

TEST_F(WindowTest, FileLoadStartsInTheCurrentFolderWithoutAStoredOne)
{
    char current[MAX_PATH] = {};
    ::GetCurrentDirectoryA(MAX_PATH, current);
    Start();
    std::string folder;
    {
        DialogAnswerer answer([&](HWND dialog) {
            char path[MAX_PATH] = {};
            ::SendMessageA(dialog, CDM_GETFOLDERPATH, MAX_PATH, reinterpret_cast<LPARAM>(path));
            folder = path;
            ::PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
        });
        ::SendMessageA(Main(), WM_COMMAND, ID_FILE_LOAD, 0);
    }
    EXPECT_EQ(0, ::lstrcmpiA(current, folder.c_str())) << current << " / " << folder;
    EXPECT_EQ(current, app->FileLoadOptions().initialFolder) << "named, not left to the dialog";

    RegistrySettings::SaveLastHexFolder(install.Path());
    EXPECT_EQ(install.Path(), app->FileLoadOptions().initialFolder) << "the stored folder";
    const std::string images = install / "images";
    install.MakeFolder("images");
    install.Write("images\\one.hex", HexText(Pattern(4096)));
    ASSERT_TRUE(app->LoadHexFile(images + "\\one.hex"));
    ASSERT_TRUE(PumpUntil([&] { return app->HexPath() == images + "\\one.hex"; }));
    RegistrySettings::SaveLastHexFolder(install.Path());
    EXPECT_EQ(images, app->FileLoadOptions().initialFolder) << "the active HEX file's folder first";
}

TEST_F(WindowTest, FileNewForgetsTheActiveHexFile)
{
    CWyvelinCommandLineInfo info;
    info.ParseArguments({image});
    Start(info);
    ASSERT_TRUE(PumpUntil(
        [&] { return !Doc().GetBusy() && Title() == image + " - Zelm Programmer"; }));
    ASSERT_TRUE(Frame().RouteUpdate(ID_FILE_NEW).enabled);
    ::SendMessageA(Main(), WM_COMMAND, ID_FILE_NEW, 0);
    Pump(100);
    EXPECT_EQ("Zelm Programmer", Title());
    EXPECT_TRUE(app->HexPath().empty());
    EXPECT_TRUE(Doc().GetHexPath().empty());
    EXPECT_FALSE(Frame().RouteUpdate(ID_PROGRAM).enabled);
    EXPECT_EQ("--------", PaneText(ID_INDICATOR_VERDICT));
}

TEST_F(WindowTest, PrintSetupShowsTheSystemsDialog)
{
    Start();
    ASSERT_TRUE(Frame().RouteUpdate(ID_FILE_PRINT_SETUP).enabled);
    std::string shown;
    {
        DialogAnswerer answer([&](HWND dialog) {
            char caption[128] = {};
            ::GetWindowTextA(dialog, caption, sizeof(caption));
            shown = caption;
            const Screenshot shot("print-setup");
            ::PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
        });
        ::SendMessageA(Main(), WM_COMMAND, ID_FILE_PRINT_SETUP, 0);
        EXPECT_TRUE(answer.Answered());
    }
    EXPECT_FALSE(shown.empty());
}

namespace {

const char kRecentFilesKey[] =
    "Software\\Local AppWizard-Generated Applications\\Wyvelin\\Recent File List";

// The texts of the Programming menu's items.
std::vector<std::string> ProgrammingMenu(HWND main)
{
    std::vector<std::string> items;
    const HMENU popup = ::GetSubMenu(::GetMenu(main), 0);
    for (int i = 0; i < ::GetMenuItemCount(popup); ++i) {
        char text[512] = {};
        ::GetMenuStringA(popup, static_cast<UINT>(i), text, sizeof(text), MF_BYPOSITION);
        items.push_back(text);
    }
    return items;
}

bool MenuHas(const std::vector<std::string>& items, const std::string& part)
{
    for (const auto& item : items) {
        if (item.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST_F(WindowTest, LoadedHexFilesAreListedInTheProfileAndTheMenuAndReopenFromIt)
{
    Start();
    std::vector<std::string> images;
    for (const char* name : {"one.hex", "two.hex", "three.hex", "four.hex", "five.hex"}) {
        install.Write(name, HexText(Pattern(4096)));
        images.push_back(install / name);
    }
    // A load is refused while the one before it still opens on the worker:
    // each waits for the one before, as a user does.
    const auto load = [&](const std::string& path) {
        PumpUntil([&] { return !Doc().IsRequestPending(); });
        const bool accepted = app->LoadHexFile(path);
        // The worker reads it; the list takes it once it is the active file.
        PumpUntil([&] { return !Doc().IsRequestPending(); });
        return accepted;
    };
    ASSERT_TRUE(load(images[0]));
    ASSERT_TRUE(load(images[1]));
    EXPECT_EQ(images[1],
              TestRegistry::RawBytes(HKEY_CURRENT_USER, kRecentFilesKey, "File1").c_str());
    EXPECT_EQ(images[0],
              TestRegistry::RawBytes(HKEY_CURRENT_USER, kRecentFilesKey, "File2").c_str());
    const auto menu = ProgrammingMenu(Main());
    EXPECT_TRUE(MenuHas(menu, "two.hex")) << ::testing::PrintToString(menu);
    EXPECT_TRUE(MenuHas(menu, "one.hex"));
    EXPECT_EQ("E&xit", menu.back());

    // A screenshot with the menu open.
    std::atomic<bool> shot{false};
    std::thread photographer([&] {
        const ULONGLONG end = ::GetTickCount64() + 5000;
        while (!::FindWindowA("#32768", nullptr) && ::GetTickCount64() < end) {
            ::Sleep(50);
        }
        ::Sleep(300);
        const Screenshot picture("recent-files-menu");
        shot = true;
        ::PostMessageA(Main(), WM_CANCELMODE, 0, 0);
        ::keybd_event(VK_ESCAPE, 0, 0, 0);
        ::keybd_event(VK_ESCAPE, 0, KEYEVENTF_KEYUP, 0);
    });
    ::PostMessageA(Main(), WM_SYSCOMMAND, SC_KEYMENU, 'p');
    PumpUntil([&] { return shot.load(); }, 8000);
    photographer.join();
    Pump(200);

    // Four entries at most, the newest first, none twice.
    for (const auto& path : images) {
        ASSERT_TRUE(load(path));
    }
    ASSERT_TRUE(load(images[2]));
    const char* expected[] = {"three.hex", "five.hex", "four.hex", "two.hex"};
    for (int i = 0; i < 4; ++i) {
        const std::string name = "File" + std::to_string(i + 1);
        EXPECT_NE(
            std::string::npos,
            std::string(
                TestRegistry::RawBytes(HKEY_CURRENT_USER, kRecentFilesKey, name.c_str()).c_str())
                .find(expected[i]))
            << name;
    }
    EXPECT_FALSE(TestRegistry::ValueExists(HKEY_CURRENT_USER, kRecentFilesKey, "File5"));

    // Choosing an entry loads it; the list survives a restart.
    PumpUntil([&] { return !Doc().IsRequestPending(); });
    ::SendMessageA(Main(), WM_COMMAND, ID_FILE_MRU_FILE1 + 3, 0);
    EXPECT_TRUE(PumpUntil([&] { return app->HexPath() == images[1]; }));
    Close();
    Start();
    EXPECT_TRUE(MenuHas(ProgrammingMenu(Main()), "two.hex"));
}

// A text value as the registry holds it, in UTF-16.
std::wstring WideRegistryText(const std::string& key, const wchar_t* name)
{
    wchar_t text[1024] = {};
    DWORD size = sizeof(text);
    if (::RegGetValueW(HKEY_CURRENT_USER, winsupport::Utf8ToWide(key).c_str(), name, RRF_RT_REG_SZ, nullptr, text,
                       &size) != ERROR_SUCCESS) {
        return L"<none>";
    }
    return text;
}

TEST_F(WindowTest, AHexFileOutsideTheSystemCodePageLoadsFromTheDialogIntoTheTitleAndTheRecentFiles)
{
    install.MakeFolder("Прошивки");
    install.Write("Прошивки\\Прошивка 例.hex", HexText(Pattern(4096)));
    const std::string folder = install / "Прошивки";
    const std::string path = folder + "\\Прошивка 例.hex";
    // A folder an earlier version stored through the 8-bit calls of code page
    // 1252 (the registry keeps it as UTF-16) reads back whole.
    install.MakeFolder("Mes fichiers été");
    const std::wstring stored = winsupport::Utf8ToWide(install / "Mes fichiers été");
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegSetKeyValueW(HKEY_CURRENT_USER, winsupport::Utf8ToWide(RegistrySettings::kSettingsKey).c_str(),
                                L"LAST_HEX_PATH", REG_SZ, stored.c_str(),
                                static_cast<DWORD>((stored.size() + 1) * sizeof(wchar_t))));
    Start();
    EXPECT_EQ(install / "Mes fichiers été", app->FileLoadOptions().initialFolder);
    {
        DialogAnswerer answer([&](HWND dialog) { // the user types the name and presses OK
            const std::wstring typed = winsupport::Utf8ToWide(path);
            ::SendMessageW(DescendantEdit(dialog), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed.c_str()));
            ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
        });
        ::SendMessageA(Main(), WM_COMMAND, ID_FILE_LOAD, 0);
        EXPECT_TRUE(answer.Answered());
    }
    ASSERT_TRUE(PumpUntil([&] { return !Doc().IsRequestPending() && !Doc().GetHexPath().empty(); }))
        << Doc().GetStatusText();
    EXPECT_EQ(path, app->HexPath());
    EXPECT_EQ(path, Doc().GetHexPath());
    wchar_t title[512] = {};
    ::GetWindowTextW(Main(), title, 512);
    EXPECT_EQ(winsupport::Utf8ToWide(path + " - Zelm Programmer"), title);
    EXPECT_EQ(winsupport::Utf8ToWide(path), WideRegistryText(kRecentFilesKey, L"File1"));
    EXPECT_EQ(winsupport::Utf8ToWide(folder), WideRegistryText(RegistrySettings::kSettingsKey, L"LAST_HEX_PATH"));
    EXPECT_TRUE(MenuHas(ProgrammingMenu(Main()), "Прошивка 例.hex")) << ::testing::PrintToString(ProgrammingMenu(Main()));

    // Its row, copied, reaches other programs whole.
    View().OnClear();
    View().AddRow(path, "", false, false);
    View().OnCopy();
    std::wstring copied;
    if (::OpenClipboard(Main())) {
        if (const HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
            copied = static_cast<const wchar_t*>(::GlobalLock(data));
            ::GlobalUnlock(data);
        }
        ::CloseClipboard();
    }
    EXPECT_EQ(winsupport::Utf8ToWide(path + "\t\r\n"), copied);

    // The next start reopens it from the recent-file list.
    Close();
    Start();
    ::SendMessageA(Main(), WM_COMMAND, ID_FILE_MRU_FILE1, 0);
    ASSERT_TRUE(PumpUntil([&] { return !Doc().IsRequestPending() && !Doc().GetHexPath().empty(); }))
        << Doc().GetStatusText();
    EXPECT_EQ(path, Doc().GetHexPath());
}

TEST_F(WindowTest, HelpTopicsF1AndShiftF1OpenTheHelpOrSayItIsNotInstalled)
{
    Start();
    EXPECT_TRUE(Frame().RouteUpdate(ID_HELP_FINDER).enabled) << "Help Topics in the Help menu";
    struct Opened {
        std::string file;
        UINT command;
        ULONG_PTR data;
    };
    std::vector<Opened> opened;
    const std::string helpFile = install / "Wyvelin.hlp";
    Frame().SetHelp(helpFile, [&](HWND, const std::string& file, UINT command, ULONG_PTR data) {
        opened.push_back({file, command, data});
        return true;
    });

    // No help file: the user is told which file is missing.
    std::string shown;
    {
        DialogAnswerer answer([&](HWND dialog) {
            shown = DialogTexts(dialog);
            ::PostMessageA(dialog, WM_COMMAND, IDOK, 0);
        });
        ::SendMessageA(Main(), WM_COMMAND, ID_HELP_FINDER, 0);
    }
    EXPECT_NE(std::string::npos, shown.find(helpFile)) << shown;
    EXPECT_TRUE(opened.empty());

    install.Write("Wyvelin.hlp", "help");
    ::SendMessageA(Main(), WM_COMMAND, ID_HELP_FINDER, 0);
    ASSERT_EQ(1u, opened.size());
    EXPECT_EQ(helpFile, opened[0].file);
    EXPECT_EQ(static_cast<UINT>(HELP_FINDER), opened[0].command);

    // F1: help on the control that has the focus.
    ::SetFocus(View().Item(IDC_CONNECT));
    Key(VK_F1);
    Pump(100);
    ASSERT_EQ(2u, opened.size());
    EXPECT_EQ(static_cast<UINT>(HELP_CONTEXT), opened[1].command);
    EXPECT_EQ(appframe::kHelpControlBase + IDC_CONNECT, opened[1].data);

    // Shift+F1: the next click names what it wants help on; Escape leaves the mode.
    ACCEL accelerators[64] = {};
    const int count = ::CopyAcceleratorTableA(Frame().Accelerators(), accelerators, 64);
    bool shiftF1 = false;
    for (int i = 0; i < count; ++i) {
        shiftF1 = shiftF1 || (accelerators[i].key == VK_F1 && (accelerators[i].fVirt & FSHIFT) &&
                              accelerators[i].cmd == ID_CONTEXT_HELP);
    }
    EXPECT_TRUE(shiftF1);
    ::SendMessageA(Main(), WM_COMMAND, ID_CONTEXT_HELP, 0);
    EXPECT_TRUE(Frame().InHelpMode());
    RECT button{};
    ::GetWindowRect(View().Item(IDC_FAMILY), &button);
    POINT at{(button.left + button.right) / 2, (button.top + button.bottom) / 2};
    ::ScreenToClient(Main(), &at);
    ::SendMessageA(Main(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(at.x, at.y));
    EXPECT_FALSE(Frame().InHelpMode());
    ASSERT_EQ(3u, opened.size());
    EXPECT_EQ(appframe::kHelpControlBase + IDC_FAMILY, opened[2].data);

    ::SendMessageA(Main(), WM_COMMAND, ID_CONTEXT_HELP, 0);
    ASSERT_TRUE(Frame().InHelpMode());
    Key(VK_ESCAPE);
    Pump(100);
    EXPECT_FALSE(Frame().InHelpMode());
    EXPECT_EQ(3u, opened.size()) << "nothing more was opened";
}

// ---- HEX files: read on the worker, refused without losing the active one --------------

namespace {

void LoadThroughDialog(HWND main, const std::string& path)
{
    DialogAnswerer answer([&](HWND dialog) {
        const HWND name = DescendantEdit(dialog);
        ::SendMessageA(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
        ::PostMessageA(dialog, WM_COMMAND, IDOK, 0);
    });
    ::SendMessageA(main, WM_COMMAND, ID_FILE_LOAD, 0);
    EXPECT_TRUE(answer.Answered());
}

} // namespace

TEST_F(WindowTest, AHexFileLoadedAtStartShowsNoVerdict)
{
    CWyvelinCommandLineInfo info;
    info.ParseArguments({image});
    Start(info);
    ASSERT_TRUE(PumpUntil(
        [&] { return !Doc().GetBusy() && Title() == image + " - Zelm Programmer"; }));
    Settle();
    const Screenshot shot("hex-loaded-at-start");
    EXPECT_EQ("--------", PaneText(ID_INDICATOR_VERDICT)) << "no chip has been tried";
    EXPECT_COLOUR(Frame().NeutralColour(), shot.Dominant(PaneRect(ID_INDICATOR_VERDICT)));
    EXPECT_TRUE(HasRow("Active HEX file set to " + image));
}

// The window never reads a chosen file itself (a large one would freeze
// it): the worker does, after what it runs. A file it refuses is named with
// its fault, and the file loaded before stays active: its title, Program
// and F5 work on.
TEST_F(WindowTest, AFileLoadIsReadOnTheWorkerAndARefusedFileLeavesTheActiveOneInForce)
{
    StorePort("LPT1");
    StoreDevice("QM7A104");
    CWyvelinCommandLineInfo info;
    info.ParseArguments({image});
    Start(info);
    ASSERT_TRUE(PumpUntil([&] {
        return Frame().IsConnected() && !Doc().GetBusy() && Title() == image + " - Zelm Programmer";
    }));
    const std::string good = HexText(Pattern(4096));
    const std::string cut = install / "cut.hex";
    install.Write("cut.hex", good.substr(0, good.find('\n') + 1) + ":10000"); // cut mid-record

    // The worker is held in a call of its own while the user loads the file.
    const auto release = NewEvent();
    const Watchdog watchdog(release, 60000);
    HoldWorker(Doc(), release);
    LoadThroughDialog(Main(), cut);
    Pump(300);
    EXPECT_FALSE(HasResultRow("Invalid HEX file")) << "read by the window, not the worker";
    ::SetEvent(release.get());

    ASSERT_TRUE(PumpUntil([&] {
        return HasResultRow("Invalid HEX file " + cut +
                            ": line 2: the line has an odd number of digits (cut short?)");
    }, 30000)) << ::testing::PrintToString(Rows());
    ASSERT_TRUE(PumpUntil([&] { return !Doc().GetBusy(); }));
    Settle();
    const Screenshot shot("refused-hex-file");
    EXPECT_TRUE(HasResultRow("The active HEX file is still " + image));
    EXPECT_EQ(image + " - Zelm Programmer", Title());
    EXPECT_EQ(image, Doc().GetHexPath());
    EXPECT_TRUE(Frame().RouteUpdate(ID_PROGRAM).enabled);
    EXPECT_TRUE(Frame().RouteUpdate(ID_VERIFY).enabled);
    Key(VK_F5);
    EXPECT_TRUE(PumpUntil([&] { return HasRow("Programming Succeeded at "); }, 30000));
}

// A file that cannot be loaded is no verdict on a chip: the verdict pane
// stays clear, and the row says why with the file's name. A file gone
// between the choice and the worker's read is said to be missing, not
// invalid; a copy the programming objects refuse names their reason.
TEST_F(WindowTest, AHexFileRefusedAtLoadShowsNoVerdictAndSaysWhy)
{
    StorePort("LPT1");
    StoreDevice("QM7A104");
    Start();
    ASSERT_TRUE(PumpUntil([&] { return Frame().IsConnected() && !Doc().GetBusy(); }));
    const std::string other = install / "other.hex";
    struct Case {
        const char* name;
        std::function<void()> meanwhile; // while the worker is held, after the file was taken
        std::string row;
    };
    const Case cases[] = {
        {"gone before the worker read it", [&] { ::DeleteFileA(other.c_str()); },
         "Error: Can't Open Hex File " + other + ": File not found."},
        {"copy refused by the programming objects",
         [&] {
             fakes->State().Set([](FakeLoftmereState& s) {
                 s.setHexFile = E_FAIL;
                 s.deviceLastError = "no room for the image";
             });
         },
         "Error: Can't Open Hex File " + other + ": no room for the image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install.Write("other.hex", HexText(Pattern(4096)));
        const auto release = NewEvent();
        const Watchdog watchdog(release, 60000);
        HoldWorker(Doc(), release);
        ASSERT_EQ(S_OK, Doc().SetActiveHexFile(other));
        c.meanwhile();
        ::SetEvent(release.get());
        EXPECT_TRUE(PumpUntil([&] { return HasRow(c.row) && !Doc().GetBusy(); }, 30000))
            << ::testing::PrintToString(Rows());
        EXPECT_FALSE(HasResultRow("Invalid HEX file")) << ::testing::PrintToString(Rows());
        Settle();
        const Screenshot shot(std::string("refused-load-") + (c.row.find("room") != std::string::npos ? "copy" : "gone"));
        EXPECT_EQ("--------", PaneText(ID_INDICATOR_VERDICT));
        EXPECT_COLOUR(Frame().NeutralColour(), shot.Dominant(PaneRect(ID_INDICATOR_VERDICT)));
        EXPECT_EQ(CWyvelinDoc::kNoVerdict, Doc().GetPassFail());
        EXPECT_TRUE(Doc().GetHexPath().empty()) << "nothing was loaded";
        fakes->State().Set([](FakeLoftmereState& s) { s.setHexFile = S_OK; });
        View().OnClear();
    }
}

// A pod that stops answering while connected turns the pane red and says
// why, once, in a row under the connection's end and in the status text;
// choosing the port again connects it.
TEST_F(WindowTest, AConnectionThatEndsSaysWhy)
{
    struct Case {
        const char* name;
        std::function<void(FakeLoftmereState&)> silence;
        std::string reason;
    };
    const Case cases[] = {
        {"link test fails", [](FakeLoftmereState& s) { s.portOpen = 0; },
         "Connection to LPT1 ended: the pod no longer answers its link test"},
        {"button query fails", [](FakeLoftmereState& s) { s.buttonState = E_FAIL; },
         "Connection to LPT1 ended: the programmer did not answer the button query (0x80004005)"},
    };
    StorePort("LPT1");
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(PumpUntil([&] { return Frame().IsConnected() && !Doc().GetBusy(); }));
        View().OnClear();
        fakes->State().Set(c.silence);
        ASSERT_TRUE(PumpUntil([&] { return !Frame().IsConnected(); }));
        EXPECT_TRUE(PumpUntil([&] { return HasRow("Port connection lost for LPT1 at "); }))
            << ::testing::PrintToString(Rows());
        Pump(500); // later polls add nothing
        Settle();
        const Screenshot shot(std::string("connection-lost-") + (c.reason.find("button") != std::string::npos ? "button" : "link"));
        const auto rows = Rows();
        ASSERT_EQ(2u, rows.size()) << ::testing::PrintToString(rows);
        EXPECT_EQ(0u, rows[0].first.rfind("Port connection lost for LPT1 at ", 0));
        EXPECT_EQ(0u, rows[1].second.rfind(c.reason, 0)) << rows[1].second;
        EXPECT_EQ(0u, Doc().GetStatusText().rfind(c.reason, 0)) << Doc().GetStatusText();
        EXPECT_EQ("Not Connected", PaneText(ID_INDICATOR_CONNECTION));
        EXPECT_COLOUR(kRed, shot.Dominant(PaneRect(ID_INDICATOR_CONNECTION)));

        fakes->State().Set([](FakeLoftmereState& s) {
            s.portOpen = 1;
            s.buttonState = S_OK;
        });
        ::SendMessageA(View().Hwnd(), WM_COMMAND, MAKEWPARAM(IDC_CONNECT, BN_CLICKED),
                       reinterpret_cast<LPARAM>(View().Item(IDC_CONNECT)));
    }
    ASSERT_TRUE(PumpUntil([&] { return Frame().IsConnected() && !Doc().GetBusy(); }));
    View().OnClear();
    Pump(500);
    EXPECT_TRUE(Rows().empty()) << "a connection that holds adds no row: "
                                << ::testing::PrintToString(Rows());
}

// The results column cuts a long reason at its edge; the line under the list
// shows the selected row whole, and the newest row is the selected one.
TEST_F(WindowTest, TheLineUnderTheListShowsTheSelectedRowWhole)
{
    Start();
    const std::string reason =
        "Can't open LPT1 port, check connections: can't open port LPT1: no pod answers: the "
        "pod did not answer the link test within 500 ms after 3 attempts on the parallel port";
    // The line is written once the form's messages come to it.
    const auto detail = [&] {
        Pump(50);
        return View().RowDetail();
    };
    View().AddRow("Port connection Failed", "", true, false);
    View().AddRow("", reason, false, false);
    Settle();
    const Screenshot shot("whole-row-detail");
    const HWND list = View().ListWindow();
    const int column = static_cast<int>(::SendMessageA(list, LVM_GETCOLUMNWIDTH, 1, 0));
    const int needed = static_cast<int>(
        ::SendMessageA(list, LVM_GETSTRINGWIDTHA, 0, reinterpret_cast<LPARAM>(reason.c_str())));
    EXPECT_GT(needed, column) << "the column cuts the reason";
    EXPECT_EQ(reason, detail());

    // Another row chosen: the line follows it, action and result.
    LVITEMA select{};
    select.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    ::SendMessageA(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&select));
    select.state = LVIS_SELECTED | LVIS_FOCUSED;
    ::SendMessageA(list, LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&select));
    EXPECT_EQ(0u, detail().rfind("Port connection Failed at ", 0)) << View().RowDetail();
    View().AddRow("Device set to QM7A104", "4096 FLASH bytes ", false, false);
    EXPECT_EQ("Device set to QM7A104\r\n4096 FLASH bytes ", detail());

    // The line stands under the list, inside the form, the width of the list.
    RECT listRect{};
    RECT lineRect{};
    RECT form{};
    ::GetWindowRect(list, &listRect);
    ::GetWindowRect(View().Item(IDC_RESULT_DETAIL), &lineRect);
    ::GetWindowRect(View().Hwnd(), &form);
    EXPECT_LE(listRect.bottom, lineRect.top);
    EXPECT_EQ(listRect.left, lineRect.left);
    EXPECT_EQ(listRect.right, lineRect.right);
    EXPECT_LE(lineRect.bottom, form.bottom);
    EXPECT_GT(lineRect.bottom - lineRect.top, 20);

    ::SendMessageA(Main(), WM_COMMAND, ID_CLEAR, 0);
    EXPECT_EQ("", detail());
}

// ---- Device database problems -------------------------------------------------------------

// A repeated line in a family's file costs that line only: the family is
// listed with its devices, and the problem stands whole in the results
// column, with its file and line, under a heading row.
TEST_F(WindowTest, ADamagedDeviceFileIsNamedWholeAndTheFamilyStays)
{
    install.Write("Devices\\gilder.dat", "1,QM7A,Gilder family,0\n"
                                         "2,Gilder 4K,QM7A104,DIP28,4096,7,61_01_13_00\n"
                                         "2,Gilder 4K,QM7A104,DIP28,4096,7,61_01_13_00\n"
                                         "2,Gilder 8K,QM7A108,DIP28,8192,7,62_02_25_00\n");
    StoreDevice("QM7A108");
    Start();
    Settle();
    const Screenshot shot("device-file-problem");
    EXPECT_EQ("Gilder family", View().ComboText(IDC_FAMILY));
    EXPECT_EQ("QM7A108", View().ComboText(IDC_DEVICE));
    EXPECT_TRUE(HasRow("Error: Device database: 1 problem(s), listed below"));
    const std::string problem = install / "Devices\\gilder.dat" +
                                ", line 3: device QM7A104 is listed again (first on line 2): the "
                                "line is skipped";
    bool whole = false;
    for (const auto& [action, result] : Rows()) {
        whole = whole || (action.empty() && result == problem);
    }
    EXPECT_TRUE(whole) << ::testing::PrintToString(Rows());
}
