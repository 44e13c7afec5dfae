// The methods of "Wyvelin.Document".
#include "DocumentAutomation.h"

#include <exception>

#include <ProgrammerThread.h>
#include <WyvelinErrors.h>

#include "../ProgramDLL/Tarnwick/ZelmException.h"
#include "WyvelinFormView.h"

namespace {

const appframe::DispatchMember kMembers[] = {
    {L"AutoSetPortName", 1}, {L"AutoSetDeviceFamily", 2}, {L"AutoShowGUI", 3},  {L"SetHexFilePath", 4},
    {L"AutoSetDevice", 5},   {L"AutoAcquire", 6},         {L"GetLastError", 7}, {L"AutoSetVoltage", 8},
    {L"AutoProgram", 9},     {L"IsBusy", 10},             {L"AutoVerify", 11},  {L"AutoGetCheckSum", 12},
    {L"AutoRead", 13},       {L"AutoRun", 14},            {L"GetProgramPort", 15}, {L"GetProgramDevice", 16},
    {L"GetProgrammer", 17},
};

// Why work on the worker failed, from inside its catch handler.
std::string ExceptionReason(CWyvelinDoc& document, HRESULT& code)
{
    code = E_FAIL;
    try {
        throw;
    } catch (int id) {
        code = ErrorCode(id);
        appframe::String text;
        document.GetDeviceProxy().GetLastError(text);
        if (!text.empty()) {
            return text;
        }
        const char* name = ErrorName(id);
        return name ? name : "error " + std::to_string(id);
    } catch (const CZelmException& e) {
        code = E_FAIL;
        return "Error: pod link failure " + e.Text();
    } catch (const std::exception& e) {
        return std::string("Error: ") + e.what();
    } catch (...) {
        return "Error: unexpected failure";
    }
}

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
    if (!ticket.Wait(waitMs_)) {
        KeepReason("Timed out waiting for the programmer");
        return false;
    }
    outcome = ticket.Outcome();
    return true;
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
    std::vector<std::string> ports;
    HRESULT result = document_->GetPorts(ports);
    if (FAILED(result)) {
        return result;
    }
    RequestTicket ticket;
    if (FAILED(document_->SelectPort(port, &ticket))) {
        return E_FAIL;
    }
    RequestOutcome outcome;
    if (!Await(ticket, outcome)) {
        return E_FAIL;
    }
    return outcome.ran ? outcome.lastResult : E_FAIL;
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

HRESULT DocumentAutomation::RunChipWork(std::function<HRESULT(CWyvelinDoc&, std::string&)> work)
{
    // The work outlives this call when the wait times out: it holds only
    // what it shares with the object.
    auto reason = std::make_shared<std::string>();
    CWyvelinDoc* document = document_.get();
    const HRESULT result = document_->RunOnWorker(
        [document, reason, work = std::move(work)]() -> HRESULT {
            try {
                return work(*document, *reason);
            } catch (...) {
                HRESULT code = E_FAIL;
                *reason = ExceptionReason(*document, code);
                return code;
            }
        },
        waitMs_);
    if (!reason->empty()) {
        KeepReason(*reason);
    } else if (result == HRESULT_FROM_WIN32(ERROR_TIMEOUT)) {
        KeepReason("Timed out waiting for the programmer");
        return E_FAIL;
    }
    return result;
}

HRESULT DocumentAutomation::AutoAcquire(long mode)
{
    document_->SetProgrammingMode(mode);
    return RunChipWork([](CWyvelinDoc& document, std::string&) {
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

unsigned short DocumentAutomation::AutoGetCheckSum()
{
    RequestTicket ticket;
    RequestOutcome outcome;
    // A refused or unfinished request has no checksum of its own: -1.
    if (FAILED(document_->RequestChecksum(&ticket)) || !Await(ticket, outcome)) {
        return 0xFFFF;
    }
    return static_cast<unsigned short>(outcome.checksum & 0xFFFF);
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
    return RunChipWork([](CWyvelinDoc& document, std::string& reason) {
        document.AcquireDevice();
        document.CalibrateDevice();
        const HRESULT result = document.GetDeviceProxy().RunProgrammer();
        if (FAILED(result)) {
            appframe::String text;
            document.GetDeviceProxy().GetLastError(text);
            reason = text.empty() ? std::string("RunProgrammer failed") : std::string(text);
        }
        return result;
    });
}

HRESULT DocumentAutomation::HandOut(std::function<IUnknown*(CWyvelinDoc&)> pick,
                                    winsupport::ComPtr<IDispatch>& object)
{
    auto handed = std::make_shared<winsupport::ComPtr<IDispatch>>();
    CWyvelinDoc* document = document_.get();
    const HRESULT result = document_->RunOnWorker(
        [document, handed, pick = std::move(pick)]() -> HRESULT {
            IUnknown* unknown = pick(*document);
            if (!unknown) {
                return E_FAIL;
            }
            // The caller gets a reference of its own: the document's objects
            // keep theirs however often they are handed out.
            return winsupport::QueryTo(unknown, *handed);
        },
        waitMs_);
    if (FAILED(result) || !*handed) {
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
            result->vt = VT_UI2;
            result->uiVal = AutoGetCheckSum();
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
