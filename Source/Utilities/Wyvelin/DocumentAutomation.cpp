// The methods of "Wyvelin.Document".
#include "DocumentAutomation.h"

#include <appframe/Application.h>

#include "WyvelinFormView.h"

namespace {

using Member = DocumentAutomation::Member;

// Lets a client drive a document through blocking calls, although the document carries out its
// requests separately. A method that needs the programmer hands a request over with a ticket,
// waits for the ticket while messages are still served, and turns the outcome into one result
// code. InvokeMember checks the arguments, clears the kept reason where the method calls for it,
// runs the method and describes its answer. The kept reason is shared state: Refused and Await
// fill it, and GetLastError falls back on the document's status text when there is none. The view
// is optional and is brought into line after a change when present.
const appframe::DispatchMember kMembers[] = {
    {L"AutoSetPortName", Member::kAutoSetPortName},
    {L"AutoSetDeviceFamily", Member::kAutoSetDeviceFamily},
    {L"AutoShowGUI", Member::kAutoShowGUI},
    {L"SetHexFilePath", Member::kSetHexFilePath},
    {L"AutoSetDevice", Member::kAutoSetDevice},
    {L"AutoAcquire", Member::kAutoAcquire},
    {L"GetLastError", Member::kGetLastError},
    {L"AutoSetVoltage", Member::kAutoSetVoltage},
    {L"AutoProgram", Member::kAutoProgram},
    {L"IsBusy", Member::kIsBusy},
    {L"AutoVerify", Member::kAutoVerify},
    {L"AutoGetCheckSum", Member::kAutoGetCheckSum},
    {L"AutoRead", Member::kAutoRead},
    {L"AutoRun", Member::kAutoRun},
    {L"GetProgramPort", Member::kGetProgramPort},
    {L"GetProgramDevice", Member::kGetProgramDevice},
    {L"GetProgrammer", Member::kGetProgrammer},
};

} // namespace

winsupport::ComPtr<DocumentAutomation> DocumentAutomation::Create(const DocumentSetup& setup, Host host,
                                                                  bool countsForServer)
{
    return winsupport::ComPtr<DocumentAutomation>::Adopt(
        new DocumentAutomation(setup, std::move(host), countsForServer));
}

DocumentAutomation::DocumentAutomation(const DocumentSetup& setup, Host host, bool countsForServer)
    : AutomationObject(kMembers, DIID_IWyvelinDocument, countsForServer),
      document_(CWyvelinDoc::Create(setup)),
      host_(std::move(host))
{
}

DocumentAutomation::~DocumentAutomation() = default;

// True means only that the request has finished; callers must still look at `outcome.ran` and at
// the result they care about. On false `outcome` is not written. Messages are served during the
// wait, so other calls can enter this object before it returns.
bool DocumentAutomation::Await(const RequestTicket& ticket, RequestOutcome& outcome)
{
    if (!ticket) {
        return false; // nothing was handed over
    }
    if (!appframe::Application::WaitServingMessages(ticket.FinishedEvent())) {
        KeepReason("The program is closing while the programmer still works: "
                   "the operation still runs and its outcome is not known");
        return false;
    }
    outcome = ticket.Outcome();
    // The request's own reason, whatever ran beside it since.
    KeepReason(outcome.ran ? std::string(outcome.statusText)
                           : "The request did not run: the program is closing");
    return true;
}

// Keeps the document's reason for turning a request down, so call it directly after the refusal.
// The result is E_FAIL in every case; callers with a better code of their own use it only for the
// reason.
HRESULT DocumentAutomation::Refused()
{
    KeepReason(document_->GetRequesterStatusText());
    return E_FAIL;
}

// For requests judged by the chip's verdict; AwaitCall is for posted functions, whose own result
// code counts. `accepted` tells only whether the request was taken, and the ticket is not looked
// at when it was not.
HRESULT DocumentAutomation::AwaitOperation(HRESULT accepted, const RequestTicket& ticket)
{
    if (FAILED(accepted)) {
        return Refused();
    }
    RequestOutcome outcome;
    if (!Await(ticket, outcome)) {
        return E_FAIL;
    }
    return OperationResult(outcome);
}

HRESULT DocumentAutomation::AwaitCall(HRESULT posted, const RequestTicket& ticket)
{
    if (FAILED(posted)) {
        return Refused();
    }
    RequestOutcome outcome;
    if (!Await(ticket, outcome) || !outcome.ran) {
        return E_FAIL;
    }
    // Passed on unchanged, success codes such as S_FALSE included, where OperationResult would
    // make them S_OK.
    return outcome.callResult;
}

