// The pod link COM object IceHighWay: holds the current transport, chosen by
// port name, and forwards each link operation to it; lists the ports and
// registers windows for pod notices. While the programming objects run an
// operation on the link (IPodLinkOperation), calls of other threads that would
// reach the pod or change the link are refused as busy.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <windows.h>

#include "IceTransport.h"
#include "PodLinkOperation.h"
#include "PortFactories.h"
#include "Tarnwick.h"
#include "TransportSlot.h"
#include "ZelmException.h"
#include "comserver/ComObject.h"
#include "comserver/Dispatch.h"
#include "comserver/MethodGuards.h"
#include "comserver/ScriptingPage.h"
#include "winsupport/SlimLock.h"

class CIceHighWay
    : public comserver::ComObject<CIceHighWay, comserver::Dual<IIceHighWay>,
                                  comserver::DescribedFailures<CIceHighWay, IIceHighWay>,
                                  IPodLinkOperation> {
public:
    // What a failed call tells its client (the error object): the link's
    // exception text, else what the code means (comserver::DescribedFailures).
    static constexpr const char kErrorSource[] = "Tarnwick.IceHighWay";
    std::string CodeText(HRESULT code) const;

    HRESULT FinalConstruct();
    void FinalRelease() noexcept;

    // IIceHighWay, in table order.
    HRESULT STDMETHODCALLTYPE OnStartPage(IUnknown* piUnk) override;
    HRESULT STDMETHODCALLTYPE OnEndPage() override;
    HRESULT STDMETHODCALLTYPE ProgramFPGA(VARIANT* vcBitStream) override;
    HRESULT STDMETHODCALLTYPE IsFPGAProgrammed(LONG* bIsProgrammed) override;
    HRESULT STDMETHODCALLTYPE SetFPGAProgrammed(LONG bIsProgrammed) override;
    HRESULT STDMETHODCALLTYPE WriteCmdSequence(VARIANT* pvoidVcWriteCmds) override;
    HRESULT STDMETHODCALLTYPE WriteRange(int nLoc, short nAddr, VARIANT* pvcWriteData) override;
    HRESULT STDMETHODCALLTYPE Write(char nLoc, short nAddr, char cData) override;
    HRESULT STDMETHODCALLTYPE QueueWriteCmd(VARIANT* pvcWriteData, int nLoc, short nAddr,
                                            char cData) override;
    HRESULT STDMETHODCALLTYPE IsEmulator() override;
    HRESULT STDMETHODCALLTYPE Read(char nLoc, short nAddr, unsigned char* cData) override;
    HRESULT STDMETHODCALLTYPE SetIceInterface(BSTR bstrPortName, BSTR bstrInstallDir) override;
    HRESULT STDMETHODCALLTYPE IsLinkOpen() override;
    HRESULT STDMETHODCALLTYPE TransportIntegrity() override;
    HRESULT STDMETHODCALLTYPE ReadRange(char nLoc, short nAddr, VARIANT* vcRdData) override;
    HRESULT STDMETHODCALLTYPE PollIceMessages() override;
    HRESULT STDMETHODCALLTYPE TestInterruptFlag() override;
    HRESULT STDMETHODCALLTYPE ClearInterruptFlag() override;
    HRESULT STDMETHODCALLTYPE ReadIndirect(int nLoc, VARIANT* pvnAddrs, VARIANT* pvcVals) override;
    HRESULT STDMETHODCALLTYPE IsIceAlive() override;
    HRESULT STDMETHODCALLTYPE GetIcePorts(VARIANT* pvstrPorts) override;
    HRESULT STDMETHODCALLTYPE USBRegisterNotification(LONG hWnd, ULONG* phNotify) override;
    HRESULT STDMETHODCALLTYPE USBUnRegisterNotification(LONG hNotify) override;
    HRESULT STDMETHODCALLTYPE CloseHighway() override;
    HRESULT STDMETHODCALLTYPE CloseIceInterface() override;
    HRESULT STDMETHODCALLTYPE Disable_Cache() override;
    HRESULT STDMETHODCALLTYPE Enable_Cache() override;
    HRESULT STDMETHODCALLTYPE GetGuid(VARIANT* pvGuid) override;
    HRESULT STDMETHODCALLTYPE ReadRangesize(char nLoc, short nAddr, short size,
                                            VARIANT* vcRdData) override;
    HRESULT STDMETHODCALLTYPE WriteRangesize(char nLoc, short nAddr, short size,
                                             VARIANT* vcRdData) override;
    HRESULT STDMETHODCALLTYPE SetCacheParameters(VARIANT* pvParameters) override;
    HRESULT STDMETHODCALLTYPE SetRamPage(ULONG rampage) override;
    HRESULT STDMETHODCALLTYPE GetRamPage(ULONG* rampage) override;
    HRESULT STDMETHODCALLTYPE RunCommand(VARIANT* pvCommands) override;
    HRESULT STDMETHODCALLTYPE SetTimeout(ULONG t) override;

    // IPodLinkOperation.
    HRESULT STDMETHODCALLTYPE SetOperationThread(DWORD thread,
                                                 const char* operation) noexcept override;

    // For unit tests that link the core and host the object themselves: makes
    // a transport current as a successful SetIceInterface does. Not part of
    // the COM interface, so no client of the server can reach it.
    void SetTransportForTesting(std::unique_ptr<CIceTransport> transport);

private:
    // Methods that reach the transport: its exceptions pass to vtable callers
    // and become DISP_E_EXCEPTION under Invoke.
    template <typename Body> HRESULT Forwarding(Body&& body)
    {
        return PassThrough<CZelmException>(std::forward<Body>(body));
    }
    // Runs a method body on the transport that is current as the call starts,
    // held until the body returns; without a link the method answers `absent`.
    template <typename Body> HRESULT OnTransport(Body&& body, HRESULT absent = E_FAIL);
    // Runs a call that reaches the pod or changes the link: PROG_E_BUSY while
    // another thread runs an operation on the link, else counted while it
    // runs, so that an operation that begins meanwhile waits for it to end
    // (SetOperationThread) rather than have it run inside.
    template <typename Body> HRESULT AsLinkCall(Body&& body);

    // Opening and closing hold the lifecycle lock, so that one link is opened
    // or closed at a time; link calls never take it.
    // A failure leaves the factory's reason, if it gave one, in `failure`.
    HRESULT OpenLink(const std::string& portName, std::string& failure);
    void SetTransport(std::unique_ptr<CIceTransport> transport, LinkKind kind);
    // Deletes the current transport once the calls on it have returned; the
    // emulator flag goes with it.
    void DeleteTransport() noexcept;

    std::mutex lifecycle_;
    TransportSlot transport_;
    std::atomic<LinkKind> linkKind_{LinkKind::None};
    std::string installFolder_;
    comserver::ScriptingPage scriptingPage_;
    // Under operationMutex_: the thread running an operation on the link (0:
    // none), its name for the refusal's text, and the link calls running.
    mutable winsupport::SlimMutex operationMutex_;
    DWORD operationThread_ = 0;
    std::string operation_;
    long linkCalls_ = 0;
    winsupport::SlimConditionVariable linkCallsEnded_;
};
