// The ProgramDevice object: wiring to a Programmer, and the chip operations.
#include "ProgramDevice.h"

#include <cstdio>
#include <optional>
#include <vector>

#include <comserver/MethodGuards.h>
#include <winsupport/Bstr.h>
#include <winsupport/ComPtr.h>
#include <winsupport/ErrorPropagation.h>
#include <winsupport/Variant.h>
#include <winsupport/VariantArrays.h>

#include "DeviceopsProxy.h"
#include "IceDeviceOpsEngine.h"
#include "IceProgramAlgorithm.h"
#include "MethodParameters.h"
#include "ProgrammerPortProxy.h"
#include "ProgrammerProxy.h"
#include "ProgrammingErrors.h"
#include "ReportProxy.h"
#include "StepFailure.h"
#include "Tarnwick.h"
#include "ZelmException.h"

using comserver::Catching;
using comserver::Contained;
using comserver::PassThrough;
using methodparameters::AnswerText;
using methodparameters::HandOutObject;
using methodparameters::KeepText;
using methodparameters::PutText;
using winsupport::Bstr;

namespace {

// The silicon id SetSiliconId hands on: the text itself is not used.
constexpr size_t kGivenSiliconIdBytes = 8;

} // namespace

CProgramDevice::CProgramDevice() = default;
CProgramDevice::~CProgramDevice() = default;

std::string CProgramDevice::SiliconIdText(const std::vector<unsigned char>& id)
{
    if (id.size() != 4) {
        return "00 00 00 00";
    }
    // Twelve bytes fit exactly: four pairs of digits, three spaces and the closing NUL. The id 0A
    // FF 00 01 gives "0A FF 00 01", 11 characters and the NUL.
    char text[12];
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X", id[0], id[1], id[2], id[3]);
    return text;
}

HRESULT CProgramDevice::FinalConstruct()
{
    // With the free-threaded marshaler, threads of any apartment in the process call this object
    // directly, so operations and wiring need the locks below.
    return AggregateFreeThreadedMarshaler();
}

std::string CProgramDevice::CodeText(HRESULT code) const
{
    // A busy answer comes from a call that did not get to run, so another thread may be rewiring
    // meanwhile. The link's lock is therefore copied under wiredMutex_, and the copy keeps it
    // alive while the text is made, even if Unwire drops linkOperation_.
    if (code == PROG_E_BUSY) {
        std::shared_ptr<OperationLock> link;
        {
            const std::lock_guard hold(wiredMutex_);
            link = linkOperation_;
        }
        return BusyText(operation_, "ProgramDevice", link);
    }
    return ProgrammingErrorText(code);
}

void CProgramDevice::FinalRelease() noexcept
{
    wired_ = {};
    port_.reset();
    algorithm_.reset(); // with the programmer proxy it holds
    report_.reset();
    deviceops_.reset(); // the Deviceops object, and with it its pod link
    programmer_.reset();
    scriptingPage_.OnEndPage();
}

void CProgramDevice::Unwire() noexcept
{
    // What other threads can reach is cleared first, so that GetPort or GetProgrammer finds
    // nothing rather than an object whose proxy is on its way out.
    ChangeWired([&](Wired& wired) {
        wired = {};
        linkOperation_.reset(); // an operation running holds it still
    });
    // The algorithm goes before the port, because it keeps the port as a plain pointer from
    // Attach. The programmer proxy it took over goes with it.
    algorithm_.reset();
    port_.reset();
    deviceops_.reset();
    programmer_.reset();
}

template <typename Change> void CProgramDevice::ChangeWired(Change&& change)
{
    Wired old;
    {
        const std::lock_guard hold(wiredMutex_);
        // The copy adds a reference to each object, so overwriting or clearing a member in
        // `change` cannot be its last release while the mutex is held.
        old = wired_;
        change(wired_);
    }
    // The references given up go here, outside the lock: a final release
    // may call back.
}

void CProgramDevice::Publish(winsupport::ComPtr<IUnknown> Wired::*which, IUnknown* object)
{
    winsupport::ComPtr<IUnknown> held(object); // its reference, taken outside the lock
    ChangeWired([&](Wired& wired) { wired.*which = std::move(held); });
}

