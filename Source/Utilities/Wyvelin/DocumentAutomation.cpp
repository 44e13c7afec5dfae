// The methods of "Wyvelin.Document".
#include "DocumentAutomation.h"

#include <appframe/Application.h>

#include "WyvelinFormView.h"

namespace {

const appframe::DispatchMember kMembers[] = {
    {L"AutoSetPortName", 1}, {L"AutoSetDeviceFamily", 2}, {L"AutoShowGUI", 3},  {L"SetHexFilePath", 4},
    {L"AutoSetDevice", 5},   {L"AutoAcquire", 6},         {L"GetLastError", 7}, {L"AutoSetVoltage", 8},
    {L"AutoProgram", 9},     {L"IsBusy", 10},             {L"AutoVerify", 11},  {L"AutoGetCheckSum", 12},
    {L"AutoRead", 13},       {L"AutoRun", 14},            {L"GetProgramPort", 15}, {L"GetProgramDevice", 16},
    {L"GetProgrammer", 17},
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
    return true;
}

HRESULT DocumentAutomation::AwaitCall(HRESULT posted, const RequestTicket& ticket)
{
    RequestOutcome outcome;
    if (FAILED(posted) || !Await(ticket, outcome) || !outcome.ran) {
        return E_FAIL;
    }
    return outcome.callResult;
}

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
    return AwaitCall(document_->ConnectListedPort(port, &ticket), ticket);
}

HRESULT DocumentAutomation::AutoSetDeviceFamily(const std::string& key)
{
    if (!document_->SelectFamilyByKey(key)) {
        return E_FAIL;
    }
    if (view_) {
        view_->SelectFamilyByName(document_->GetCurrentFamilyText());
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
    return S_OK;
}

HRESULT DocumentAutomation::SetHexFilePath(const std::string& path)
{
    RequestTicket ticket;
    HRESULT result = document_->SetActiveHexFile(path, &ticket);
    if (FAILED(result)) {
        return result;
    }
    RequestOutcome outcome;
    result = Await(ticket, outcome) ? OperationResult(outcome) : E_FAIL;
    if (host_.hexPathSet) {
        host_.hexPathSet(path);
    }
    return result;
}

HRESULT DocumentAutomation::AutoSetDevice(const std::string& text)
{
    if (!document_->SelectDeviceByName(text)) {
        return E_FAIL;
    }
    if (view_) {
        view_->SelectDeviceByName(document_->GetActiveDevice().partName);
    }
    return S_OK;
}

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
    document_->SetProgrammingMode(mode);
    if (view_) {
        view_->AdoptMode(mode); // the buttons show it, and the form keeps it
    }
    return RunChipWork([](CWyvelinDoc& document) {
        document.SetAcquireMode();
        document.AcquireDevice();
        return S_OK;
    });
}

std::string DocumentAutomation::GetLastError() const
{
    return reason_.empty() ? std::string(document_->GetStatusText()) : reason_;
}

HRESULT DocumentAutomation::AutoSetVoltage(long)
{
    return S_OK;
}

HRESULT DocumentAutomation::AutoProgram()
{
    RequestTicket ticket;
    if (FAILED(document_->PrecheckProgram(&ticket))) {
        return E_FAIL;
    }
    RequestOutcome outcome;
    return Await(ticket, outcome) ? OperationResult(outcome) : E_FAIL;
}

HRESULT DocumentAutomation::IsBusy() const
{
    return document_->GetBusy() ? S_OK : S_FALSE;
}

HRESULT DocumentAutomation::AutoVerify()
{
    RequestTicket ticket;
    if (FAILED(document_->PrecheckVerify(&ticket))) {
        return E_FAIL;
    }
    RequestOutcome outcome;
    return Await(ticket, outcome) ? OperationResult(outcome) : E_FAIL;
}

long DocumentAutomation::AutoGetCheckSum()
{
    RequestTicket ticket;
    RequestOutcome outcome;
    // A refused or unfinished request has no checksum of its own: -1.
    if (FAILED(document_->RequestChecksum(&ticket)) || !Await(ticket, outcome)) {
        return 0xFFFF;
    }
    return outcome.checksum & 0xFFFF;
}

