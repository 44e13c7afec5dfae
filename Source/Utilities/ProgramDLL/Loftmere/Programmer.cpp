// The Programmer object: wiring to a port, and the hardware operations.
#include "Programmer.h"

#include <mutex>

#include <comserver/MethodGuards.h>
#include <winsupport/Bstr.h>
#include <winsupport/ComPtr.h>
#include <winsupport/VariantArrays.h>

#include "IceProgrammerHardware.h"
#include "MethodParameters.h"
#include "ProgrammerPortProxy.h"
#include "ProgrammingErrors.h"
#include "ReportProxy.h"
#include "StepFailure.h"
#include "Tarnwick.h"
#include "ZelmException.h"

using comserver::Contained;
using comserver::PassThrough;
using methodparameters::AnswerText;
using methodparameters::HandOutObject;
using methodparameters::KeepText;
using methodparameters::PutBytes;
using methodparameters::PutText;
using winsupport::Bstr;

// The constructor and destructor are defined here because the header only forward-declares the
// classes its smart pointers own; deleting them needs the full types included above.
CProgrammer::CProgrammer() = default;
CProgrammer::~CProgrammer() = default;

// The free-threaded marshaler lets threads of different apartments in the process call this object
// directly. Its methods can therefore overlap, which is why fields are guarded by the operation
// locks and stateMutex_.
HRESULT CProgrammer::FinalConstruct()
{
    return AggregateFreeThreadedMarshaler();
}

void CProgrammer::FinalRelease() noexcept
{
    // The hardware goes before the port: it was attached to this Programmer without a reference of
    // its own and holds a proxy of its port.
    hardware_.reset();
    port_.reset();
    report_.reset();
    scriptingPage_.OnEndPage();
}

// Words a failure code for the client's error object. Two codes depend on the object's state at
// the time of asking: busy, which takes the operation and link locks into account, and E_FAIL
// while no hardware is attached. With hardware present, E_FAIL gets the general text.
std::string CProgrammer::CodeText(HRESULT code) const
{
    if (code == PROG_E_BUSY) {
        std::shared_ptr<OperationLock> link;
        {
            // Copied under the lock because SetPort may reset the field meanwhile; the copy keeps
            // the link's lock object alive while BusyText uses it.
            const std::lock_guard hold(stateMutex_);
            link = linkOperation_;
        }
        return BusyText(operation_, "Programmer", link);
    }
    if (code == E_FAIL && !Hardware()) {
        return "the Programmer has no pod: SetPort with a port open on a pod first";
    }
    return ProgrammingErrorText(code);
}

// Returns a shared copy, so the hardware outlives a SetPort that replaces it while the caller
// still works with it. Null before a SetPort has succeeded in attaching one.
std::shared_ptr<ProgrammerHardware> CProgrammer::Hardware() const
{
    const std::lock_guard hold(stateMutex_);
    return hardware_;
}

template <typename Operation>
HRESULT CProgrammer::OnHardware(const char* name, Operation&& operation)
{
    return Catching(E_FAIL, [&] {
        return Exclusive(operation_, linkOperation_, name, [&]() -> HRESULT {
            // Tested inside the operation and without stateMutex_: only SetPort replaces the
            // hardware, and it runs under the same operation_, so the pointer can't change before
            // the call ends.
            if (!hardware_) {
                return E_FAIL;
            }
            return operation(*hardware_);
        });
    });
}

template <typename Reading> HRESULT CProgrammer::ReadHardware(Reading&& reading)
{
    return Catching(E_FAIL, [&]() -> HRESULT {
        // No Exclusive here, so a reading does not wait for or refuse a running operation. The
        // local shared pointer is what keeps the hardware alive instead.
        const std::shared_ptr<ProgrammerHardware> hardware = Hardware();
        if (!hardware) {
            return E_FAIL;
        }
        return reading(*hardware);
    });
}

HRESULT CProgrammer::KeepTextOf(std::string& kept, BSTR text)
{
    return Contained([&] {
        // Converted before the lock is taken, so a failing conversion leaves the kept text
        // unchanged. After the swap `given` holds the old text, which is freed once the lock is
        // released, since `hold` is destroyed first.
        std::string given = Bstr::ToText(text);
        const std::lock_guard hold(stateMutex_);
        kept.swap(given);
        return S_OK;
    });
}

// `kept` refers to a member that another thread may be replacing, so it is copied under the lock
// and the BSTR is made from the copy after the lock is released.
HRESULT CProgrammer::AnswerTextOf(BSTR* out, const std::string& kept)
{
    if (!out) {
        return E_POINTER;
    }
    return Contained([&] {
        std::string text;
        {
            const std::lock_guard hold(stateMutex_);
            text = kept;
        }
        return PutText(out, text);
    });
}