// The verdict comes first: without a pass the answer is E_FAIL, even when `lastResult` holds a
// more specific code. With a pass, a failed `lastResult` still fails the call.
HRESULT DocumentAutomation::OperationResult(const RequestOutcome& outcome) noexcept
{
    if (!outcome.ran || outcome.passFail != CWyvelinDoc::kPass) {
        return E_FAIL;
    }
    return FAILED(outcome.lastResult) ? outcome.lastResult : S_OK;
}

HRESULT DocumentAutomation::AutoSetPortName(const std::string& port)
{
    RequestTicket ticket;
    const HRESULT result = AwaitCall(document_->ConnectListedPort(port, &ticket), ticket);
    // Done after a failed connect as well. The view is tested only after the wait, since messages
    // served meanwhile may have changed it.
    if (view_) {
        view_->ShowDocumentPort(); // the port box names the port the status pane speaks of
    }
    return result;
}

HRESULT DocumentAutomation::AutoSetDeviceFamily(const std::string& key)
{
    if (!document_->SelectFamilyByKey(key)) {
        return Refused();
    }
    KeepReason({});
    if (view_) {
        // Two families may share a display text. If keys A and B do and the client asked for B, a
        // choice by text takes A, the first in key order; the second SelectFamilyByKey brings B
        // back. Keep the two calls in this order.
        view_->SelectFamilyByName(document_->Database()->CurrentFamilyText());
        // The view chose by display text; the client named the family by key.
        document_->SelectFamilyByKey(key);
    }
    return S_OK;
}

HRESULT DocumentAutomation::AutoShowGUI()
{
    if (host_.showGui) {
        host_.showGui(*this);
    }
    // The answer is S_OK even when the host gave no function to show a window.
    return S_OK;
}

HRESULT DocumentAutomation::SetHexFilePath(const std::string& path)
{
    RequestTicket ticket;
    const HRESULT accepted = document_->SetActiveHexFile(path, &ticket);
    if (FAILED(accepted)) {
        // Called for the reason alone: the client gets the document's own code instead of E_FAIL.
        Refused();
        return accepted;
    }
    // A loaded file is no verdict on a chip: the last result tells.
    RequestOutcome outcome;
    if (!Await(ticket, outcome) || !outcome.ran) {
        return E_FAIL;
    }
    if (FAILED(outcome.lastResult)) {
        return outcome.lastResult;
    }
    // The host hears of the path only once the file has loaded, so a failed load leaves it with
    // what it had.
    if (host_.hexPathSet) {
        host_.hexPathSet(document_->GetHexPath()); // made full when it was taken
    }
    return S_OK;
}

HRESULT DocumentAutomation::AutoSetDevice(const std::string& text)
{
    if (!document_->SelectDeviceByName(text)) {
        return Refused();
    }
    KeepReason({});
    if (view_) {
        // The client's text may be a device name or just a piece of one, so the view is given the
        // part name it resolved to, which is what the device list shows.
        view_->SelectDeviceByName(document_->Database()->ActiveDevice().partName);
    }
    return S_OK;
}

// Posts `work` to run as a chip step and waits for its result. Await can give up while the call is
// still pending, so the posted function captures neither `this` nor anything by reference from
// this frame; `work` is moved into it.
HRESULT DocumentAutomation::RunChipWork(std::function<HRESULT(CWyvelinDoc&)> work)
{
    // The call holds only what it shares with the object.
    CWyvelinDoc* document = document_.get();
    RequestTicket ticket;
    const HRESULT posted = document_->PostCall(
        [document, work = std::move(work)] {
            return document->RunChipStep([&] { return work(*document); });
        },
        &ticket);
    return AwaitCall(posted, ticket);
}

HRESULT DocumentAutomation::AutoAcquire(long mode)
{
    // Set before the call is posted, so that the acquire finds the new mode.
    document_->SetProgrammingMode(mode);
    if (view_) {
        view_->AdoptMode(mode); // the buttons show it, and the form keeps it
    }
    return RunChipWork([](CWyvelinDoc& document) {
        document.SetAcquireMode();
        document.AcquireDevice();
        // The work itself reports S_OK, so any other answer comes from RunChipStep, or from a call
        // that was refused or did not run.
        return S_OK;
    });
}

