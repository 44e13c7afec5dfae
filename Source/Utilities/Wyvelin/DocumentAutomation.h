// The automation object "Wyvelin.Document": a client's handle on one
// document. It owns the document, and its 17 methods drive the same
// operations as the window. Everything that calls Loftmere runs on the
// programming worker; the methods that wait take the outcome of the request
// they posted. Such a wait lasts as long as the operation, however slow the
// chip, so that the answer is the truth about the chip; meanwhile the
// interface thread goes on serving the window. Only a program that is asked
// to end cuts the wait short, and the answer then says that the operation
// still runs. Invoke answers S_OK with each method's result (an HRESULT, or
// the checksum as a VT_I4 of 0 to 65535, -1 when no sum was read) in the
// result VARIANT, so that a script can test it. GetLastError answers the
// reason that the client's own last method left (its refusal, or the text its
// operation ended with), whatever the window or the worker did since.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <windows.h>

#include <appframe/Automation.h>
#include <appframe/Document.h>
#include <winsupport/ComPtr.h>

#include <WyvelinDoc.h>

#include "HandOutApartment.h"

class CWyvelinFormView;

// {8C1F2B7A-5D34-4E9B-A0C6-93E7D215F48B}
constexpr CLSID CLSID_WyvelinDocument = {0x8C1F2B7A, 0x5D34, 0x4E9B, {0xA0, 0xC6, 0x93, 0xE7, 0xD2, 0x15, 0xF4, 0x8B}};
// {37B9E0D4-A16C-4F28-9D53-C0E81A6F2B97}
constexpr IID DIID_IWyvelinDocument = {0x37B9E0D4, 0xA16C, 0x4F28, {0x9D, 0x53, 0xC0, 0xE8, 0x1A, 0x6F, 0x2B, 0x97}};

class DocumentAutomation : public appframe::AutomationObject {
public:
    // What AutoGetCheckSum answers when the chip gave no sum (the request was
    // refused, or the checksum failed): no 16-bit sum is negative.
    static constexpr long kNoChecksum = -1;

    // The dispatch ids of the methods: their positions, 1 to 17.
    enum Member : DISPID {
        kAutoSetPortName = 1,
        kAutoSetDeviceFamily,
        kAutoShowGUI,
        kSetHexFilePath,
        kAutoSetDevice,
        kAutoAcquire,
        kGetLastError,
        kAutoSetVoltage,
        kAutoProgram,
        kIsBusy,
        kAutoVerify,
        kAutoGetCheckSum,
        kAutoRead,
        kAutoRun,
        kGetProgramPort,
        kGetProgramDevice,
        kGetProgrammer,
    };

    // What the object asks of the application: a window for its document
    // (AutoShowGUI), and the HEX file a client chose (SetHexFilePath).
    struct Host {
        std::function<void(DocumentAutomation&)> showGui;
        std::function<void(const std::string& path)> hexPathSet;
    };

    // A document made for a client counts toward the server's life; one made
    // for the window does not.
    static winsupport::ComPtr<DocumentAutomation> Create(const DocumentSetup& setup, Host host,
                                                         bool countsForServer);

    CWyvelinDoc& Document() noexcept { return *document_; }
    // Interface thread: the form that shows this document, or null.
    void SetView(CWyvelinFormView* view) noexcept { view_ = view; }

    // The methods, in dispatch-id order.
    HRESULT AutoSetPortName(const std::string& port);
    HRESULT AutoSetDeviceFamily(const std::string& key);
    HRESULT AutoShowGUI();
    HRESULT SetHexFilePath(const std::string& path);
    HRESULT AutoSetDevice(const std::string& text);
    HRESULT AutoAcquire(long mode);
    std::string GetLastError() const;
    HRESULT AutoSetVoltage(long voltage);
    HRESULT AutoProgram();
    HRESULT IsBusy() const;
    HRESULT AutoVerify();
    long AutoGetCheckSum();
    HRESULT AutoRead(const std::string& dumpPath);
    HRESULT AutoRun();
    HRESULT GetProgramPort(winsupport::ComPtr<IDispatch>& object);
    HRESULT GetProgramDevice(winsupport::ComPtr<IDispatch>& object);
    HRESULT GetProgrammer(winsupport::ComPtr<IDispatch>& object);

protected:
    HRESULT InvokeMember(DISPID member, const appframe::DispatchArgs& args, VARIANT* result) override;

private:
    DocumentAutomation(const DocumentSetup& setup, Host host, bool countsForServer);
    ~DocumentAutomation() override;

    // Waits for the end of an accepted request; false (with the reason kept)
    // when the program is asked to end first.
    bool Await(const RequestTicket& ticket, RequestOutcome& outcome);
    // What an operation request ended with (OperationResult); E_FAIL when
    // it was refused or the wait was cut short.
    HRESULT AwaitOperation(HRESULT accepted, const RequestTicket& ticket);
    // What a call handed to the worker answered; E_FAIL when it never ran.
    HRESULT AwaitCall(HRESULT posted, const RequestTicket& ticket);
    // A request the document refused: E_FAIL, with the refusal's own reason kept.
    HRESULT Refused();
    // E_FAIL unless it ended in the pass state; else its last result when
    // negative; else S_OK.
    static HRESULT OperationResult(const RequestOutcome& outcome) noexcept;
    // Runs a step on the chip on the worker (CWyvelinDoc::RunChipStep).
    HRESULT RunChipWork(std::function<HRESULT(CWyvelinDoc&)> work);
    // `what` names the object for a refusal when there is none.
    HRESULT HandOut(const char* what, std::function<IUnknown*(CWyvelinDoc&)> pick,
                    winsupport::ComPtr<IDispatch>& object);
    void KeepReason(const std::string& reason) { reason_ = reason; }

    appframe::DocumentPtr<CWyvelinDoc> document_;
    // Serves the objects handed out; made at the first hand-out, and gone
    // before the document, whose objects it lets go.
    std::unique_ptr<HandOutApartment> handOutApartment_;
    Host host_;
    CWyvelinFormView* view_ = nullptr;
    // The reason the client's last method left; none: the document's status
    // text tells.
    std::optional<std::string> reason_;
};