// Copies the hardware's last error only when hr is a failure; a success leaves an earlier error
// text standing. It returns hr unchanged, so it can wrap the acquire call directly.
HRESULT CProgrammer::KeepAcquireFailure(HRESULT hr)
{
    if (FAILED(hr) && hardware_) {
        lastError_ = hardware_->LastError();
    }
    return hr;
}

template <typename Operation>
HRESULT CProgrammer::OnAcquire(const char* name, Operation&& operation)
{
    return Contained([&] {
        return Exclusive(operation_, linkOperation_, name, [&]() -> HRESULT {
            if (!hardware_) {
                return E_FAIL;
            }
            // Caught inside the operation rather than by the outer guard, so that the reason is
            // stored before another operation of this object can begin and overwrite it.
            try {
                return KeepAcquireFailure(operation(*hardware_));
            } catch (...) {
                // Still E_FAIL; the last error says what the pod link reported.
                lastError_ = StepFailureText(nullptr, kCantAcquireDevice, CurrentException());
                return E_FAIL;
            }
        });
    });
}

// Does nothing until SetReport has created the report proxy, so callers need not test for it.
void CProgrammer::SetBusy(long busy)
{
    if (report_) {
        report_->SetBusy(busy);
    }
}

HRESULT CProgrammer::OnStartPage(IUnknown* piUnk)
{
    return Contained([&] { return scriptingPage_.OnStartPage(piUnk); });
}

HRESULT CProgrammer::OnEndPage()
{
    scriptingPage_.OnEndPage();
    return S_OK;
}

HRESULT CProgrammer::GetProgrammerVersion(BSTR* versionstring)
{
    // As version_ is never assigned, the answer is an empty text.
    return AnswerTextOf(versionstring, version_);
}

HRESULT CProgrammer::UpdateProgrammer(BSTR arguments)
{
    // The hardware's answer: no programmer of this system can be updated.
    return PassThrough<CZelmException>([&] {
        return Exclusive(operation_, linkOperation_, "UpdateProgrammer", [&] {
            if (!hardware_) {
                return E_FAIL;
            }
            return hardware_->UpdateProgrammer(Bstr::ToText(arguments));
        });
    });
}

HRESULT CProgrammer::SetAcquireMode(BSTR mode)
{
    return Catching(E_FAIL, [&] {
        return Exclusive(operation_, linkOperation_, "SetAcquireMode", [&] {
            std::string given = Bstr::ToText(mode);
            {
                // The lock covers only the assignment and is released before the hardware call
                // below, which may talk to the pod; readers of the kept texts would otherwise wait
                // for that.
                const std::lock_guard hold(stateMutex_);
                acquireMode_ = given;
            }
            if (hardware_) {
                hardware_->SetAcquireMode(given); // the pod powers the target off
            }
            return S_OK;
        });
    });
}

HRESULT CProgrammer::SetProgrammingTarget(BSTR target)
{
    return KeepTextOf(programmingTarget_, target);
}

HRESULT CProgrammer::SetChipType(BSTR chiptype)
{
    return Catching(E_FAIL, [&] {
        // The chip type an acquire on the link reads: not changed inside
        // another thread's operation there.
        return Exclusive(operation_, linkOperation_, "SetChipType", [&] {
            std::string given = Bstr::ToText(chiptype);
            // The hardware only keeps the text, which GetChipType reads.
            const std::lock_guard hold(stateMutex_);
            chipType_ = given;
            if (hardware_) {
                hardware_->SetChipType(given);
            }
            return S_OK;
        });
    });
}

HRESULT CProgrammer::SetPowerVoltage(BSTR voltage)
{
    return KeepTextOf(powerVoltage_, voltage);
}

// Both arguments are ignored and the call succeeds, with or without hardware.
HRESULT CProgrammer::SetClearLed(LONG, LONG)
{
    return S_OK;
}

HRESULT CProgrammer::SetPort(IUnknown* port)
{
    return PassThrough<CZelmException>([&] {
        return Exclusive(operation_, linkOperation_, "SetPort", [&] { return Rewire(port); });
    });
}