std::string DocumentAutomation::GetLastError() const
{
    // A kept reason wins even when it is empty; the status text speaks only when no reason is
    // kept.
    return reason_ ? *reason_ : std::string(document_->GetStatusText());
}

HRESULT DocumentAutomation::AutoSetVoltage(long)
{
    // The voltage is ignored, though InvokeMember still insists on a number.
    return S_OK;
}

HRESULT DocumentAutomation::AutoProgram()
{
    RequestTicket ticket;
    // The ticket is taken by reference, so AwaitOperation sees what PrecheckProgram put in it,
    // whichever argument is evaluated first.
    return AwaitOperation(document_->PrecheckProgram(&ticket), ticket);
}

HRESULT DocumentAutomation::IsBusy() const
{
    // Both are success codes, so FAILED cannot tell them apart. The client receives 0 for busy and
    // 1 for idle.
    return document_->GetBusy() ? S_OK : S_FALSE;
}

HRESULT DocumentAutomation::AutoVerify()
{
    RequestTicket ticket;
    return AwaitOperation(document_->PrecheckVerify(&ticket), ticket);
}

long DocumentAutomation::AutoGetCheckSum()
{
    RequestTicket ticket;
    if (FAILED(document_->RequestChecksum(&ticket))) {
        // The reason is kept here because the return value can say only that there is no sum.
        Refused();
        return kNoChecksum;
    }
    RequestOutcome outcome;
    if (!Await(ticket, outcome) || !outcome.ran || outcome.checksum < 0) {
        return kNoChecksum; // the chip gave no sum
    }
    // Only the low 16 bits are handed out: 0x12345 becomes 0x2345. The test for a negative sum has
    // to come first, as the mask would turn it into a plausible number.
    return outcome.checksum & 0xFFFF;
}

HRESULT DocumentAutomation::AutoRead(const std::string& dumpPath)
{
    RequestTicket ticket;
    // A dump file that cannot be made refuses the Read before anything runs.
    return AwaitOperation(document_->RequestRead(dumpPath, &ticket), ticket);
}

HRESULT DocumentAutomation::AutoRun()
{
    return RunChipWork([](CWyvelinDoc& document) { return document.RunTarget(); });
}

HRESULT DocumentAutomation::HandOut(const char* what, std::function<IUnknown*(CWyvelinDoc&)> pick,
                                    winsupport::ComPtr<IDispatch>& object)
{
    // Shared between this frame and the posted call: if Await gives up, the call may still store
    // its object after this method has returned.
    auto handed = std::make_shared<winsupport::ComPtr<IDispatch>>();
    CWyvelinDoc* document = document_.get();
    RequestTicket ticket;
    const HRESULT posted = document_->PostCall(
        [document, handed, pick = std::move(pick)]() -> HRESULT {
            IUnknown* unknown = pick(*document);
            if (!unknown) {
                // Success with `handed` left empty sets "no such object" apart from a call that
                // failed, and so gets a reason of its own.
                return S_OK; // none: the answer says so below
            }
            // The caller gets a reference of its own: the document's objects
            // keep theirs however often they are handed out.
            return winsupport::QueryTo(unknown, *handed);
        },
        &ticket);
    if (FAILED(AwaitCall(posted, ticket))) {
        return E_FAIL;
    }
    if (!*handed) {
        // `what` must fit into this sentence, as in "There is no Programmer to hand out".
        KeepReason(std::string("There is no ") + what + " to hand out");
        return E_FAIL;
    }
    // Another process's calls on it must not wait for the window's thread,
    // nor hold it for an operation's length.
    if (!handOutApartment_) {
        // Made at the first hand-out and kept with this object for later ones.
        handOutApartment_ = std::make_unique<HandOutApartment>();
    }
    object = handOutApartment_->Rehome(handed->Get());
    return S_OK;
}

HRESULT DocumentAutomation::GetProgramPort(winsupport::ComPtr<IDispatch>& object)
{
    return HandOut(
        "pod link (no port is connected)",
        [](CWyvelinDoc& document) { return document.GetPortProxy().GetTransport(); }, object);
}

HRESULT DocumentAutomation::GetProgramDevice(winsupport::ComPtr<IDispatch>& object)
{
    return HandOut(
        "ProgramDevice",
        [](CWyvelinDoc& document) -> IUnknown* { return document.GetDeviceProxy().Interface(); },
        object);
}

