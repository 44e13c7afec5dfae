// A message-only window that stands in for the main frame and the form view:
// it records every message the document posts to it, in order, takes back
// the row records, and records the request rows added directly.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>
#include <windows.h>

#include <ProgrammingRequest.h>
#include <ResultsView.h>
#include <WyvelinMessages.h>
#include <appframe/PostTarget.h>

struct Captured {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::string text; // UM_REPORT: the row text
    int stamp = 0;
    int append = 0;
};

// Whether `expected` appears in `story` in this order (other entries between).
inline bool InOrder(const std::vector<std::string>& story, const std::vector<std::string>& expected)
{
    size_t next = 0;
    for (const auto& entry : story) {
        if (next < expected.size() && entry == expected[next]) {
            ++next;
        }
    }
    return next == expected.size();
}

class CaptureWindow : public ResultsView {
public:
    CaptureWindow()
    {
        WNDCLASSA wc{};
        wc.lpfnWndProc = &CaptureWindow::Proc;
        wc.hInstance = ::GetModuleHandleA(nullptr);
        wc.lpszClassName = "WyvelinCaptureWindow";
        ::RegisterClassA(&wc);
        window_ = ::CreateWindowA(wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  wc.hInstance, nullptr);
        ::SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~CaptureWindow() override
    {
        Pump();
        ::DestroyWindow(window_);
    }
    CaptureWindow(const CaptureWindow&) = delete;
    CaptureWindow& operator=(const CaptureWindow&) = delete;

    HWND ResultsWindow() const override { return window_; }
    void AddRequestRow(const appframe::String& action, const appframe::String& result) override
    {
        requestRows.emplace_back(action, result);
    }

    // Dispatches what is queued, until `done` holds (then once more, so that
    // what was posted before it came true is in) or the time is up.
    bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 10000)
    {
        const ULONGLONG end = ::GetTickCount64() + timeoutMs;
        while (true) {
            Pump();
            if (done()) {
                Pump();
                return true;
            }
            if (::GetTickCount64() > end) {
                return false;
            }
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        }
    }
    bool Wait(const RequestTicket& ticket, DWORD timeoutMs = 10000)
    {
        return PumpUntil([&] { return ticket.IsFinished(); }, timeoutMs);
    }
    void Pump()
    {
        MSG msg;
        while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageA(&msg);
        }
    }

    // Row texts in the order they arrived.
    std::vector<std::string> Rows() const
    {
        std::vector<std::string> rows;
        for (const auto& c : captured) {
            if (c.message == UM_REPORT) {
                rows.push_back(c.text);
            }
        }
        return rows;
    }
    bool HasRow(const std::string& text) const
    {
        for (const auto& row : Rows()) {
            if (row == text) {
                return true;
            }
        }
        return false;
    }
    bool HasRowStartingWith(const std::string& prefix) const
    {
        for (const auto& row : Rows()) {
            if (row.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    int CountOf(UINT message) const
    {
        int count = 0;
        for (const auto& c : captured) {
            count += c.message == message ? 1 : 0;
        }
        return count;
    }
    // The messages and rows from `from` on, as readable names, leaving out
    // the ones the timer poll repeats.
    std::vector<std::string> Story(size_t from = 0) const
    {
        std::vector<std::string> story;
        for (size_t i = from; i < captured.size(); ++i) {
            const Captured& c = captured[i];
            switch (c.message) {
            case UM_REPORT:
                story.push_back((c.wParam ? "detail: " : "verdict: ") + c.text);
                break;
            case UM_BUSY:
                story.push_back("BUSY");
                break;
            case UM_IDLE:
                story.push_back("IDLE");
                break;
            case UM_PASS:
                story.push_back("PASS");
                break;
            case UM_FAIL:
                story.push_back("FAIL");
                break;
            case UM_CLEAR_PASS_FAIL:
                story.push_back("CLEAR");
                break;
            case UM_CAPABILITIES_CHANGED:
                story.push_back("CAPABILITIES");
                break;
            case UM_DISCONNECTED:
                story.push_back("DISCONNECTED");
                break;
            default:
                break; // the poll's UM_CONNECTED and power panes
            }
        }
        return story;
    }
    void Clear() { captured.clear(); }

    std::vector<Captured> captured;
    std::vector<std::pair<std::string, std::string>> requestRows;

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        auto* self = reinterpret_cast<CaptureWindow*>(::GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        if (self && (message >= WM_USER || message == WM_COMMAND)) {
            Captured c{message, wParam, lParam, {}, 0, 0};
            if (message == UM_REPORT) {
                const auto record = appframe::AdoptPosted<ReportRecord>(lParam);
                c.text = record->text;
                c.stamp = record->stamp;
                c.append = record->append;
                c.lParam = 0;
            }
            self->captured.push_back(std::move(c));
            return 0;
        }
        return ::DefWindowProcA(hwnd, message, wParam, lParam);
    }

    HWND window_ = nullptr;
};