winsupport::ComPtr<IUnknown>
CProgramDevice::WiredObject(winsupport::ComPtr<IUnknown> Wired::*which) const
{
    // The pointer returned has its own reference, so the caller can go on using the object after
    // the lock is gone, even when SetProgrammer replaces the wiring meanwhile.
    const std::lock_guard hold(wiredMutex_);
    return wired_.*which;
}

template <typename Body> HRESULT CProgramDevice::AsOperation(const char* name, Body&& body)
{
    return Contained(
        [&] { return Exclusive(operation_, linkOperation_, name, std::forward<Body>(body)); });
}

ProgrammerProxy* CProgramDevice::Programmer() const noexcept
{
    // Attach moves the proxy out of programmer_, so the algorithm is asked first. programmer_
    // holds it before Attach, and for good when the link gets no algorithm.
    if (algorithm_ && algorithm_->Programmer()) {
        return algorithm_->Programmer();
    }
    return programmer_.get();
}

template <typename Operation>
HRESULT CProgramDevice::OnAlgorithm(const char* name, HRESULT onException, Operation&& operation)
{
    return Catching(onException, [&] {
        return Exclusive(operation_, linkOperation_, name, [&]() -> HRESULT {
            // Tested inside the exclusive section: SetProgrammer destroys and rebuilds algorithm_
            // as an operation under the same lock, so a test made outside could be out of date by
            // the time the operation runs.
            if (!algorithm_) {
                return PROG_E_NOALGORITHM;
            }
            return operation(*algorithm_);
        });
    });
}

template <typename Operation>
HRESULT CProgramDevice::OnProgrammer(const char* name, Operation&& operation)
{
    return PassThrough<CZelmException>([&] {
        return Exclusive(operation_, linkOperation_, name, [&]() -> HRESULT {
            ProgrammerProxy* programmer = Programmer();
            if (!programmer) {
                return PROG_E_NOPROGRAMMER;
            }
            return operation(*programmer);
        });
    });
}

template <typename Operation>
HRESULT CProgramDevice::RunStep(const char* name, const char* step, HRESULT onException,
                                Operation&& operation)
{
    return AsOperation(name, [&]() -> HRESULT {
        // lastError_ may still hold the text of an earlier call. Comparing this count after the
        // step shows whether the algorithm wrote one during it, even one with the same wording: 7
        // before and 8 after means a new text, 7 and 7 means an old one.
        const unsigned long writes = lastErrorWrites_;
        StepFailure cause;
        HRESULT hr = PROG_E_NOALGORITHM;
        // A missing algorithm does not return early, so that this failure also goes through
        // StepFailureText and leaves a last error.
        if (!algorithm_) {
            cause = {"no pod link is wired", hr};
        } else {
            // Exceptions are caught here and not left to AsOperation's Contained, because the last
            // error must be put together while the operation still holds the object. The client
            // gets `onException`; what was thrown survives only in `cause`, which has to be read
            // inside the handler.
            try {
                hr = operation(*algorithm_);
                cause.code = hr;
            } catch (...) {
                hr = onException;
                cause = CurrentException();
            }
        }
        if (hr == DEVOPS_E_NOKEYS && cause.reason.empty()) {
            // Nothing was sent: what is missing is the installation's setting.
            cause.reason = SupervisoryKeySetting::kMissingText;
        }
        // Success leaves lastError_ as it is. On failure an old text is dropped, and only what was
        // said during this step goes into the new one.
        if (FAILED(hr)) {
            const std::string said = lastErrorWrites_ != writes ? lastError_ : std::string();
            lastError_ = StepFailureText(step, said, cause);
        }
        return hr;
    });
}

HRESULT CProgramDevice::OnStartPage(IUnknown* piUnk)
{
    return Contained([&] { return scriptingPage_.OnStartPage(piUnk); });
}

HRESULT CProgramDevice::OnEndPage()
{
    scriptingPage_.OnEndPage();
    return S_OK;
}

HRESULT CProgramDevice::PowerOn()
{
    return OnProgrammer("PowerOn",
                        [](ProgrammerProxy& programmer) { return programmer.PowerOn(); });
}

HRESULT CProgramDevice::PowerOff()
{
    return OnProgrammer("PowerOff",
                        [](ProgrammerProxy& programmer) { return programmer.PowerOff(); });
}

