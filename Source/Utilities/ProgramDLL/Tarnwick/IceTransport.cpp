// Base behaviour shared by every transport.
#include "IceTransport.h"

// Refuses by default and leaves the sequence untouched.
HRESULT CIceTransport::RunCommand(ByteVector&)
{
    return E_FAIL;
}

// Succeeds without reading the block, so setting cache parameters is harmless here.
HRESULT CIceTransport::SetCacheParameters(const std::uint8_t*)
{
    return S_OK;
}

void CIceTransport::QueueWriteCmd(ByteVector& sequence, std::uint8_t space, std::uint16_t address,
                                  std::uint8_t data)
{
    QueueWriteRecord(sequence, space, address, data);
}

// The all-zero GUID matches what CIceHighWay::GetGuid returns without a link.
HRESULT CIceTransport::GetGuid(GUID& guid)
{
    guid = GUID{};
    return S_OK;
}

HRESULT CIceTransport::SetRamPage(std::uint8_t)
{
    return E_FAIL;
}

HRESULT CIceTransport::GetRamPage(std::uint8_t& page)
{
    // Not a valid page: target RAM has only pages 0 to 7.
    page = 0xFF;
    return E_FAIL;
}

HRESULT CIceTransport::SetTimeout(std::uint32_t)
{
    return E_FAIL;
}
