// Proxy of IIceHighWay.
#include "IceHighWayProxy.h"

#include <cstring>

#include <winsupport/Bstr.h>
#include <winsupport/ErrorPropagation.h>
#include <winsupport/Variant.h>
#include <winsupport/VariantArrays.h>

#include "IceCommandRecord.h"
#include "ZelmException.h"
#include "ZelmExceptionPassing.h"

using winsupport::Bstr;
using winsupport::Variant;

namespace {

// A call's failure, as the pod link's own exception naming the call; the
// text is made only then.
void ThrowIfCallFailed(HRESULT hr, const char* call)
{
    // FAILED tests only the failure bit, so a success code other than S_OK, such as S_FALSE,
    // passes without a throw.
    if (FAILED(hr)) {
        throw CZelmException(hr, std::string(call) + " failed");
    }
}

// A VARIANT holding a new one-dimensional array of the elements.
template <typename T> void StoreArray(Variant& v, VARTYPE type, const std::vector<T>& items)
{
    // `type` has to describe T's own width, because nothing here checks the pair: the callers
    // match VT_UI1 with unsigned char and VT_UI2 with std::uint16_t.
    winsupport::ThrowIfFailed<CZelmException>(winsupport::StoreArray(v.Get(), type, items),
                                              "out of memory for a pod link array");
}

// The bytes a range read answered; anything but a byte array is an error.
void TakeBytes(HRESULT hr, const Variant& answer, const char* call,
               std::vector<unsigned char>& data)
{
    // The call's own failure comes first, so the exception carries its code. Testing the answer
    // first would report every failed call as a missing byte array with E_FAIL.
    ThrowIfCallFailed(hr, call);
    if (!winsupport::ReadByteElements(*answer.Get(), data)) {
        throw CZelmException(E_FAIL, std::string(call) + " answered no byte array");
    }
}

} // namespace

IceHighWayProxy::IceHighWayProxy() : ComProxy(CLSID_IceHighWay) {}

IceHighWayProxy::IceHighWayProxy(IUnknown* unknown) : ComProxy(unknown) {}

IceHighWayProxy::~IceHighWayProxy() = default;

HRESULT IceHighWayProxy::GetIcePorts(std::vector<std::string>& ports)
{
    // The pattern of the methods below: without an interface nothing is called, and E_FAIL (or
    // false) is answered rather than thrown.
    if (!Interface()) {
        return E_FAIL;
    }
    Variant answer;
    // ThrowIfPodLinkException sits directly around the call, so a failure that carries the link's
    // exception leaves as a CZelmException. Other failure codes come back as an HRESULT and are
    // returned here.
    RETURN_IF_FAILED(ThrowIfPodLinkException(Interface()->GetIcePorts(answer.Get())));
    std::vector<std::string> names;
    // The names are collected in a local vector first, so `ports` grows only after the whole
    // answer was read. An answer that is no string array still gives S_OK and appends nothing.
    if (winsupport::ReadStringElements(*answer.Get(), names)) {
        ports.insert(ports.end(), names.begin(), names.end());
    }
    return S_OK;
}

bool IceHighWayProxy::IsLinkOpen()
{
    // The answer lies in the HRESULT itself: a failure code means closed, as does a missing
    // interface. A link exception is still thrown, so callers cannot take this for a query without
    // exceptions.
    return Interface() && SUCCEEDED(ThrowIfPodLinkException(Interface()->IsLinkOpen()));
}

bool IceHighWayProxy::ProgramFPGA(const unsigned char* bitstream, long length)
{
    if (!Interface()) {
        return false;
    }
    Variant data;
    // A null bitstream or a length of zero or less becomes an empty array, and the call is still
    // made; the link decides what that means. The test also keeps the pointer arithmetic away from
    // null and negative lengths.
    StoreArray(data, VT_UI1,
               bitstream && length > 0 ? Bytes(bitstream, bitstream + length) : Bytes());
    return SUCCEEDED(ThrowIfPodLinkException(Interface()->ProgramFPGA(data.Get())));
}

