// The programmer hardware base: unsupported operations, the acquire retry
// loop, and the wiring to the owning Programmer and its port.
#include "ProgrammerHardware.h"

#include <winsupport/ComPtr.h>

#include "ProgrammerPortProxy.h"
#include "ProgrammerProxy.h"
#include "ProgrammingErrors.h"
#include "ReportProxy.h"

ProgrammerHardware::ProgrammerHardware() = default;

ProgrammerHardware::~ProgrammerHardware()
{
    // The port proxy was bound through the owner proxy, so it goes first. Left to the member
    // order, owner_ would be destroyed before port_.
    port_.reset();
    owner_.reset();
    report_.reset();
}

HRESULT ProgrammerHardware::PowerOff()
{
    return PROG_E_NOTSUPPORTED;
}

HRESULT ProgrammerHardware::PowerOn()
{
    return PROG_E_NOTSUPPORTED;
}

HRESULT ProgrammerHardware::GetPower(long& power)
{
    power = 0;
    return PROG_E_NOTSUPPORTED;
}

HRESULT ProgrammerHardware::KnownPower(long& power)
{
    // The qualified name bypasses a derived class's GetPower, which may ask the pod; a plain
    // virtual call would break the promise not to use the link.
    return ProgrammerHardware::GetPower(power);
}

HRESULT ProgrammerHardware::ReleaseChip()
{
    return PROG_E_NOTSUPPORTED;
}

// The indexes run from 0 to 19 and a success ends the loop early. With the base AcquireAttempt all
// 20 fail and the answer is PROG_E_NOTSUPPORTED. An exception from an attempt ends the loop at
// once.
HRESULT ProgrammerHardware::AcquireChip()
{
    HRESULT hr = E_FAIL;
    for (long attempt = 0; attempt < AcquireAttempts; ++attempt) {
        hr = AcquireAttempt(attempt);
        if (SUCCEEDED(hr)) {
            break;
        }
    }
    return hr;
}

HRESULT ProgrammerHardware::AcquireAttempt(long)
{
    return PROG_E_NOTSUPPORTED;
}

HRESULT ProgrammerHardware::SetLastError(const std::string& text)
{
    lastError_ = text;
    return S_OK;
}

HRESULT ProgrammerHardware::SetAcquireMode(const std::string& mode)
{
    acquireMode_ = mode;
    return S_OK;
}

HRESULT ProgrammerHardware::GetAcquireMode(std::string& mode)
{
    mode = acquireMode_;
    return S_OK;
}

HRESULT ProgrammerHardware::Attach(IProgrammer* owner)
{
    // On a repeated call the old port proxy goes before the owner proxy it was bound through.
    // report_ may still be null below, when no sink has been set.
    port_.reset();
    owner_.reset();
    owner_ = std::make_unique<ProgrammerProxy>(owner);
    port_ = BindProgrammerPort(*owner_, report_.get());
    return S_OK;
}

HRESULT ProgrammerHardware::SetPassIndicator()
{
    return S_OK;
}

HRESULT ProgrammerHardware::SetFailIndicator()
{
    return S_OK;
}

HRESULT ProgrammerHardware::ClearPassFailIndicator()
{
    return S_OK;
}

HRESULT ProgrammerHardware::GetProgramButtonState(long&)
{
    return S_OK;
}

HRESULT ProgrammerHardware::ClearProgrammerButtonState()
{
    return S_OK;
}

HRESULT ProgrammerHardware::SetReport(IUnknown* sink)
{
    // Keeps the sink alive over all the calls below, since rebinding a proxy may release the
    // reference that held it.
    winsupport::ComPtr<IUnknown> held(sink);
    if (!report_) {
        report_ = std::make_unique<ReportProxy>();
    }
    // Before Attach neither proxy exists, and only report_ keeps the sink. The result is that of
    // report_ alone.
    if (port_) {
        port_->SetReport(sink);
    }
    if (owner_) {
        owner_->SetReport(sink);
    }
    return report_->SetReport(sink);
}

HRESULT ProgrammerHardware::GetProgrammerCapabilities(CapabilityWords& words)
{
    // Words 1 and 2 are left as the caller set them, so the caller must clear the block first.
    words[0] = 0;
    words[3] = 0;
    return E_FAIL;
}

HRESULT ProgrammerHardware::UpdateProgrammer(const std::string&)
{
    return E_FAIL; // no programmer of this system takes a firmware update
}

HRESULT ProgrammerHardware::SetChipType(const std::string& chipType)
{
    chipType_ = chipType;
    return S_OK;
}