// Rebuilds everything that depends on the port: drop the old hardware, port and link lock, bind
// the new port, take the lock of its pod link, then attach new hardware. It must run inside the
// SetPort operation. A failure on the way leaves hardware_ null but port_ set, so GetPort still
// answers while hardware operations return E_FAIL.
HRESULT CProgrammer::Rewire(IUnknown* port)
{
    {
        // Declared outside the locked block so that their destructors, which may call out of the
        // object, run after stateMutex_ is released.
        std::shared_ptr<ProgrammerHardware> oldHardware;
        std::unique_ptr<ProgrammerPortProxy> oldPort;
        {
            const std::lock_guard hold(stateMutex_);
            oldHardware = std::move(hardware_);
            oldPort = std::move(port_);
            linkOperation_.reset(); // this operation holds it still
        }
        // Gone here, outside the lock (a reading may still hold the hardware).
    }
    {
        auto proxy = std::make_unique<ProgrammerPortProxy>(port);
        const std::lock_guard hold(stateMutex_);
        port_ = std::move(proxy);
    }
    // Held for the call: binding another object may let its reference go.
    winsupport::ComPtr<IUnknown> sink(report_ ? report_->GetSink() : nullptr);
    if (sink) {
        port_->SetReport(sink.Get());
    }
    // Nothing clears the busy state by scope: each return below first calls SetBusy(0), and a new
    // early return must do the same.
    SetBusy(1);

    IUnknown* transport = port_->GetTransport(); // borrowed from the port
    if (!transport) {
        SetBusy(0);
        return PROG_E_NOTRANSPORT;
    }
    std::shared_ptr<OperationLock> link;
    const HRESULT told = LinkOperationLock(transport, link);
    {
        // Published before the hardware: GetPower fetches the hardware first and the link lock
        // second, so a reading that finds the new hardware also finds the lock of its link.
        const std::lock_guard hold(stateMutex_);
        linkOperation_ = std::move(link);
    }
    if (FAILED(told)) {
        lastError_ = LinkNotToldText;
        SetBusy(0);
        return told;
    }
    // Only the success of this query matters, as a test that the transport is a pod link. The
    // pointer is not passed on; the hardware is given just this Programmer.
    winsupport::ComPtr<IIceHighWay> podLink;
    if (FAILED(winsupport::QueryTo(transport, podLink))) {
        SetBusy(0);
        return E_FAIL;
    }
    // Readings reach the hardware once it is attached.
    auto hardware = std::make_shared<IceProgrammerHardware>();
    // Needs port_ in place and stateMutex_ free, because the hardware binds to this Programmer's
    // port here. It comes before SetReport, whose base version passes the sink on only to proxies
    // that exist by then.
    const HRESULT attached = hardware->Attach(this);
    if (sink) {
        hardware->SetReport(sink.Get());
    }
    {
        const std::lock_guard hold(stateMutex_);
        // Readings can use the hardware from here on. It is installed whatever Attach answered;
        // that answer becomes the result of SetPort.
        hardware_ = std::move(hardware);
    }
    podLink.Reset();
    SetBusy(0);
    return attached;
}

HRESULT CProgrammer::GetLastError(BSTR* errorstring)
{
    return AnswerText(errorstring, lastError_);
}

HRESULT CProgrammer::GetPort(IUnknown** port)
{
    return Contained([&] {
        winsupport::ComPtr<IUnknown> held;
        {
            const std::lock_guard hold(stateMutex_);
            // The reference is taken under the lock, so a SetPort that drops the port proxy
            // meanwhile can't release the object before it is handed out.
            held = winsupport::ComPtr<IUnknown>(port_ ? port_->Interface() : nullptr);
        }
        return HandOutObject(held.Get(), port);
    });
}

HRESULT CProgrammer::ReleaseChip()
{
    return OnHardware("ReleaseChip",
                      [](ProgrammerHardware& hardware) { return hardware.ReleaseChip(); });
}

HRESULT CProgrammer::PowerOn()
{
    // Goes through OnAcquire, not OnHardware as PowerOff does, so that a failure leaves its reason
    // in the last error.
    return OnAcquire("PowerOn", [](ProgrammerHardware& hardware) { return hardware.PowerOn(); });
}

HRESULT CProgrammer::PowerOff()
{
    return OnHardware("PowerOff", [](ProgrammerHardware& hardware) { return hardware.PowerOff(); });
}

HRESULT CProgrammer::SetLastError(BSTR errorstring)
{
    return KeepText(lastError_, errorstring);
}

// Releases nothing: hardware and port stay until the next SetPort or the final release.
HRESULT CProgrammer::Close()
{
    return S_OK;
}

HRESULT CProgrammer::GetAcquireMode(BSTR* m)
{
    return AnswerTextOf(m, acquireMode_);
}

HRESULT CProgrammer::GetChipType(BSTR* ctype)
{
    if (!ctype) {
        return E_POINTER;
    }
    return Contained([&] {
        std::string chipType;
        {
            const std::lock_guard hold(stateMutex_);
            if (!hardware_) {
                return E_FAIL;
            }
            // ChipType returns a reference to the hardware's string, so it is copied while the
            // lock keeps SetChipType out. The base class starts that string as "FENWICK".
            chipType = hardware_->ChipType();
        }
        return PutText(ctype, chipType);
    });
}

