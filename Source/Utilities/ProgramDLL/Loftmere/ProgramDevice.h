// The COM class ProgramDevice: programs a chip through the Programmer it is
// bound to. SetProgrammer builds the programming algorithm on the
// programmer's pod link; the chip operations forward to it, and each one that
// reaches the pod answers an exception of the link with its own code.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include <comserver/ComObject.h>
#include <comserver/Dispatch.h>
#include <comserver/ErrorObject.h>
#include <comserver/MethodGuards.h>
#include <comserver/ScriptingPage.h>
#include <winsupport/ComPtr.h>
#include <winsupport/SlimLock.h>

#include "Loftmere.h"
#include "OperationLock.h"
#include "ProgramAlgorithm.h"
#include "ProgrammingErrors.h"

class DeviceopsProxy;
class ProgrammerPortProxy;
class ProgrammerProxy;
class ReportProxy;

class CProgramDevice
    : public comserver::ComObject<CProgramDevice, comserver::Dual<IProgramDevice>,
                          comserver::DescribedFailures<CProgramDevice, IProgramDevice>> {
public:
    // What a failed call tells its client (the error object): see
    // comserver::DescribedFailures.
    static constexpr const char kErrorSource[] = "Loftmere.ProgramDevice";
    const comserver::ErrorText* LastErrorText() const noexcept { return &lastError_; }
    std::string CodeText(HRESULT code) const;

    CProgramDevice();
    ~CProgramDevice() override;

    HRESULT FinalConstruct();
    void FinalRelease() noexcept;

    // IProgramDevice, in table order.
    HRESULT STDMETHODCALLTYPE OnStartPage(IUnknown* piUnk) override;
    HRESULT STDMETHODCALLTYPE OnEndPage() override;
    HRESULT STDMETHODCALLTYPE PowerOn() override;
    HRESULT STDMETHODCALLTYPE PowerOff() override;
    HRESULT STDMETHODCALLTYPE Program() override;
    HRESULT STDMETHODCALLTYPE ReadSiliconId(BSTR* SiliconIdString) override;
    HRESULT STDMETHODCALLTYPE Calibrate() override;
    HRESULT STDMETHODCALLTYPE Erase() override;
    HRESULT STDMETHODCALLTYPE Protect() override;
    HRESULT STDMETHODCALLTYPE Checksum(LONG last_block, LONG* cs) override;
    HRESULT STDMETHODCALLTYPE SetProgrammer(IUnknown* Programmer) override;
    HRESULT STDMETHODCALLTYPE GetLastError(BSTR* errorstring) override;
    HRESULT STDMETHODCALLTYPE SetHexFile(BSTR hexfilename) override;
    HRESULT STDMETHODCALLTYPE RunProgrammer() override;
    HRESULT STDMETHODCALLTYPE SetSiliconId(BSTR SiliconId) override;
    HRESULT STDMETHODCALLTYPE Verify() override;
    HRESULT STDMETHODCALLTYPE GetPort(IUnknown** port) override;
    HRESULT STDMETHODCALLTYPE SetLastError(BSTR errorstring) override;
    HRESULT STDMETHODCALLTYPE Close() override;
    HRESULT STDMETHODCALLTYPE ReleaseProgrammer() override;
    HRESULT STDMETHODCALLTYPE ReadProgram(LONG firstblock, LONG numblocks, VARIANT* vdata,
                                          VARIANT* vProtData) override;
    HRESULT STDMETHODCALLTYPE GetPower(LONG* power) override;
    HRESULT STDMETHODCALLTYPE SetReport(IUnknown* sink) override;
    HRESULT STDMETHODCALLTYPE GetDeviceops(IUnknown** deviceops) override;
    HRESULT STDMETHODCALLTYPE DoRelease() override;
    HRESULT STDMETHODCALLTYPE GetProgrammer(IUnknown** programmer) override;

    // The four id bytes as "%02X %02X %02X %02X"; "00 00 00 00" unless there
    // are exactly four.
    static std::string SiliconIdText(const std::vector<unsigned char>& id);

private:
    // The programmer proxy, wherever it is: the algorithm takes it over.
    ProgrammerProxy* Programmer() const noexcept;
    // Runs an algorithm operation, the object's operation `name`:
    // PROG_E_NOALGORITHM without an algorithm, `onException` when it throws.
    template <typename Operation>
    HRESULT OnAlgorithm(const char* name, HRESULT onException, Operation&& operation);
    // Runs a chip operation as OnAlgorithm does; when it fails, the last
    // error names the step (`step`; none for Program and ReadProgram, whose
    // texts name their blocks), keeps what the algorithm said during the
    // call, says what the pod link's exception was, and ends in the code.
    template <typename Operation>
    HRESULT RunStep(const char* name, const char* step, HRESULT onException, Operation&& operation);
    // Runs an operation of the programmer: PROG_E_NOPROGRAMMER without one.
    template <typename Operation> HRESULT OnProgrammer(const char* name, Operation&& operation);
    // Runs a chip operation or a change of wiring as the object's one
    // operation (OperationLock.h).
    template <typename Body> HRESULT AsOperation(const char* name, Body&& body);
    // SetProgrammer's and SetReport's work, inside the operation.
    HRESULT Rewire(IUnknown* programmer);
    HRESULT BindReport(IUnknown* sink);
    // Destroys the algorithm, the proxies and with them the Deviceops object.
    void Unwire() noexcept;
    // What GetProgrammer, GetPort, GetDeviceops and GetPower reach: set as
    // the wiring is built and cleared as it goes, each with a reference of
    // its own, so that a call on another thread never touches a proxy that
    // the wiring is replacing.
    struct Wired {
        winsupport::ComPtr<IUnknown> programmer;
        winsupport::ComPtr<IUnknown> port;
        winsupport::ComPtr<IUnknown> deviceops;
        bool algorithm = false; // built, with or without its Deviceops
    };
    // Changes them under the lock; what they let go goes after it.
    template <typename Change> void ChangeWired(Change&& change);
    void Publish(winsupport::ComPtr<IUnknown> Wired::*which, IUnknown* object);
    winsupport::ComPtr<IUnknown> WiredObject(winsupport::ComPtr<IUnknown> Wired::*which) const;

    std::unique_ptr<ReportProxy> report_;
    std::unique_ptr<ProgrammerProxy> programmer_; // while no algorithm holds it
    std::unique_ptr<ProgrammerPortProxy> port_;
    std::unique_ptr<ProgramAlgorithm> algorithm_;
    std::unique_ptr<DeviceopsProxy> deviceops_;
    std::string hexFileName_;
    // A name given while there was no algorithm, loaded by the next SetProgrammer.
    bool hexFilePending_ = false;
    // The image of an algorithm that SetProgrammer replaced, until a new
    // algorithm holds it (a failed SetProgrammer builds none).
    std::optional<ProgramAlgorithm::LoadedImage> carriedImage_;
    comserver::ErrorText lastError_;
    // Counts the texts set, so that a step sees whether its algorithm said why.
    std::atomic<unsigned long> lastErrorWrites_{0};
    comserver::ScriptingPage scriptingPage_;
    OperationLock operation_;
    mutable winsupport::SlimMutex wiredMutex_;
    Wired wired_;
    // The lock of the pod link wired (OperationLock.h): changed by an
    // operation, under wiredMutex_ for CodeText on other threads.
    std::shared_ptr<OperationLock> linkOperation_;
};
