// The NIL link: every transfer succeeds without reaching anything.
#include "NilTransport.h"

#include <algorithm>

namespace {
// Stands in for a pod with fixed answers: write operations do nothing, and all forms of read yield
// this one byte. The only state is the FPGA flag, which changes through its setter alone because a
// load is refused. Nothing here throws on purpose, so callers see no transfer failures.
constexpr std::uint8_t kNoPodByte = 0xFF;
}

bool CNilTransport::IsLinkOpen()
{
    return false;
}

HRESULT CNilTransport::ProgramFPGA(const std::uint8_t*, std::uint32_t)
{
    return E_FAIL;
}

bool CNilTransport::IsFPGAProgrammed()
{
    return fpgaProgrammed_;
}

void CNilTransport::SetFPGAProgrammed(bool programmed)
{
    fpgaProgrammed_ = programmed;
}

bool CNilTransport::WriteFlashImage(const ByteVector&)
{
    return false;
}

bool CNilTransport::WriteFlashProtection(const ByteVector&)
{
    return false;
}

void CNilTransport::Write(std::uint8_t, std::uint16_t, std::uint8_t) {}

std::uint8_t CNilTransport::Read(std::uint8_t, std::uint16_t)
{
    return kNoPodByte;
}

std::uint8_t CNilTransport::ReadModifyWrite(std::uint8_t, std::uint16_t, std::uint8_t, std::uint8_t)
{
    // Neither mask nor value matters, since there is no old byte to merge with.
    return kNoPodByte;
}

void CNilTransport::WriteRange(std::uint8_t, std::uint16_t, const ByteVector&) {}

void CNilTransport::ReadRange(std::uint8_t, std::uint16_t, ByteVector& data)
{
    // Keeps the caller's size, whereas ReadIndirect resizes to the address list.
    std::fill(data.begin(), data.end(), kNoPodByte);
}

void CNilTransport::WriteCmdSequence(const ByteVector&) {}

void CNilTransport::ReadIndirect(std::uint8_t, const AddressVector& addresses, ByteVector& data)
{
    data.assign(addresses.size(), kNoPodByte);
}

bool CNilTransport::TestInterruptFlag()
{
    return false;
}

void CNilTransport::ClearInterruptFlag() {}

void CNilTransport::PollIceMessages() {}

HRESULT CNilTransport::SpareOperation(std::uint32_t)
{
    return E_FAIL;
}

HRESULT CNilTransport::TransportIntegrity()
{
    // Succeeds although IsIceAlive fails: the link counts as sound, but no pod answers on it.
    return S_OK;
}

HRESULT CNilTransport::IsIceAlive()
{
    return E_FAIL;
}

HRESULT CNilTransport::Disable_Cache()
{
    return S_OK;
}

HRESULT CNilTransport::Enable_Cache()
{
    return S_OK;
}
