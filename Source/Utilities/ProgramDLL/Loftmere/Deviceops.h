// The COM class Deviceops: chip-level operations (flash blocks, erase,
// protect, checksum, tables, calibration, supervisory reads, target RAM and
// IO, halt and run), each forwarded to the device-operations engine that
// SetCom creates on the pod link, with byte arrays converted to and from
// byte vectors. The pod link's exceptions are answered with their code and
// text (comserver's guards), which the caller's proxy raises again; the
// ProgramDevice that owns this object answers them. Registered for both
// threading models with the free-threaded marshaler, like the objects that
// create it, so that it is called directly in any apartment; one call at a
// time runs on an object. A call that uses the engine is an operation on the
// pod link (OperationLock.h): inside another thread's operation on that link
// (a Program) it is refused as busy, and while it runs it holds the link.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include <comserver/ComObject.h>
#include <comserver/Dispatch.h>
#include <comserver/ErrorObject.h>
#include <comserver/MethodGuards.h>
#include <comserver/ScriptingPage.h>
#include <winsupport/CriticalSection.h>
#include <winsupport/SlimLock.h>

#include "Loftmere.h"
#include "OperationLock.h"
#include "ProgrammingErrors.h"

class DeviceOpsEngine;
class ProgrammerPortProxy;
class ProgrammerProxy;
class ReportProxy;

class CDeviceops : public comserver::ComObject<CDeviceops, comserver::Dual<IDeviceops>,
                          comserver::DescribedFailures<CDeviceops, IDeviceops>> {
public:
    // What a failed call tells its client (the error object): see
    // comserver::DescribedFailures.
    static constexpr const char kErrorSource[] = "Loftmere.Deviceops";
    const comserver::ErrorText* LastErrorText() const noexcept { return &lastError_; }
    std::string CodeText(HRESULT code) const;

    CDeviceops();
    ~CDeviceops() override;

    HRESULT FinalConstruct();
    void FinalRelease() noexcept;

    // IDeviceops, in table order.
    HRESULT STDMETHODCALLTYPE OnStartPage(IUnknown* piUnk) override;
    HRESULT STDMETHODCALLTYPE OnEndPage() override;
    HRESULT STDMETHODCALLTYPE SWBoot(LONG* result) override;
    HRESULT STDMETHODCALLTYPE ReadBlock(VARIANT* block, LONG blockid, LONG size,
                                        LONG* result) override;
    HRESULT STDMETHODCALLTYPE WriteBlock(VARIANT* block, LONG blockid, LONG* result) override;
    HRESULT STDMETHODCALLTYPE EraseBlock(LONG blockid, LONG* result) override;
    HRESULT STDMETHODCALLTYPE TableRead(LONG* XA, VARIANT* block, LONG blockid,
                                        LONG* result) override;
    HRESULT STDMETHODCALLTYPE Checksum(LONG blockid, LONG* result) override;
    HRESULT STDMETHODCALLTYPE Calibrate0(LONG* result) override;
    HRESULT STDMETHODCALLTYPE Calibrate1(LONG* result) override;
    HRESULT STDMETHODCALLTYPE ProtectBlocks(VARIANT* block, LONG* result) override;
    HRESULT STDMETHODCALLTYPE EraseAll(LONG* result) override;
    HRESULT STDMETHODCALLTYPE ReadSupervisory(VARIANT* block, LONG blockid, LONG* result) override;
    HRESULT STDMETHODCALLTYPE WriteSupervisory(VARIANT* block, LONG blockid,
                                               LONG* result) override;
    HRESULT STDMETHODCALLTYPE EraseSupervisory(VARIANT* block, LONG blockid,
                                               LONG* result) override;
    HRESULT STDMETHODCALLTYPE ReadGeneral(VARIANT* block, LONG blockid, LONG* result) override;
    HRESULT STDMETHODCALLTYPE WriteGeneral(VARIANT* block, LONG blockid, LONG* result) override;
    HRESULT STDMETHODCALLTYPE PEFun0(VARIANT* block, LONG* result) override;
    HRESULT STDMETHODCALLTYPE PEFun1(VARIANT* block, LONG* result) override;
    HRESULT STDMETHODCALLTYPE GetLastError(BSTR* errorstring) override;
    HRESULT STDMETHODCALLTYPE SetProgrammer(IUnknown* Programmer) override;
    HRESULT STDMETHODCALLTYPE ReadRam(LONG address, LONG size, VARIANT* data) override;
    HRESULT STDMETHODCALLTYPE WriteRam(LONG address, LONG size, VARIANT* data) override;
    HRESULT STDMETHODCALLTYPE WriteIO(LONG address, LONG size, VARIANT* data) override;
    HRESULT STDMETHODCALLTYPE ReadIO(LONG address, LONG size, VARIANT* data) override;
    HRESULT STDMETHODCALLTYPE Run() override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE SetLastError(BSTR errorstring) override;
    HRESULT STDMETHODCALLTYPE SetReport(IUnknown* sink) override;
    HRESULT STDMETHODCALLTYPE SetDevice(LONG family, LONG id) override;
    HRESULT STDMETHODCALLTYPE GetFlashBanks(LONG* s) override;
    HRESULT STDMETHODCALLTYPE GetFlashBlocksPerBank(LONG* s) override;
    HRESULT STDMETHODCALLTYPE GetFlashSectorSize(LONG* s) override;
    HRESULT STDMETHODCALLTYPE SetBank(LONG bank) override;
    HRESULT STDMETHODCALLTYPE SetCom(IUnknown* programDevice, IUnknown* port,
                                     IUnknown* transport) override;
    HRESULT STDMETHODCALLTYPE DoRelease() override;
    HRESULT STDMETHODCALLTYPE SetParameters(LONG a, LONG b, LONG c) override;

    // The largest transfer the pod link carries (its sizes are 16-bit signed).
    static constexpr long LargestTransfer = 32767;

private:
    // Runs an engine operation, the link's operation `name`, holding the
    // object: E_FAIL without an engine, PROG_E_BUSY inside another thread's
    // operation on the link; the pod link's exceptions are passed on.
    template <typename Operation> HRESULT OnEngine(const char* name, Operation&& operation);
    // The geometry getters: the engine's figure for the chip it was set up for.
    HRESULT AnswerGeometry(LONG* figure, unsigned long (DeviceOpsEngine::*getter)() const);
    std::shared_ptr<OperationLock> LinkLock() const;
    // SetCom's work: a new engine on the pod link `transport`.
    HRESULT Wire(IUnknown* programDevice, IUnknown* port, IUnknown* transport);

    std::unique_ptr<ReportProxy> report_;
    std::unique_ptr<DeviceOpsEngine> engine_;
    std::unique_ptr<ProgrammerProxy> programmer_;
    std::unique_ptr<ProgrammerPortProxy> port_;
    comserver::ErrorText lastError_;
    comserver::ScriptingPage scriptingPage_;
    // Held by every call that reaches the engine, the report proxy or the last
    // error (re-entrant, should a callee call back).
    winsupport::CriticalSection lock_;
    // The lock of the engine's pod link, set with the engine; read under
    // linkMutex_, which is never held across a call, so that a refusal never
    // waits for the call running.
    std::shared_ptr<OperationLock> linkOperation_;
    mutable winsupport::SlimMutex linkMutex_;
};
