// Proxy of IDeviceops.
#include "DeviceopsProxy.h"

#include <algorithm>
#include <cstring>

#include <winsupport/VariantArrays.h>

#include "ZelmExceptionPassing.h"

using winsupport::ByteArrayVariant;

namespace {

// Calls `call` with an output block and converts the answer into `data`,
// whatever the call returned.
template <typename Call> HRESULT ReadInto(DeviceopsProxy::Bytes& data, Call&& call)
{
    // The answer goes into a fresh output variant, not into the caller's vector. If the call
    // raises a pod link exception, the conversion is skipped and `data` keeps its old contents; an
    // ordinary failure code still goes through ToVector.
    ByteArrayVariant answer = ByteArrayVariant::ForOutput();
    const HRESULT hr = call(answer.Get());
    answer.ToVector(data);
    return hr;
}

} // namespace

// Starts from the class id, while the next constructor wraps an object that already exists. In
// either case Interface() may be null, which is why the methods test it before each call.
DeviceopsProxy::DeviceopsProxy() : ComProxy(CLSID_Deviceops) {}

DeviceopsProxy::DeviceopsProxy(IUnknown* unknown) : ComProxy(unknown) {}

DeviceopsProxy::~DeviceopsProxy() = default;

HRESULT DeviceopsProxy::SetReport(IUnknown* sink)
{
    // The pattern of the plain forwards: E_FAIL without an interface, otherwise the object's code.
    // Pod link exceptions, which the object answered as a code and text, are raised again here, so
    // callers must expect both a failed HRESULT and a throw.
    return Interface() ? ThrowIfPodLinkException(Interface()->SetReport(sink)) : E_FAIL;
}

HRESULT DeviceopsProxy::SetDevice(unsigned char family, unsigned char id)
{
    // The unsigned bytes widen to LONG without a sign: 0xF0 arrives as 240, not as -16.
    return Interface() ? ThrowIfPodLinkException(Interface()->SetDevice(family, id)) : E_FAIL;
}

HRESULT DeviceopsProxy::SetParameters(unsigned char a, unsigned char b, unsigned char c)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->SetParameters(a, b, c)) : E_FAIL;
}

HRESULT DeviceopsProxy::Stop()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->Stop()) : E_FAIL;
}

HRESULT DeviceopsProxy::Run()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->Run()) : E_FAIL;
}

HRESULT DeviceopsProxy::ReadIO(long address, long size, Bytes& data)
{
    if (!Interface()) {
        return E_FAIL;
    }
    // On a failed read CDeviceops::ReadIO stores no array, so the conversion then works on an
    // output variant that was not filled. Check the HRESULT before using `data`.
    return ReadInto(data, [&](VARIANT* v) {
        return ThrowIfPodLinkException(Interface()->ReadIO(address, size, v));
    });
}

HRESULT DeviceopsProxy::WriteIO(long address, long size, const Bytes& data)
{
    if (!Interface()) {
        return E_FAIL;
    }
    // A named local, so that the array behind the VARIANT lives until the call has returned.
    ByteArrayVariant block(data);
    return ThrowIfPodLinkException(Interface()->WriteIO(address, size, block.Get()));
}

HRESULT DeviceopsProxy::WriteRam(long address, long size, const Bytes& data)
{
    if (!Interface()) {
        return E_FAIL;
    }
    ByteArrayVariant block(data);
    return ThrowIfPodLinkException(Interface()->WriteRam(address, size, block.Get()));
}

HRESULT DeviceopsProxy::ReadRam(long address, long size, Bytes& data)
{
    if (!Interface()) {
        return E_FAIL;
    }
    return ReadInto(data, [&](VARIANT* v) {
        return ThrowIfPodLinkException(Interface()->ReadRam(address, size, v));
    });
}

HRESULT DeviceopsProxy::SetProgrammer(IUnknown* programmer)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->SetProgrammer(programmer)) : E_FAIL;
}

HRESULT DeviceopsProxy::WriteGeneral(const Bytes& block, long blockId, long* result)
{
    if (!Interface()) {
        return E_FAIL;
    }
    ByteArrayVariant data(block);
    return ThrowIfPodLinkException(Interface()->WriteGeneral(data.Get(), blockId, result));
}

HRESULT DeviceopsProxy::ReadGeneral(Bytes& block, long blockId, long* result)
{
    if (!Interface()) {
        return E_FAIL;
    }
    return ReadInto(block, [&](VARIANT* v) {
        return ThrowIfPodLinkException(Interface()->ReadGeneral(v, blockId, result));
    });
}

HRESULT DeviceopsProxy::EraseSupervisory(Bytes& block, long blockId, long* result)
{
    if (!Interface()) {
        return E_FAIL;
    }
    // The block is treated as output although CDeviceops::EraseSupervisory does not write it. The
    // bytes passed in are not sent, and `block` is converted from the unfilled answer afterwards.
    return ReadInto(block, [&](VARIANT* v) {
        return ThrowIfPodLinkException(Interface()->EraseSupervisory(v, blockId, result));
    });
}

HRESULT DeviceopsProxy::WriteSupervisory(const Bytes& block, long blockId, long* result)
{
    if (!Interface()) {
        return E_FAIL;
    }
    ByteArrayVariant data(block);
    return ThrowIfPodLinkException(Interface()->WriteSupervisory(data.Get(), blockId, result));
}

