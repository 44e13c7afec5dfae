// The Programmer object: wiring to a port, and the hardware operations.
#include "Programmer.h"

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

CProgrammer::CProgrammer() = default;
CProgrammer::~CProgrammer() = default;

HRESULT CProgrammer::FinalConstruct()
{
    return AggregateFreeThreadedMarshaler();
}

void CProgrammer::FinalRelease() noexcept
{
    hardware_.reset();
    port_.reset();
    report_.reset();
    scriptingPage_.OnEndPage();
}

std::string CProgrammer::CodeText(HRESULT code) const
{
    if (code == E_FAIL && !hardware_) {
        return "the Programmer has no pod: SetPort with a port open on a pod first";
    }
    return ProgrammingErrorText(code);
}

template <typename Operation> HRESULT CProgrammer::OnHardware(Operation&& operation)
{
    return Catching(E_FAIL, [&]() -> HRESULT {
        if (!hardware_) {
            return E_FAIL;
        }
        return operation(*hardware_);
    });
}

HRESULT CProgrammer::KeepAcquireFailure(HRESULT hr)
{
    if (FAILED(hr) && hardware_) {
        lastError_ = hardware_->LastError();
    }
    return hr;
}

template <typename Operation> HRESULT CProgrammer::OnAcquire(Operation&& operation)
{
    return Contained([&]() -> HRESULT {
        if (!hardware_) {
            return E_FAIL;
        }
        try {
            return KeepAcquireFailure(operation(*hardware_));
        } catch (...) {
            // Still E_FAIL; the last error says what the pod link reported.
            lastError_ = StepFailureText(nullptr, kCantAcquireDevice, CurrentException());
            return E_FAIL;
        }
    });
}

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
    return AnswerText(versionstring, version_);
}

HRESULT CProgrammer::UpdateProgrammer(BSTR arguments)
{
    // The hardware's answer: no programmer of this system can be updated.
    return PassThrough<CZelmException>([&] {
        if (!hardware_) {
            return E_FAIL;
        }
        return hardware_->UpdateProgrammer(Bstr::ToText(arguments));
    });
}

HRESULT CProgrammer::SetAcquireMode(BSTR mode)
{
    return Catching(E_FAIL, [&] {
        acquireMode_ = Bstr::ToText(mode);
        if (hardware_) {
            hardware_->SetAcquireMode(acquireMode_);
        }
        return S_OK;
    });
}

HRESULT CProgrammer::SetProgrammingTarget(BSTR target)
{
    return KeepText(programmingTarget_, target);
}

HRESULT CProgrammer::SetChipType(BSTR chiptype)
{
    return Catching(E_FAIL, [&] {
        chipType_ = Bstr::ToText(chiptype);
        if (hardware_) {
            hardware_->SetChipType(chipType_);
        }
        return S_OK;
    });
}

HRESULT CProgrammer::SetPowerVoltage(BSTR voltage)
{
    return KeepText(powerVoltage_, voltage);
}

HRESULT CProgrammer::SetClearLed(LONG, LONG)
{
    return S_OK;
}

HRESULT CProgrammer::SetPort(IUnknown* port)
{
    return PassThrough<CZelmException>([&] {
        hardware_.reset();
        port_.reset();
        port_ = std::make_unique<ProgrammerPortProxy>(port);
        // Held for the call: binding another object may let its reference go.
        winsupport::ComPtr<IUnknown> sink(report_ ? report_->GetSink() : nullptr);
        if (sink) {
            port_->SetReport(sink.Get());
        }
        SetBusy(1);

        IUnknown* transport = port_->GetTransport(); // borrowed from the port
        if (!transport) {
            SetBusy(0);
            return PROG_E_NOTRANSPORT;
        }
        winsupport::ComPtr<IIceHighWay> podLink;
        if (FAILED(winsupport::QueryTo(transport, podLink))) {
            SetBusy(0);
            return E_FAIL;
        }
        auto hardware = std::make_unique<IceProgrammerHardware>();
        hardware_ = std::move(hardware);
        const HRESULT attached = hardware_->Attach(this);
        if (sink) {
            hardware_->SetReport(sink.Get());
        }
        podLink.Reset();
        SetBusy(0);
        return attached;
    });
}

