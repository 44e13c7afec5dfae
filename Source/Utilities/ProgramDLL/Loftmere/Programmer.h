// The COM class Programmer: the programming hardware behind an open port.
// SetPort builds the pod programmer hardware on the port's pod link; the other
// methods set the acquire mode and chip type, acquire the chip, switch target
// power and report the capabilities.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include <comserver/ComObject.h>
#include <comserver/Dispatch.h>
#include <comserver/ErrorObject.h>
#include <comserver/MethodGuards.h>
#include <comserver/ScriptingPage.h>
#include <winsupport/SlimLock.h>

#include "Loftmere.h"
#include "OperationLock.h"
#include "ProgrammingErrors.h"

class ProgrammerHardware;
class ProgrammerPortProxy;
class ReportProxy;

class CProgrammer : public comserver::ComObject<CProgrammer, comserver::Dual<IProgrammer>,
                          comserver::DescribedFailures<CProgrammer, IProgrammer>> {
public:
    // What a failed call tells its client (the error object): see
    // comserver::DescribedFailures.
    static constexpr const char kErrorSource[] = "Loftmere.Programmer";
    const comserver::ErrorText* LastErrorText() const noexcept { return &lastError_; }
    std::string CodeText(HRESULT code) const;

    CProgrammer();
    ~CProgrammer() override;

    HRESULT FinalConstruct();
    void FinalRelease() noexcept;

    // IProgrammer, in table order.
    HRESULT STDMETHODCALLTYPE OnStartPage(IUnknown* piUnk) override;
    HRESULT STDMETHODCALLTYPE OnEndPage() override;
    HRESULT STDMETHODCALLTYPE GetProgrammerVersion(BSTR* versionstring) override;
    HRESULT STDMETHODCALLTYPE UpdateProgrammer(BSTR arguments) override;
    HRESULT STDMETHODCALLTYPE SetAcquireMode(BSTR mode) override;
    HRESULT STDMETHODCALLTYPE SetProgrammingTarget(BSTR target) override;
    HRESULT STDMETHODCALLTYPE SetChipType(BSTR chiptype) override;
    HRESULT STDMETHODCALLTYPE SetPowerVoltage(BSTR voltage) override;
    HRESULT STDMETHODCALLTYPE SetClearLed(LONG led, LONG onoff) override;
    HRESULT STDMETHODCALLTYPE SetPort(IUnknown* port) override;
    HRESULT STDMETHODCALLTYPE GetLastError(BSTR* errorstring) override;
    HRESULT STDMETHODCALLTYPE GetPort(IUnknown** port) override;
    HRESULT STDMETHODCALLTYPE ReleaseChip() override;
    HRESULT STDMETHODCALLTYPE PowerOn() override;
    HRESULT STDMETHODCALLTYPE PowerOff() override;
    HRESULT STDMETHODCALLTYPE SetLastError(BSTR errorstring) override;
    HRESULT STDMETHODCALLTYPE Close() override;
    HRESULT STDMETHODCALLTYPE GetAcquireMode(BSTR* m) override;
    HRESULT STDMETHODCALLTYPE GetChipType(BSTR* ctype) override;
    HRESULT STDMETHODCALLTYPE SetPassIndicator() override;
    HRESULT STDMETHODCALLTYPE SetFailIndicator() override;
    HRESULT STDMETHODCALLTYPE ClearPassFailIndicator() override;
    HRESULT STDMETHODCALLTYPE GetProgramButtonState(LONG* state) override;
    HRESULT STDMETHODCALLTYPE ClearProgrammerButtonState() override;
    HRESULT STDMETHODCALLTYPE GetPower(LONG* power) override;
    HRESULT STDMETHODCALLTYPE SetReport(IUnknown* sink) override;
    HRESULT STDMETHODCALLTYPE GetProgrammerCapabilities(VARIANT* capabilities) override;
    HRESULT STDMETHODCALLTYPE DoRelease() override;
    HRESULT STDMETHODCALLTYPE AcquireChip() override;
    HRESULT STDMETHODCALLTYPE AcquireChipWithDelay(LONG delay) override;

private:
    // Runs a hardware operation as the object's operation `name`: E_FAIL
    // without hardware or when it throws.
    template <typename Operation> HRESULT OnHardware(const char* name, Operation&& operation);
    // Runs a reading of the hardware, also while an operation runs: on the
    // hardware as it is now, which a SetPort meanwhile lets live until the
    // reading ends. E_FAIL without hardware or when it throws.
    template <typename Reading> HRESULT ReadHardware(Reading&& reading);
    std::shared_ptr<ProgrammerHardware> Hardware() const;
    // An acquire that failed leaves its reason here too, where a client can
    // read it.
    HRESULT KeepAcquireFailure(HRESULT hr);
    // Runs an acquire (or PowerOn, which acquires): E_FAIL without hardware
    // or when it throws, the failure's reason in the last error either way.
    template <typename Operation> HRESULT OnAcquire(const char* name, Operation&& operation);
    void SetBusy(long busy);
    HRESULT Rewire(IUnknown* port);
    // A text kept under the state lock, and read back as a copy.
    HRESULT KeepTextOf(std::string& kept, BSTR text);
    HRESULT AnswerTextOf(BSTR* out, const std::string& kept);

    // Replaced only by SetPort, under stateMutex_; readings share it.
    std::shared_ptr<ProgrammerHardware> hardware_;
    std::string version_; // nothing assigns it
    std::unique_ptr<ProgrammerPortProxy> port_;
    std::string programmingTarget_;
    std::string powerVoltage_;
    std::string chipType_;
    std::string acquireMode_;
    comserver::ScriptingPage scriptingPage_;
    comserver::ErrorText lastError_;
    std::unique_ptr<ReportProxy> report_;
    OperationLock operation_;
    // The lock of the pod link of the port (OperationLock.h), set by SetPort.
    std::shared_ptr<OperationLock> linkOperation_;
    // Guards the hardware and port fields as SetPort replaces them, and the
    // texts; never held across a call out of the object.
    mutable winsupport::SlimMutex stateMutex_;
};
