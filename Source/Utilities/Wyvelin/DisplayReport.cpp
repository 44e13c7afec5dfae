// The report sink's methods.
#include "DisplayReport.h"

#include <WyvelinDoc.h>
#include <WyvelinMessages.h>

namespace {

// Turns calls that arrive by dispatch id into posted window messages or a busy switch on the
// document. InvokeMember unpacks the arguments and calls the matching method, which answers 0
// whether or not a window or document was there to receive it. Rows go to the view and power
// states to the frame, so SetTargets and SetDocument must have run before a call has an effect.
const appframe::DispatchMember kMembers[] = {
    {L"DoDisplayReport", DisplayReport::kDoDisplayReport},
    {L"SetBusy", DisplayReport::kSetBusy},
    {L"SetProgress", DisplayReport::kSetProgress},
    {L"SetPower", DisplayReport::kSetPower},
};

} // namespace

winsupport::ComPtr<DisplayReport> DisplayReport::Create()
{
    return winsupport::ComPtr<DisplayReport>::Adopt(new DisplayReport());
}

// The sink lives as long as the application; it does not keep a server
// process running by itself.
DisplayReport::DisplayReport() : AutomationObject(kMembers, DIID_IDisplayReport, false) {}

void DisplayReport::SetTargets(HWND view, HWND frame) noexcept
{
    view_.Set(view);
    frame_.Set(frame);
}

long DisplayReport::DoDisplayReport(const std::string& action, const std::string& result)
{
    if (view_.Get()) {
        // The texts are copied into a record of their own because the caller's strings may be gone
        // before the form handles the message.
        auto record = std::make_unique<SinkRowRecord>();
        record->action = action;
        record->result = result;
        view_.PostRecord(UM_SINK_ROW, 0, std::move(record));
    }
    return 0;
}

long DisplayReport::SetBusy(long busy)
{
    // Loaded once, so the pointer tested is the pointer used even if SetDocument stores another
    // one meanwhile.
    if (CWyvelinDoc* document = document_.load()) {
        if (busy) {
            document->SetBusy();
        } else {
            document->SetIdle();
        }
    }
    return 0;
}

long DisplayReport::SetProgress(long)
{
    return 0;
}

long DisplayReport::SetPower(long flags)
{
    // The view gates the frame's messages too: after ClearView no power state is posted, although
    // the frame is still set.
    if (!view_.Get()) {
        return 0;
    }
    // Must come before the bit tests: -1 has every bit set and would show as powered with power
    // detect on.
    if (flags < 0) {
        frame_.Post(UM_POWER_UNKNOWN);
        return 0;
    }
    // The two bits are independent and each call posts both states: flags 2 posts UM_NOT_POWERED,
    // then UM_POWER_DETECT_ON.
    frame_.Post((flags & 0x1) ? UM_POWERED : UM_NOT_POWERED);
    frame_.Post((flags & 0x2) ? UM_POWER_DETECT_ON : UM_POWER_DETECT_OFF);
    return 0;
}

HRESULT DisplayReport::InvokeMember(DISPID member, const appframe::DispatchArgs& args, VARIANT* result)
{
    long answer = 0;
    long value = 0;
    switch (member) {
    case kDoDisplayReport: {
        std::string action;
        std::string text;
        if (!args.Text(0, action) || !args.Text(1, text)) {
            return DISP_E_BADPARAMCOUNT;
        }
        answer = DoDisplayReport(action, text);
        break;
    }
    case kSetBusy:
    case kSetProgress:
    case kSetPower:
        if (!args.Long(0, value)) {
            return DISP_E_BADPARAMCOUNT;
        }
        answer = member == kSetBusy       ? SetBusy(value)
                 : member == kSetProgress ? SetProgress(value)
                                          : SetPower(value);
        break;
    default:
        return DISP_E_MEMBERNOTFOUND;
    }
    result->vt = VT_I4;
    result->lVal = answer;
    return S_OK;
}