HRESULT DocumentAutomation::AutoRead(const std::string& dumpPath)
{
    RequestTicket ticket;
    // A dump file that cannot be made refuses the Read before anything runs.
    if (FAILED(document_->RequestRead(dumpPath, &ticket))) {
        return E_FAIL;
    }
    RequestOutcome outcome;
    return Await(ticket, outcome) ? OperationResult(outcome) : E_FAIL;
}

HRESULT DocumentAutomation::AutoRun()
{
    return RunChipWork([](CWyvelinDoc& document) { return document.RunTarget(); });
}

HRESULT DocumentAutomation::HandOut(std::function<IUnknown*(CWyvelinDoc&)> pick,
                                    winsupport::ComPtr<IDispatch>& object)
{
    auto handed = std::make_shared<winsupport::ComPtr<IDispatch>>();
    CWyvelinDoc* document = document_.get();
    RequestTicket ticket;
    const HRESULT posted = document_->PostCall(
        [document, handed, pick = std::move(pick)]() -> HRESULT {
            IUnknown* unknown = pick(*document);
            if (!unknown) {
                return E_FAIL;
            }
            // The caller gets a reference of its own: the document's objects
            // keep theirs however often they are handed out.
            return winsupport::QueryTo(unknown, *handed);
        },
        &ticket);
    if (FAILED(AwaitCall(posted, ticket)) || !*handed) {
        return E_FAIL;
    }
    object = *handed;
    return S_OK;
}

HRESULT DocumentAutomation::GetProgramPort(winsupport::ComPtr<IDispatch>& object)
{
    return HandOut([](CWyvelinDoc& document) { return document.GetPortProxy().GetTransport(); }, object);
}

HRESULT DocumentAutomation::GetProgramDevice(winsupport::ComPtr<IDispatch>& object)
{
    return HandOut([](CWyvelinDoc& document) -> IUnknown* { return document.GetDeviceProxy().Interface(); },
                   object);
}

HRESULT DocumentAutomation::GetProgrammer(winsupport::ComPtr<IDispatch>& object)
{
    return HandOut([](CWyvelinDoc& document) -> IUnknown* { return document.GetProgrammerProxy().Interface(); },
                   object);
}

HRESULT DocumentAutomation::InvokeMember(DISPID member, const appframe::DispatchArgs& args, VARIANT* result)
{
    std::string text;
    long number = 0;
    const bool hasText = args.Text(0, text);
    const bool hasNumber = args.Long(0, number);
    const auto needs = [&](bool present) { return present ? S_OK : DISP_E_BADPARAMCOUNT; };
    switch (member) {
    case 1: case 2: case 4: case 5: case 13: if (FAILED(needs(hasText))) return DISP_E_BADPARAMCOUNT; break;
    case 6: case 8: if (FAILED(needs(hasNumber))) return DISP_E_BADPARAMCOUNT; break;
    case 7: case 15: case 16: case 17: if (args.Count() < 1) return DISP_E_BADPARAMCOUNT; break;
    default: break;
    }
    if (member != 7) {
        reason_.clear(); // GetLastError reads what the previous method left
    }
    HRESULT answer = E_FAIL;
    try {
        switch (member) {
        case 1: answer = AutoSetPortName(text); break;
        case 2: answer = AutoSetDeviceFamily(text); break;
        case 3: answer = AutoShowGUI(); break;
        case 4: answer = SetHexFilePath(text); break;
        case 5: answer = AutoSetDevice(text); break;
        case 6: answer = AutoAcquire(number); break;
        case 7:
            if (!args.SetOutText(0, GetLastError())) {
                return DISP_E_TYPEMISMATCH;
            }
            answer = S_OK;
            break;
        case 8: answer = AutoSetVoltage(number); break;
        case 9: answer = AutoProgram(); break;
        case 10: answer = IsBusy(); break;
        case 11: answer = AutoVerify(); break;
        case 12:
            // VT_I4: every script engine reads it as a number (none has an
            // unsigned 16-bit type).
            result->vt = VT_I4;
            result->lVal = AutoGetCheckSum();
            return S_OK;
        case 13: answer = AutoRead(text); break;
        case 14: answer = AutoRun(); break;
        case 15:
        case 16:
        case 17: {
            winsupport::ComPtr<IDispatch> object;
            answer = member == 15 ? GetProgramPort(object) : member == 16 ? GetProgramDevice(object)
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
        answer = E_FAIL;
    }
    result->vt = VT_I4;
    result->lVal = answer;
    return S_OK;
}