HRESULT CProgramDevice::GetPower(LONG* power)
{
    if (!power) {
        return E_POINTER;
    }
    // A reading, answered also while an operation runs: through the
    // Programmer wired, which takes care of its own threads.
    return PassThrough<CZelmException>([&]() -> HRESULT {
        winsupport::ComPtr<IProgrammer> programmer;
        const winsupport::ComPtr<IUnknown> wired = WiredObject(&Wired::programmer);
        // Nothing wired and an object that does not offer IProgrammer get the same answer. `wired`
        // keeps its reference until the call is over, so a SetProgrammer on another thread cannot
        // take the object away.
        if (!wired || FAILED(winsupport::QueryTo(wired.Get(), programmer))) {
            return PROG_E_NOPROGRAMMER;
        }
        return programmer->GetPower(power);
    });
}

HRESULT CProgramDevice::Program()
{
    // The application shows the text after "Programming failed: ".
    return RunStep("Program", nullptr, PROG_E_PROGRAMFAILED,
                   [](ProgramAlgorithm& algorithm) { return algorithm.Program(); });
}

HRESULT CProgramDevice::ReadSiliconId(BSTR* SiliconIdString)
{
    if (!SiliconIdString) {
        return E_POINTER;
    }
    // The text is written whenever an algorithm ran, also on failure: four
    // bytes read, or "00 00 00 00" after an exception.
    std::optional<std::string> text;
    const HRESULT hr = RunStep("ReadSiliconId", "ReadSiliconId", PROG_E_SILICONIDFAILED,
                               [&](ProgramAlgorithm& algorithm) {
                                   // Set before the read so that an exception leaves the zeros in
                                   // place. An empty `text` afterwards means this body never ran
                                   // (no algorithm, or the object was busy), and then the client's
                                   // string is not touched.
                                   text = SiliconIdText({});
                                   std::vector<unsigned char> id;
                                   const HRESULT read = algorithm.ReadSiliconId(id);
                                   text = SiliconIdText(id);
                                   return read;
                               });
    if (!text) {
        return hr;
    }
    const HRESULT stored = PutText(SiliconIdString, *text);
    // A failure to store the text outranks the result of the read; otherwise the client gets the
    // read's own code, with the text beside it.
    return FAILED(stored) ? stored : hr;
}

HRESULT CProgramDevice::Calibrate()
{
    return RunStep("Calibrate", "Calibrate", PROG_E_CALIBRATEFAILED,
                   [](ProgramAlgorithm& algorithm) { return algorithm.Calibrate(); });
}

HRESULT CProgramDevice::Erase()
{
    return RunStep("Erase", "Erase", PROG_E_ERASEFAILED,
                   [](ProgramAlgorithm& algorithm) { return algorithm.Erase(); });
}

HRESULT CProgramDevice::Protect()
{
    return RunStep("Protect", "Protect", PROG_E_PROTECTFAILED,
                   [](ProgramAlgorithm& algorithm) { return algorithm.Protect(); });
}

HRESULT CProgramDevice::Checksum(LONG last_block, LONG* cs)
{
    if (!cs) {
        return E_POINTER;
    }
    return RunStep("Checksum", "Checksum", PROG_E_CHECKSUMFAILED, [&](ProgramAlgorithm& algorithm) {
        return algorithm.Checksum(last_block, *cs);
    });
}

HRESULT CProgramDevice::SetProgrammer(IUnknown* programmer)
{
    return PassThrough<CZelmException>([&] {
        return Exclusive(operation_, linkOperation_, "SetProgrammer",
                         [&] { return Rewire(programmer); });
    });
}