HRESULT CProgrammer::SetPassIndicator()
{
    return OnHardware("SetPassIndicator",
                      [](ProgrammerHardware& hardware) { return hardware.SetPassIndicator(); });
}

HRESULT CProgrammer::SetFailIndicator()
{
    return OnHardware("SetFailIndicator",
                      [](ProgrammerHardware& hardware) { return hardware.SetFailIndicator(); });
}

HRESULT CProgrammer::ClearPassFailIndicator()
{
    return OnHardware("ClearPassFailIndicator", [](ProgrammerHardware& hardware) {
        return hardware.ClearPassFailIndicator();
    });
}

HRESULT CProgrammer::GetProgramButtonState(LONG* state)
{
    if (!state) {
        return E_POINTER;
    }
    *state = 0;
    return ReadHardware([&](ProgrammerHardware& hardware) {
        // Must start at 0: the base hardware succeeds without writing to its argument, and this
        // value is then what the client receives.
        long pressed = 0;
        const HRESULT hr = hardware.GetProgramButtonState(pressed);
        *state = pressed;
        return hr;
    });
}

HRESULT CProgrammer::ClearProgrammerButtonState()
{
    return OnHardware("ClearProgrammerButtonState", [](ProgrammerHardware& hardware) {
        return hardware.ClearProgrammerButtonState();
    });
}

HRESULT CProgrammer::GetPower(LONG* power)
{
    if (!power) {
        return E_POINTER;
    }
    // A reading of one register, answered also while an operation runs: then
    // from what the hardware knows, since the pod link serves the operation
    // alone (a read meanwhile would slow it, and the link refuses it).
    return ReadHardware([&](ProgrammerHardware& hardware) {
        std::shared_ptr<OperationLock> link;
        {
            const std::lock_guard hold(stateMutex_);
            link = linkOperation_;
        }
        long value = 0;
        // Without a link lock, or when the link is free or held by the calling thread, the
        // hardware is asked directly. While another thread is in AcquireChip, say, KnownPower
        // answers instead. The value is handed out even when hr is a failure.
        const HRESULT hr = link && link->HeldElsewhere() ? hardware.KnownPower(value)
                                                         : hardware.GetPower(value);
        *power = value;
        return hr;
    });
}

HRESULT CProgrammer::SetReport(IUnknown* sink)
{
    return Contained([&] {
        // Takes only the object's own lock, as no pod traffic is involved. The sink is not passed
        // to an existing port or hardware; Rewire does that, so it reaches them at the next
        // SetPort.
        return Exclusive(operation_, "SetReport", [&] {
            if (!report_) {
                report_ = std::make_unique<ReportProxy>();
            }
            return report_->SetReport(sink);
        });
    });
}

HRESULT CProgrammer::GetProgrammerCapabilities(VARIANT* capabilities)
{
    if (!capabilities) {
        return E_POINTER;
    }
    return Contained([&] {
        const std::shared_ptr<ProgrammerHardware> hardware = Hardware();
        if (!hardware) {
            return E_FAIL;
        }
        // Zeroed first because the base hardware fills in only words 0 and 3.
        CapabilityWords words{};
        HRESULT hr = E_FAIL;
        // A throw is turned into E_FAIL here so that the block is still passed to PutBytes along
        // with the failure code.
        try {
            hr = hardware->GetProgrammerCapabilities(words);
        } catch (...) {
            hr = E_FAIL;
        }
        std::vector<unsigned char> bytes;
        for (const std::uint32_t word : words) {
            // Lowest byte first, four bytes a word and 16 in all: a word 0x00000005 (acquire modes
            // Reset and Power Detect) becomes 05 00 00 00.
            for (int shift = 0; shift < 32; shift += 8) {
                bytes.push_back(static_cast<unsigned char>(word >> shift));
            }
        }
        return PutBytes(capabilities, bytes, hr);
    });
}

HRESULT CProgrammer::DoRelease()
{
    return S_OK;
}

HRESULT CProgrammer::AcquireChip()
{
    return OnAcquire("AcquireChip",
                     [](ProgrammerHardware& hardware) { return hardware.AcquireChip(); });
}

HRESULT CProgrammer::AcquireChipWithDelay(LONG delay)
{
    // Makes a single attempt with the client's number as the delay index, where AcquireChip leaves
    // the attempts to the hardware.
    return OnAcquire("AcquireChipWithDelay",
                     [&](ProgrammerHardware& hardware) { return hardware.AcquireAttempt(delay); });
}