bool IceHighWayProxy::IsFPGAProgrammed()
{
    // Starts at 0 so that a call which succeeds without writing the flag reads as not programmed.
    long programmed = 0;
    return Interface() &&
           SUCCEEDED(ThrowIfPodLinkException(Interface()->IsFPGAProgrammed(&programmed))) &&
           programmed != 0;
}

HRESULT IceHighWayProxy::SetFPGAProgrammed(unsigned char programmed)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->SetFPGAProgrammed(programmed))
                       : E_FAIL;
}

HRESULT IceHighWayProxy::Write(unsigned char space, unsigned short address, unsigned char data)
{
    if (!Interface()) {
        return E_FAIL;
    }
    // The interface takes signed types, so the casts only change the type and keep the bits: data
    // 0xFF travels as char -1 and address 0x8000 as short -32768.
    ThrowIfCallFailed(ThrowIfPodLinkException(Interface()->Write(static_cast<char>(space),
                                                                 static_cast<short>(address),
                                                                 static_cast<char>(data))),
                      "IIceHighWay::Write");
    return S_OK;
}

HRESULT IceHighWayProxy::Read(unsigned char space, unsigned short address, unsigned char& data)
{
    if (!Interface()) {
        return E_FAIL;
    }
    // The call writes into a local, so a failing call that had already stored something cannot
    // leak it to the caller. Without an interface `data` is not touched at all, so callers preset
    // it.
    unsigned char value = NothingRead;
    const HRESULT hr = ThrowIfPodLinkException(
        Interface()->Read(static_cast<char>(space), static_cast<short>(address), &value));
    data = SUCCEEDED(hr) ? value : NothingRead;
    // Success codes are folded into S_OK, while a failure code goes back unchanged; GetPower of
    // the programmer hardware relies on that to recognise PROG_E_BUSY.
    return SUCCEEDED(hr) ? S_OK : hr;
}

unsigned char IceHighWayProxy::Read(unsigned char space, unsigned short address)
{
    // Preset because the HRESULT is dropped here. The caller cannot tell a failed read from a cell
    // that really holds 0xFF; use the three-argument Read where that matters.
    unsigned char value = NothingRead;
    Read(space, address, value);
    return value;
}

HRESULT IceHighWayProxy::WriteRange(unsigned char space, unsigned short address, const Bytes& data)
{
    if (!Interface()) {
        return E_FAIL;
    }
    Variant block;
    StoreArray(block, VT_UI1, data);
    ThrowIfCallFailed(ThrowIfPodLinkException(
                          Interface()->WriteRange(space, static_cast<short>(address), block.Get())),
                      "IIceHighWay::WriteRange");
    return S_OK;
}

HRESULT IceHighWayProxy::ReadRangesize(unsigned char space, unsigned short address, Bytes& data)
{
    if (!Interface()) {
        return E_FAIL;
    }
    Variant answer;
    // The size of `data` on entry is the request, so the caller must size the vector before the
    // call; an empty one asks for zero bytes.
    const HRESULT hr = ThrowIfPodLinkException(
        Interface()->ReadRangesize(static_cast<char>(space), static_cast<short>(address),
                                   static_cast<short>(data.size()), answer.Get()));
    TakeBytes(hr, answer, "IIceHighWay::ReadRangesize", data);
    return S_OK;
}

HRESULT IceHighWayProxy::QueueWriteCmd(Bytes& sequence, unsigned char space, unsigned short address,
                                       unsigned char data)
{
    // Records pile up in the caller's buffer and reach the pod only through WriteCmdSequence.
    // Address 0x0102 with data 0x40 adds four bytes: the space, 0x01, 0x02, 0x40.
    QueueWriteRecord(sequence, space, address, data);
    return S_OK;
}

