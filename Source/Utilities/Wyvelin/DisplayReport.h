// The report sink that the Loftmere objects call by name: "DoDisplayReport"
// adds a results row, "SetBusy" switches the document's busy state,
// "SetPower" shows the target's power, "SetProgress" does nothing. Calls come
// on whatever thread called Loftmere, so rows and panes travel to the
// interface thread as posted messages; nothing here waits for that thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <windows.h>

#include <appframe/Automation.h>
#include <appframe/PostTarget.h>
#include <winsupport/ComPtr.h>

class CWyvelinDoc;

// {F5D2A8C3-7E19-4B06-8A4F-21C9D3E7B60A}
constexpr IID DIID_IDisplayReport = {0xF5D2A8C3, 0x7E19, 0x4B06, {0x8A, 0x4F, 0x21, 0xC9, 0xD3, 0xE7, 0xB6, 0x0A}};

// A row that the sink posts to the form: both columns, with the time of day
// appended to the action. The form frees it (a failed post frees it at once).
constexpr UINT UM_SINK_ROW = WM_USER + 40;
struct SinkRowRecord {
    std::string action;
    std::string result;
};

class DisplayReport : public appframe::AutomationObject {
public:
    // The dispatch ids of the methods.
    enum Member : DISPID {
        kDoDisplayReport = 1,
        kSetBusy,
        kSetProgress,
        kSetPower,
    };

    static winsupport::ComPtr<DisplayReport> Create();

    // Interface thread. The view's window receives the rows; it is cleared
    // when the form's window goes. Until then the methods do nothing.
    void SetTargets(HWND view, HWND frame) noexcept;
    void ClearView() noexcept { view_.Clear(); }
    void SetDocument(CWyvelinDoc* document) noexcept { document_.store(document); }

    // The methods, in dispatch-id order.
    long DoDisplayReport(const std::string& action, const std::string& result);
    long SetBusy(long busy);
    long SetProgress(long progress);
    long SetPower(long flags);

protected:
    HRESULT InvokeMember(DISPID member, const appframe::DispatchArgs& args, VARIANT* result) override;

private:
    DisplayReport();

    appframe::PostTarget view_;
    appframe::PostTarget frame_;
    std::atomic<CWyvelinDoc*> document_{nullptr};
};