HRESULT CProgramDevice::Rewire(IUnknown* programmer)
{
    {
        // The image the client loaded outlives the algorithm that held it.
        ProgramAlgorithm::LoadedImage image;
        // The image must be taken before Unwire, which destroys the algorithm holding it.
        if (algorithm_) {
            image = algorithm_->TakeImage();
        }
        // An empty image does not overwrite carriedImage_: after a SetProgrammer that built no
        // algorithm, the image saved then is still waiting here for the next one.
        if (!image.flash.empty()) {
            carriedImage_ = std::move(image);
        }
    }
    Unwire();
    programmer_ = std::make_unique<ProgrammerProxy>(programmer);
    // Each object is published as soon as it is made. When a later step fails, GetProgrammer and
    // GetPort still answer the new objects, while algorithm_ stays null and the carried image is
    // kept.
    Publish(&Wired::programmer, programmer_->Interface());
    port_ = BindProgrammerPort(*programmer_, report_.get());
    Publish(&Wired::port, port_->Interface());
    IUnknown* transport = port_->GetTransport(); // borrowed
    if (!transport) {
        return PROG_E_NOTRANSPORT;
    }
    std::shared_ptr<OperationLock> linkOperation;
    const HRESULT told = LinkOperationLock(transport, linkOperation);
    // Changed under wiredMutex_ because CodeText copies this pointer on other threads.
    ChangeWired([&](Wired&) { linkOperation_ = std::move(linkOperation); });
    if (FAILED(told)) {
        lastError_ = LinkNotToldText;
        return told;
    }
    winsupport::ComPtr<IIceHighWay> podLink;
    if (FAILED(winsupport::QueryTo(transport, podLink))) {
        return S_OK; // a link without an algorithm: the chip operations say so
    }
    // In place before Attach: the Deviceops wiring asks this object for
    // its programmer, which the algorithm then holds.
    algorithm_ = std::make_unique<IceProgramAlgorithm>();
    // Attach empties programmer_; from here on Programmer() finds the proxy through the algorithm.
    algorithm_->Attach(this, programmer_, port_.get());
    ChangeWired([](Wired& wired) { wired.algorithm = true; });
    IUnknown* deviceops = nullptr;
    HRESULT hr = E_FAIL;
    // Without a Deviceops object the call answers E_FAIL, but the algorithm stays in place and
    // still receives the image below.
    if (SUCCEEDED(algorithm_->GetDeviceops(&deviceops))) {
        deviceops_ = std::make_unique<DeviceopsProxy>(deviceops);
        Publish(&Wired::deviceops, deviceops_->Interface());
        hr = S_OK;
    }
    if (hexFilePending_) {
        // Cleared so that the file is loaded once; a later SetProgrammer carries the loaded image
        // over instead.
        hexFilePending_ = false;
        algorithm_->SetHexFile(hexFileName_);
    } else if (carriedImage_) {
        algorithm_->KeepImage(std::move(*carriedImage_));
    }
    // Moving from the optional's value does not empty the optional. Without this reset the next
    // SetProgrammer could hand on the moved-out remains as an image.
    carriedImage_.reset();
    return hr;
}

HRESULT CProgramDevice::GetLastError(BSTR* errorstring)
{
    return AnswerText(errorstring, lastError_);
}

HRESULT CProgramDevice::SetHexFile(BSTR hexfilename)
{
    return Catching(PROG_E_HEXFILEFAILED, [&] {
        return Exclusive(operation_, "SetHexFile", [&]() -> HRESULT {
            const std::string name = Bstr::ToText(hexfilename);
            // The file system reads a name only up to a NUL: such a name is
            // refused, never cut short, and the image loaded stays.
            const size_t nul = name.find('\0');
            if (nul != std::string::npos) {
                lastError_ = "Invalid path (it holds a NUL character): " + name.substr(0, nul);
                ++lastErrorWrites_;
                return E_INVALIDARG;
            }
            hexFileName_ = name;
            // Without an algorithm only the name is kept, and S_OK says nothing yet about whether
            // the file can be read; Rewire loads it.
            hexFilePending_ = !algorithm_;
            carriedImage_.reset(); // the file named now is the image from here on
            if (!algorithm_) {
                return S_OK;
            }
            return algorithm_->SetHexFile(hexFileName_);
        });
    });
}

HRESULT CProgramDevice::RunProgrammer()
{
    return AsOperation("RunProgrammer", [&] {
        if (!algorithm_) {
            return PROG_E_NOALGORITHM;
        }
        lastError_ = "An IO Write failed";
        return PROG_E_RUNPROGRAMMER;
    });
}

HRESULT CProgramDevice::SetSiliconId(BSTR)
{
    return OnAlgorithm("SetSiliconId", PROG_E_SETSILICONIDFAILED, [](ProgramAlgorithm& algorithm) {
        return algorithm.SetSiliconId(std::vector<unsigned char>(kGivenSiliconIdBytes, 0));
    });
}

HRESULT CProgramDevice::Verify()
{
    return RunStep("Verify", "Verify", PROG_E_VERIFYFAILED,
                   [](ProgramAlgorithm& algorithm) { return algorithm.Verify(); });
}