HRESULT CProgrammer::GetLastError(BSTR* errorstring)
{
    return AnswerText(errorstring, lastError_);
}

HRESULT CProgrammer::GetPort(IUnknown** port)
{
    return Contained([&] { return HandOutObject(port_ ? port_->Interface() : nullptr, port); });
}

HRESULT CProgrammer::ReleaseChip()
{
    return OnHardware([](ProgrammerHardware& hardware) { return hardware.ReleaseChip(); });
}

HRESULT CProgrammer::PowerOn()
{
    return OnAcquire([](ProgrammerHardware& hardware) { return hardware.PowerOn(); });
}

HRESULT CProgrammer::PowerOff()
{
    return OnHardware([](ProgrammerHardware& hardware) { return hardware.PowerOff(); });
}

HRESULT CProgrammer::SetLastError(BSTR errorstring)
{
    return KeepText(lastError_, errorstring);
}

HRESULT CProgrammer::Close()
{
    return S_OK;
}

HRESULT CProgrammer::GetAcquireMode(BSTR* m)
{
    return AnswerText(m, acquireMode_);
}

HRESULT CProgrammer::GetChipType(BSTR* ctype)
{
    if (!ctype) {
        return E_POINTER;
    }
    return Contained([&] {
        if (!hardware_) {
            return E_FAIL;
        }
        return PutText(ctype, hardware_->ChipType());
    });
}

HRESULT CProgrammer::SetPassIndicator()
{
    return OnHardware([](ProgrammerHardware& hardware) { return hardware.SetPassIndicator(); });
}

HRESULT CProgrammer::SetFailIndicator()
{
    return OnHardware([](ProgrammerHardware& hardware) { return hardware.SetFailIndicator(); });
}

HRESULT CProgrammer::ClearPassFailIndicator()
{
    return OnHardware(
        [](ProgrammerHardware& hardware) { return hardware.ClearPassFailIndicator(); });
}

HRESULT CProgrammer::GetProgramButtonState(LONG* state)
{
    if (!state) {
        return E_POINTER;
    }
    *state = 0;
    return OnHardware([&](ProgrammerHardware& hardware) {
        long pressed = 0;
        const HRESULT hr = hardware.GetProgramButtonState(pressed);
        *state = pressed;
        return hr;
    });
}

HRESULT CProgrammer::ClearProgrammerButtonState()
{
    return OnHardware(
        [](ProgrammerHardware& hardware) { return hardware.ClearProgrammerButtonState(); });
}

HRESULT CProgrammer::GetPower(LONG* power)
{
    if (!power) {
        return E_POINTER;
    }
    return OnHardware([&](ProgrammerHardware& hardware) {
        long value = 0;
        const HRESULT hr = hardware.GetPower(value);
        *power = value;
        return hr;
    });
}

HRESULT CProgrammer::SetReport(IUnknown* sink)
{
    return Contained([&] {
        if (!report_) {
            report_ = std::make_unique<ReportProxy>();
        }
        return report_->SetReport(sink);
    });
}

HRESULT CProgrammer::GetProgrammerCapabilities(VARIANT* capabilities)
{
    if (!capabilities) {
        return E_POINTER;
    }
    return Contained([&] {
        if (!hardware_) {
            return E_FAIL;
        }
        CapabilityWords words{};
        HRESULT hr = E_FAIL;
        try {
            hr = hardware_->GetProgrammerCapabilities(words);
        } catch (...) {
            hr = E_FAIL;
        }
        std::vector<unsigned char> bytes;
        for (const std::uint32_t word : words) {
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
    return OnAcquire([](ProgrammerHardware& hardware) { return hardware.AcquireChip(); });
}

HRESULT CProgrammer::AcquireChipWithDelay(LONG delay)
{
    return OnAcquire([&](ProgrammerHardware& hardware) { return hardware.AcquireAttempt(delay); });
}