HRESULT DocumentAutomation::GetProgrammer(winsupport::ComPtr<IDispatch>& object)
{
    return HandOut(
        "Programmer",
        [](CWyvelinDoc& document) -> IUnknown* { return document.GetProgrammerProxy().Interface(); },
        object);
}

HRESULT DocumentAutomation::InvokeMember(DISPID member, const appframe::DispatchArgs& args, VARIANT* result)
{
    std::string text;
    long number = 0;
    bool present = true; // the argument the member needs
    // This first switch only fetches or counts arguments. Members that take none, and unknown ids,
    // pass through; the second switch turns the unknown ones away.
    switch (member) {
    case kAutoSetPortName:
    case kAutoSetDeviceFamily:
    case kSetHexFilePath:
    case kAutoSetDevice:
    case kAutoRead:
        present = args.Text(0, text);
        break;
    case kAutoAcquire:
    case kAutoSetVoltage:
        present = args.Long(0, number);
        break;
    case kGetLastError:
    case kGetProgramPort:
    case kGetProgramDevice:
    case kGetProgrammer:
        // Only its presence is checked here; whether it can take a text shows when SetOutText
        // tries.
        present = args.Count() >= 1; // the out argument
        break;
    default:
        break;
    }
    // Returning before the reason is cleared means that a call with bad arguments leaves the
    // previous reason readable.
    if (!present) {
        return DISP_E_BADPARAMCOUNT;
    }
    // GetLastError reads what the last method that did something left; one
    // that keeps no reason of its own leaves the status text to tell.
    if (member != kGetLastError && member != kIsBusy && member != kAutoSetVoltage &&
        member != kAutoShowGUI) {
        reason_.reset();
    }
    HRESULT answer = E_FAIL;
    try {
        switch (member) {
        case kAutoSetPortName:
            answer = AutoSetPortName(text);
            break;
        case kAutoSetDeviceFamily:
            answer = AutoSetDeviceFamily(text);
            break;
        case kAutoShowGUI:
            answer = AutoShowGUI();
            break;
        case kSetHexFilePath:
            answer = SetHexFilePath(text);
            break;
        case kAutoSetDevice:
            answer = AutoSetDevice(text);
            break;
        case kAutoAcquire:
            answer = AutoAcquire(number);
            break;
        case kGetLastError:
            if (!args.SetOutText(0, GetLastError())) {
                return DISP_E_TYPEMISMATCH;
            }
            answer = S_OK;
            break;
        case kAutoSetVoltage:
            answer = AutoSetVoltage(number);
            break;
        case kAutoProgram:
            answer = AutoProgram();
            break;
        case kIsBusy:
            answer = IsBusy();
            break;
        case kAutoVerify:
            answer = AutoVerify();
            break;
        case kAutoGetCheckSum: {
            // VT_I4: every script engine reads it as a number (none has an
            // unsigned 16-bit type), and kNoChecksum as no sum at all.
            const long sum = AutoGetCheckSum();
            // This case returns by itself because `result` carries the sum, not a result code, so
            // it has to describe its answer here instead of at the shared end.
            DescribeAnswer(sum == kNoChecksum ? E_FAIL : S_OK, GetLastError());
            result->vt = VT_I4;
            result->lVal = sum;
            return S_OK;
        }
        case kAutoRead:
            answer = AutoRead(text);
            break;
        case kAutoRun:
            answer = AutoRun();
            break;
        case kGetProgramPort:
        case kGetProgramDevice:
        case kGetProgrammer: {
            winsupport::ComPtr<IDispatch> object;
            answer = member == kGetProgramPort     ? GetProgramPort(object)
                     : member == kGetProgramDevice ? GetProgramDevice(object)
                                                   : GetProgrammer(object);
            if (SUCCEEDED(answer)) {
                args.SetOutDispatch(0, object.Get()); // a failure leaves the client's value as it was
            }
            break;
        }
        default:
            return DISP_E_MEMBERNOTFOUND;
        }
    } catch (...) {
        // A C++ exception must not cross the COM call, so it reaches the client as an ordinary
        // failure.
        answer = E_FAIL;
    }
    DescribeAnswer(answer, GetLastError());
    result->vt = VT_I4;
    // The method's result travels as a number while the dispatch call itself succeeds: E_FAIL
    // arrives as -2147467259, and the client has to look at the value to notice it.
    result->lVal = answer;
    return S_OK;
}
