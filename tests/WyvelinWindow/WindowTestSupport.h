// The window tests' bench: the real frame, form and automation object of the
// application, in this process, on the virtual display, over the fake
// Loftmere objects, with a registry and an install folder of the test's own;
// screenshots of the screen kept in ZELM_SCREENSHOT_DIR (Screenshot.h).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

#include <commctrl.h>

#include <RegistrySettings.h>
#include <WyvelinApp.h>
#include <WyvelinDoc.h>
#include <WyvelinResources.h>

#include <DocumentTestSupport.h>
#include "Screenshot.h"

// Answers the first dialog box that the frame shows, from another thread:
// `answer` gets the dialog and runs on that thread.
class DialogAnswerer {
public:
    explicit DialogAnswerer(std::function<void(HWND dialog)> answer)
        : DialogAnswerer(std::vector<std::function<void(HWND dialog)>>{std::move(answer)})
    {
    }
    // Answers dialogs in turn, each a new one (a dialog answered may stay
    // up while the next one it opened shows, as a replace prompt does).
    explicit DialogAnswerer(std::vector<std::function<void(HWND dialog)>> answers)
        : thread_([this, answers = std::move(answers)] {
              std::vector<HWND> done;
              const ULONGLONG end = ::GetTickCount64() + 15000;
              while (::GetTickCount64() < end && !stop_ && done.size() < answers.size()) {
                  const HWND dialog = VisibleDialog(done);
                  if (dialog) {
                      ::Sleep(300); // let it finish its start
                      answers[done.size()](dialog);
                      done.push_back(dialog);
                      answered_ = done.size() == answers.size();
                      continue;
                  }
                  ::Sleep(50);
              }
          })
    {
    }
    ~DialogAnswerer()
    {
        stop_ = true;
        thread_.join();
    }
    DialogAnswerer(const DialogAnswerer&) = delete;
    DialogAnswerer& operator=(const DialogAnswerer&) = delete;
    bool Answered() const { return answered_; }

private:
    // A visible dialog box of this process (others may be hidden), not one of `skipped`.
    static HWND VisibleDialog(const std::vector<HWND>& skipped)
    {
        struct Search {
            const std::vector<HWND>* skipped;
            HWND found;
        } search{&skipped, nullptr};
        ::EnumWindows(
            [](HWND window, LPARAM data) -> BOOL {
                auto& search = *reinterpret_cast<Search*>(data);
                DWORD process = 0;
                ::GetWindowThreadProcessId(window, &process);
                char name[16] = {};
                ::GetClassNameA(window, name, sizeof(name));
                if (process == ::GetCurrentProcessId() && ::IsWindowVisible(window) &&
                    std::string(name) == "#32770" &&
                    std::find(search.skipped->begin(), search.skipped->end(), window) == search.skipped->end()) {
                    search.found = window;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> answered_{false};
    std::thread thread_;
};

// The texts of a dialog's static controls.
inline std::string DialogTexts(HWND dialog)
{
    std::string texts;
    for (HWND child = ::GetWindow(dialog, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
        char text[512] = {};
        ::GetWindowTextA(child, text, sizeof(text));
        texts += std::string(text) + "\n";
    }
    return texts;
}

class WindowTest : public ::testing::Test {
public:
    WindowTest()
    {
        ::OleInitialize(nullptr);
        INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES | ICC_COOL_CLASSES | ICC_BAR_CLASSES};
        ::InitCommonControlsEx(&controls);
        fakes = std::make_unique<FakeLoftmere>();
        install.MakeFolder("Programmers");
        install.MakeFolder("Devices");
        install.Write("Programmers\\pod.dat", "1,Parallel port pod\n2,LPT1\n");
        // Names differ from part names, so a part name alone matches no name.
        install.Write("Devices\\gilder.dat", "1,QM7A,Gilder family,0\n"
                                             "2,Gilder 4K,QM7A104,DIP28,4096,7,61_01_13_00\n"
                                             "2,Gilder 8K,QM7A108,DIP28,8192,7,62_02_25_00\n");
        install.Write("Devices\\fenwick.dat", "1,QM7B,Fenwick family,1\n"
                                              "2,Fenwick 16K,QM7B16,SO28,16384,7,51_01_04_10\n"
                                              "2,Fenwick 2K,QM7B02,SO20,2048,1,51_02_04_10\n");
        TestRegistry::SetText(HKEY_LOCAL_MACHINE, RegistrySettings::kAppPathsKey, "Path", install.Path());
        image = install / "gilder4k.hex";
        install.Write("gilder4k.hex", HexText(Pattern(4096)));
        fakes->State().Set([](FakeLoftmereState& s) { s.siliconId = "61 01 13 00"; });
    }
    ~WindowTest() override
    {
        Close();
        fakes.reset();
        ::OleUninitialize();
    }

    // The windowed start, as the program makes it.
    void Start(const CWyvelinCommandLineInfo& info = {})
    {
        app = std::make_unique<CWyvelinApp>();
        app->PrepareForTest(false);
        ASSERT_TRUE(app->ShowGui(info));
        Pump(300);
    }
    // Closes the window as the user does, and ends the application object.
    void Close()
    {
        if (!app) {
            return;
        }
        if (const HWND main = app->MainWindow()) {
            ::SendMessageA(main, WM_CLOSE, 0, 0);
        }
        Drain();
        app->ExitInstance();
        app.reset();
        Drain();
    }
    // Takes what closing left in the queue, WM_QUIT included.
    static void Drain()
    {
        MSG msg;
        while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message != WM_QUIT) {
                ::DispatchMessageA(&msg);
            }
        }
    }

    void Pump(DWORD milliseconds)
    {
        PumpUntil([] { return false; }, milliseconds);
    }
    bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 10000)
    {
        const ULONGLONG end = ::GetTickCount64() + timeoutMs;
        while (true) {
            if (app) {
                app->PumpMessages();
            } else {
                Drain();
            }
            if (done()) {
                if (app) {
                    app->PumpMessages();
                }
                return true;
            }
            if (::GetTickCount64() > end) {
                return false;
            }
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        }
    }

    CMainFrame& Frame() { return *app->Frame(); }
    CWyvelinFormView& View() { return *app->View(); }
    CWyvelinDoc& Doc() { return *app->Document(); }
    HWND Main() { return app->MainWindow(); }

    std::string Title()
    {
        char text[512] = {};
        ::GetWindowTextA(Main(), text, sizeof(text));
        return text;
    }
    std::vector<std::pair<std::string, std::string>> Rows()
    {
        std::vector<std::pair<std::string, std::string>> rows;
        for (int i = 0; i < View().RowCount(); ++i) {
            rows.push_back(View().Row(i));
        }
        return rows;
    }
    // Whether a row's action starts with `action` (and its result is `result`, when given).
    bool HasRow(const std::string& action, const char* result = nullptr)
    {
        for (const auto& [first, second] : Rows()) {
            if (first.rfind(action, 0) == 0 && (!result || second == result)) {
                return true;
            }
        }
        return false;
    }
    bool HasResultRow(const std::string& result)
    {
        for (const auto& row : Rows()) {
            if (row.second.find(result) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The screen rectangle of a status pane, inside its one-pixel border.
    RECT PaneRect(UINT id)
    {
        appframe::StatusBar& bar = Frame().GetStatusBar();
        RECT rect{};
        ::SendMessageA(bar.Hwnd(), SB_GETRECT, static_cast<WPARAM>(bar.IndexOf(id)), reinterpret_cast<LPARAM>(&rect));
        ::MapWindowPoints(bar.Hwnd(), nullptr, reinterpret_cast<POINT*>(&rect), 2);
        ::InflateRect(&rect, -2, -2);
        return rect;
    }
    std::string PaneText(UINT id)
    {
        appframe::StatusBar& bar = Frame().GetStatusBar();
        return bar.PaneText(bar.IndexOf(id));
    }
    // Idle has run and the bar is painted: what the user sees.
    void Settle()
    {
        Pump(150);
        ::RedrawWindow(Main(), nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        Pump(150);
    }

    void Key(UINT virtualKey)
    {
        ::PostMessageA(Main(), WM_KEYDOWN, virtualKey, 1);
        ::PostMessageA(Main(), WM_KEYUP, virtualKey, 0xC0000001);
    }

    void StorePort(const std::string& port)
    {
        TestRegistry::SetText(HKEY_CURRENT_USER, RegistrySettings::kSettingsKey, "PORT", port);
    }
    // The device of the Gilder family the window starts with.
    void StoreDevice(const std::string& device)
    {
        TestRegistry::SetText(HKEY_CURRENT_USER, RegistrySettings::kSettingsKey, "DEVICE_FAMILY", "Gilder family");
        TestRegistry::SetText(HKEY_CURRENT_USER, RegistrySettings::kSettingsKey, "DEVICE", device);
    }

    std::unique_ptr<FakeLoftmere> fakes;
    TestRegistry registry;
    ScratchFolder install;
    std::string image;
    std::unique_ptr<CWyvelinApp> app;
};