HRESULT IceHighWayProxy::WriteCmdSequence(const Bytes& sequence)
{
    if (!Interface()) {
        return E_FAIL;
    }
    Variant records;
    // The sequence is sent as it stands and is not emptied, so a caller that reuses the buffer
    // must clear it or the old records are sent again.
    StoreArray(records, VT_UI1, sequence);
    ThrowIfCallFailed(ThrowIfPodLinkException(Interface()->WriteCmdSequence(records.Get())),
                      "IIceHighWay::WriteCmdSequence");
    return S_OK;
}

HRESULT IceHighWayProxy::ReadIndirect(unsigned char space,
                                      const std::vector<std::uint16_t>& addresses, Bytes& values)
{
    if (!Interface()) {
        return E_FAIL;
    }
    Variant list;
    // The addresses go out as 16-bit elements, while the answer comes back as bytes in a VARIANT
    // of its own.
    StoreArray(list, VT_UI2, addresses);
    Variant answer;
    const HRESULT hr =
        ThrowIfPodLinkException(Interface()->ReadIndirect(space, list.Get(), answer.Get()));
    TakeBytes(hr, answer, "IIceHighWay::ReadIndirect", values);
    return S_OK;
}

bool IceHighWayProxy::TestInterruptFlag()
{
    return Interface() && SUCCEEDED(ThrowIfPodLinkException(Interface()->TestInterruptFlag()));
}

HRESULT IceHighWayProxy::ClearInterruptFlag()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->ClearInterruptFlag()) : E_FAIL;
}

HRESULT IceHighWayProxy::PollIceMessages()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->PollIceMessages()) : E_FAIL;
}

HRESULT IceHighWayProxy::SetIceInterface(const appframe::String& portName,
                                         const appframe::String& installFolder)
{
    if (!Interface()) {
        return E_FAIL;
    }
    // The Bstr temporaries live until the end of the full expression, which keeps both strings
    // valid for the whole call. Taking the pointers out in an earlier statement would leave them
    // dangling.
    return ThrowIfPodLinkException(
        Interface()->SetIceInterface(Bstr(portName).Get(), Bstr(installFolder).Get()));
}

HRESULT IceHighWayProxy::TransportIntegrity()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->TransportIntegrity()) : E_FAIL;
}

HRESULT IceHighWayProxy::IsIceAlive()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->IsIceAlive()) : E_FAIL;
}

HRESULT IceHighWayProxy::Disable_Cache()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->Disable_Cache()) : E_FAIL;
}

HRESULT IceHighWayProxy::Enable_Cache()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->Enable_Cache()) : E_FAIL;
}

HRESULT IceHighWayProxy::GetGuid(GUID& guid)
{
    if (!Interface()) {
        return E_FAIL;
    }
    Variant answer;
    const HRESULT hr = ThrowIfPodLinkException(Interface()->GetGuid(answer.Get()));
    Bytes bytes;
    // A short or differently typed answer still returns the call's success code, so a caller that
    // must notice it has to preset `guid` and compare.
    if (SUCCEEDED(hr) && winsupport::ReadByteElements(*answer.Get(), bytes) &&
        bytes.size() >= sizeof(GUID)) {
        std::memcpy(&guid, bytes.data(), sizeof(GUID));
    }
    return hr;
}

HRESULT IceHighWayProxy::IsEmulator()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->IsEmulator()) : E_FAIL;
}

HRESULT IceHighWayProxy::CloseIceInterface()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->CloseIceInterface()) : E_FAIL;
}

HRESULT IceHighWayProxy::CloseHighway()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->CloseHighway()) : E_FAIL;
}

HRESULT IceHighWayProxy::USBUnRegisterNotification(long handle)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->USBUnRegisterNotification(handle))
                       : E_FAIL;
}

HRESULT IceHighWayProxy::USBRegisterNotification(long window, unsigned long* handle)
{
    // Without an interface `*handle` is not written, so the caller must check the result before
    // using it.
    return Interface()
               ? ThrowIfPodLinkException(Interface()->USBRegisterNotification(window, handle))
               : E_FAIL;
}