HRESULT DeviceopsProxy::ReadSupervisory(Bytes& block, long blockId, long* result)
{
    if (!Interface()) {
        return E_FAIL;
    }
    return ReadInto(block, [&](VARIANT* v) {
        return ThrowIfPodLinkException(Interface()->ReadSupervisory(v, blockId, result));
    });
}

HRESULT DeviceopsProxy::EraseAll(long* result)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->EraseAll(result)) : E_FAIL;
}

HRESULT DeviceopsProxy::ProtectBlocks(const unsigned char* bytes, long length, long* result)
{
    if (!Interface()) {
        return E_FAIL;
    }
    ByteArrayVariant data(bytes, length);
    return ThrowIfPodLinkException(Interface()->ProtectBlocks(data.Get(), result));
}

HRESULT DeviceopsProxy::ProtectBlocks(const Bytes& bytes, long* result)
{
    // The size comes from the vector itself. For an empty one, data() may be null and the length
    // is 0.
    return ProtectBlocks(bytes.data(), static_cast<long>(bytes.size()), result);
}

HRESULT DeviceopsProxy::Calibrate0(long* result)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->Calibrate0(result)) : E_FAIL;
}

HRESULT DeviceopsProxy::Checksum(long blockCount, long* result)
{
    // The value named blockCount here is the one CDeviceops::Checksum receives as blockid; it is
    // passed through unchanged.
    return Interface() ? ThrowIfPodLinkException(Interface()->Checksum(blockCount, result))
                       : E_FAIL;
}

HRESULT DeviceopsProxy::TableRead(long* xa, Bytes& table, long tableNumber, long* result)
{
    if (!Interface()) {
        return E_FAIL;
    }
    // `xa` goes straight to the object, which leaves it unwritten when the table number is
    // refused, so the caller should initialise it. After other engine failures the table is still
    // delivered with the failure code.
    return ReadInto(table, [&](VARIANT* v) {
        return ThrowIfPodLinkException(Interface()->TableRead(xa, v, tableNumber, result));
    });
}

HRESULT DeviceopsProxy::EraseBlock(long blockId, long* result)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->EraseBlock(blockId, result)) : E_FAIL;
}

HRESULT DeviceopsProxy::WriteBlock(const unsigned char* bytes, long length, long blockId,
                                   long* result)
{
    if (!Interface()) {
        return E_FAIL;
    }
    ByteArrayVariant data(bytes, length);
    return ThrowIfPodLinkException(Interface()->WriteBlock(data.Get(), blockId, result));
}

HRESULT DeviceopsProxy::WriteBlock(const Bytes& bytes, long blockId, long* result)
{
    return WriteBlock(bytes.data(), static_cast<long>(bytes.size()), blockId, result);
}

HRESULT DeviceopsProxy::ReadBlock(unsigned char* buffer, long length, long blockId, long* result)
{
    if (!Interface()) {
        return E_FAIL;
    }
    // A negative length becomes 0 and so cannot turn into a huge size_t. The vector's size is what
    // the other overload requests from the object.
    Bytes data(static_cast<size_t>(std::max(length, 0L)), 0);
    const HRESULT hr = ReadBlock(data, blockId, result);
    if (buffer) {
        // Measured again because the call refills `data` from the answer, which may be shorter or
        // longer than asked. With length 64 and 32 bytes answered, 32 are copied and the rest of
        // the buffer keeps its contents; with 100 answered, the copy stops at 64. It also runs
        // after a failure code.
        const size_t count = std::min(data.size(), static_cast<size_t>(std::max(length, 0L)));
        std::memcpy(buffer, data.data(), count);
    }
    return hr;
}

HRESULT DeviceopsProxy::ReadBlock(Bytes& data, long blockId, long* result)
{
    if (!Interface()) {
        return E_FAIL;
    }
    // The vector is both request and answer: its size on entry is the number of bytes to read. It
    // is taken before ReadInto, which replaces the contents. An empty vector asks for 0 bytes,
    // which CDeviceops::ReadBlock answers with E_FAIL.
    const long size = static_cast<long>(data.size());
    return ReadInto(data, [&](VARIANT* v) {
        return ThrowIfPodLinkException(Interface()->ReadBlock(v, blockId, size, result));
    });
}

HRESULT DeviceopsProxy::SWBoot(long* result)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->SWBoot(result)) : E_FAIL;
}

// Calls whichever geometry getter is passed in. No interface and a failed call both give 0, so a
// caller cannot tell them from a real figure of 0 and should test before dividing by it. Pod link
// exceptions are still thrown.
long DeviceopsProxy::GetNumber(Getter getter)
{
    long value = 0;
    if (!Interface() || FAILED(ThrowIfPodLinkException((Interface()->*getter)(&value)))) {
        return 0;
    }
    return value;
}

long DeviceopsProxy::GetFlashBanks()
{
    return GetNumber(&IDeviceops::GetFlashBanks);
}

long DeviceopsProxy::GetFlashBlocksPerBank()
{
    return GetNumber(&IDeviceops::GetFlashBlocksPerBank);
}

long DeviceopsProxy::GetFlashSectorSize()
{
    return GetNumber(&IDeviceops::GetFlashSectorSize);
}

HRESULT DeviceopsProxy::SetBank(long bank)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->SetBank(bank)) : E_FAIL;
}

HRESULT DeviceopsProxy::SetCom(IUnknown* programDevice, IUnknown* port, IUnknown* transport)
{
    // On failure the object has usually dropped its former engine already, so a new SetCom is
    // needed before chip operations work again.
    return Interface()
               ? ThrowIfPodLinkException(Interface()->SetCom(programDevice, port, transport))
               : E_FAIL;
}