HRESULT CProgramDevice::GetPort(IUnknown** port)
{
    // Takes no operation lock, so it answers while a chip operation runs. The temporary pointer
    // holds its reference until HandOutObject has returned.
    return Contained([&] { return HandOutObject(WiredObject(&Wired::port).Get(), port); });
}

// Takes no operation lock: the algorithm sets its texts through this object while RunStep holds
// that lock. The count raised here is what RunStep compares.
HRESULT CProgramDevice::SetLastError(BSTR errorstring)
{
    // Stored also before the wiring, so that a text the application sets
    // then (a failed acquire) is not lost.
    ++lastErrorWrites_;
    return KeepText(lastError_, errorstring);
}

HRESULT CProgramDevice::Close()
{
    return S_OK;
}

HRESULT CProgramDevice::ReleaseProgrammer()
{
    return OnAlgorithm("ReleaseProgrammer", PROG_E_RELEASEFAILED,
                       [](ProgramAlgorithm& algorithm) { return algorithm.ReleaseProgrammer(); });
}

HRESULT CProgramDevice::ReadProgram(LONG firstblock, LONG numblocks, VARIANT* vdata,
                                    VARIANT* vProtData)
{
    if (!vdata || !vProtData) {
        return E_POINTER;
    }
    return RunStep(
        "ReadProgram", nullptr, PROG_E_READPROGRAMFAILED, [&](ProgramAlgorithm& algorithm) {
            ProgramAlgorithm::Cells cells;
            ProgramAlgorithm::Bytes protection;
            // Everything is built in locals, and the client's variants are assigned only once both
            // arrays exist, so a failure on the way leaves both untouched.
            RETURN_IF_FAILED(algorithm.ReadProgram(firstblock, numblocks, cells, protection));
            winsupport::Variant data;
            winsupport::Variant protectionData;
            // VT_I2 is signed, so a client sees cells with a high status byte as negative:
            // NotReadCell, 0xFF00, arrives as -256, while a normally read 0x5A arrives as 90.
            RETURN_IF_FAILED(winsupport::StoreArray(data.Get(), VT_I2, cells));
            RETURN_IF_FAILED(winsupport::StoreArray(protectionData.Get(), VT_UI1, protection));
            *vdata = data.Detach();
            *vProtData = protectionData.Detach();
            return S_OK;
        });
}

HRESULT CProgramDevice::SetReport(IUnknown* sink)
{
    return PassThrough<CZelmException>(
        [&] { return Exclusive(operation_, "SetReport", [&] { return BindReport(sink); }); });
}

HRESULT CProgramDevice::BindReport(IUnknown* sink)
{
    {
        winsupport::ComPtr<IUnknown> held(sink);
        // Made once and kept through Unwire, so that a later SetProgrammer can give the same
        // report to its new port.
        if (!report_) {
            report_ = std::make_unique<ReportProxy>();
        }
        if (port_) {
            port_->SetReport(sink);
        }
        if (ProgrammerProxy* programmer = Programmer()) {
            programmer->SetReport(sink);
        }
        if (algorithm_) {
            algorithm_->SetReport(sink);
        }
        // The sink is kept here even when nothing is wired yet, and this result is the one
        // answered.
        return report_->SetReport(sink);
    }
}

HRESULT CProgramDevice::GetDeviceops(IUnknown** deviceops)
{
    if (!deviceops) {
        return E_POINTER;
    }
    return Contained([&] {
        winsupport::ComPtr<IUnknown> wired;
        {
            const std::lock_guard hold(wiredMutex_);
            // The flag and the pointer are read under one lock so that they belong together: no
            // algorithm gives PROG_E_NOALGORITHM, an algorithm with a null pointer E_FAIL.
            if (!wired_.algorithm) {
                return PROG_E_NOALGORITHM;
            }
            wired = wired_.deviceops;
        }
        return HandOutObject(wired.Get(), deviceops); // E_FAIL: no Deviceops was made
    });
}

HRESULT CProgramDevice::DoRelease()
{
    return S_OK;
}

HRESULT CProgramDevice::GetProgrammer(IUnknown** programmer)
{
    // Reads the published reference, not Programmer(), whose proxy changes owner during Attach.
    // With no operation lock taken, the Deviceops wiring can ask for the programmer while
    // SetProgrammer is still running.
    return Contained(
        [&] { return HandOutObject(WiredObject(&Wired::programmer).Get(), programmer); });
}
