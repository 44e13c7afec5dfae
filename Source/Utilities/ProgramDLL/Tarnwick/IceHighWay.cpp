// The pod link COM object: link selection by port name, the forwarding of
// link operations, the port list and the pod notice registrations.
#include "IceHighWay.h"

#include <cstring>
#include <new>
#include <utility>

#include "IceCommandRecord.h"
#include "LptTransportFactory.h"
#include "NilTransport.h"
#include "PodLinkErrors.h"
#include "PodLinkProcessState.h"
#include "UsbClientNotifications.h"
#include "UsbInstanceId.h"
#include "ZelmException.h"
#include "emulator/EmuTransportFactory.h"
#include "usb/UsbTransportFactory.h"
#include "winsupport/Bstr.h"
#include "winsupport/SafeArray.h"
#include "winsupport/Variant.h"

namespace {

// The scripting context of a page script; the system's headers declare the
// interface but no library defines its id.
constexpr IID kIidScriptingContext{
    0xD97A6DA0, 0xA868, 0x11CF, {0x83, 0xAE, 0x00, 0xB0, 0xC9, 0x0C, 0x2B, 0xD8}};

// Methods that reach the transport: its exceptions pass to vtable callers and
// become DISP_E_EXCEPTION under Invoke; any other exception is answered with
// its code.
template <typename Body> HRESULT Forwarding(Body&& body)
{
    return comserver::DispatchGuard<CZelmException>(std::forward<Body>(body));
}

// Methods that never reach a transport let nothing escape.
template <typename Body> HRESULT Contained(Body&& body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return comserver::CodeOfCurrentException();
    }
}

std::uint8_t SpaceOf(int location) noexcept
{
    return static_cast<std::uint8_t>(location & 0xFF);
}

std::uint16_t AddressOf(short address) noexcept
{
    return static_cast<std::uint16_t>(address);
}

// The VARIANT an out-array goes into: a by-reference VARIANT's target.
VARIANT* OutTarget(VARIANT* v) noexcept
{
    return v && v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal ? v->pvarVal : v;
}

// Stores a new byte array in the caller's VARIANT. What it held before stays
// the caller's and is not freed.
HRESULT StoreBytes(VARIANT* v, const ByteVector& bytes) noexcept
{
    return winsupport::StoreByteArray(OutTarget(v), bytes);
}

// The element count of a one-dimensional array of any element type.
HRESULT ElementCount(const VARIANT* v, size_t& count) noexcept
{
    SAFEARRAY* array = winsupport::ArrayOf(v);
    LONG lower = 0;
    LONG upper = -1;
    if (!array || ::SafeArrayGetDim(array) != 1 || FAILED(::SafeArrayGetLBound(array, 1, &lower)) ||
        FAILED(::SafeArrayGetUBound(array, 1, &upper))) {
        return E_INVALIDARG;
    }
    count = upper >= lower ? static_cast<size_t>(upper - lower) + 1 : 0;
    return S_OK;
}

// A command sequence from the caller: whole 4-byte records only, since a
// partial record shifts every later byte on the pod.
HRESULT ReadCommandSequence(const VARIANT* v, ByteVector& sequence) noexcept
{
    ByteVector bytes;
    const HRESULT hr = winsupport::ReadByteArray(v, bytes);
    if (FAILED(hr)) {
        return hr;
    }
    if (!IsWholeCommandSequence(bytes.size())) {
        return E_INVALIDARG;
    }
    sequence = std::move(bytes);
    return S_OK;
}

// A VT_ARRAY|VT_VARIANT array with one VT_BSTR per name.
HRESULT StorePortNames(VARIANT* v, const std::vector<std::string>& names)
{
    winsupport::SafeArray array(
        ::SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(names.size())));
    if (!array.Get()) {
        return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        winsupport::Variant element;
        element->vt = VT_BSTR;
        element->bstrVal = winsupport::Bstr::FromText(names[i]);
        if (!element->bstrVal) {
            return E_OUTOFMEMORY;
        }
        LONG index = static_cast<LONG>(i);
        const HRESULT hr = ::SafeArrayPutElement(array.Get(), &index, element.Get());
        if (FAILED(hr)) {
            return hr;
        }
    }
    VARIANT* target = OutTarget(v);
    ::VariantInit(target);
    target->vt = VT_ARRAY | VT_VARIANT;
    target->parray = array.Detach();
    return S_OK;
}

} // namespace

HRESULT CIceHighWay::FinalConstruct()
{
    PodLinkProcessState::Instance().ObjectCreated();
    return S_OK;
}

void CIceHighWay::FinalRelease() noexcept
{
    PodLinkProcessState& process = PodLinkProcessState::Instance();
    {
        const std::lock_guard hold(lifecycle_);
        DeleteTransport();
    }
    process.ClearPortList();
    // Other objects may hold USB transports that borrow the thread.
    if (process.ObjectDestroyed()) {
        process.StopNotifyThread();
    }
}

template <typename Body> HRESULT CIceHighWay::OnTransport(Body&& body, HRESULT absent)
{
    return Forwarding([&] {
        const TransportSlot::Lease transport = transport_.Acquire();
        return transport ? body(*transport) : absent;
    });
}

void CIceHighWay::SetTransport(std::unique_ptr<CIceTransport> transport, LinkKind kind)
{
    DeleteTransport();
    const LinkKind opened = transport ? kind : LinkKind::None;
    if (opened == LinkKind::Usb) {
        PodLinkProcessState::Instance().UsbLinkOpened();
    }
    transport_.Replace(std::move(transport));
    linkKind_ = opened;
}

void CIceHighWay::DeleteTransport() noexcept
{
    const LinkKind closed = linkKind_.exchange(LinkKind::None);
    transport_.Replace(nullptr);
    if (closed == LinkKind::Usb) {
        PodLinkProcessState::Instance().UsbLinkClosed();
    }
}

void CIceHighWay::SetTransportForTesting(std::unique_ptr<CIceTransport> transport)
{
    const std::lock_guard hold(lifecycle_);
    SetTransport(std::move(transport), LinkKind::Other);
}

HRESULT CIceHighWay::OnStartPage(IUnknown* piUnk)
{
    if (!piUnk) {
        return E_POINTER;
    }
    return Contained([&] {
        winsupport::ComPtr<IScriptingContext> context;
        HRESULT hr = piUnk->QueryInterface(kIidScriptingContext, context.PutVoid());
        ScriptingObjects objects;
        if (SUCCEEDED(hr)) {
            hr = context->get_Request(objects.request.Put());
        }
        if (SUCCEEDED(hr)) {
            hr = context->get_Response(objects.response.Put());
        }
        if (SUCCEEDED(hr)) {
            hr = context->get_Server(objects.server.Put());
        }
        if (SUCCEEDED(hr)) {
            hr = context->get_Session(objects.session.Put());
        }
        if (SUCCEEDED(hr)) {
            hr = context->get_Application(objects.application.Put());
        }
        if (FAILED(hr)) {
            return hr; // what was taken is released with the locals
        }
        scripting_ = std::move(objects);
        started_ = true;
        return S_OK;
    });
}

HRESULT CIceHighWay::OnEndPage()
{
    started_ = false;
    scripting_ = ScriptingObjects{};
    return S_OK;
}

HRESULT CIceHighWay::ProgramFPGA(VARIANT* vcBitStream)
{
    return OnTransport([&](CIceTransport& transport) {
        ByteVector bitstream;
        const HRESULT hr = winsupport::ReadByteArray(vcBitStream, bitstream);
        if (FAILED(hr)) {
            return hr;
        }
        return transport.ProgramFPGA(bitstream.data(),
                                     static_cast<std::uint32_t>(bitstream.size()));
    });
}

HRESULT CIceHighWay::IsFPGAProgrammed(LONG* bIsProgrammed)
{
    return OnTransport([&](CIceTransport& transport) {
        if (!bIsProgrammed) {
            return E_POINTER;
        }
        *bIsProgrammed = transport.IsFPGAProgrammed() ? 1 : 0;
        return S_OK;
    });
}

HRESULT CIceHighWay::SetFPGAProgrammed(LONG)
{
    return S_OK;
}

HRESULT CIceHighWay::WriteCmdSequence(VARIANT* pvoidVcWriteCmds)
{
    return OnTransport([&](CIceTransport& transport) {
        ByteVector sequence;
        const HRESULT hr = ReadCommandSequence(pvoidVcWriteCmds, sequence);
        if (FAILED(hr)) {
            return hr;
        }
        transport.WriteCmdSequence(sequence);
        return S_OK;
    });
}

HRESULT CIceHighWay::WriteRange(int nLoc, short nAddr, VARIANT* pvcWriteData)
{
    return OnTransport([&](CIceTransport& transport) {
        ByteVector data;
        const HRESULT hr = winsupport::ReadByteArray(pvcWriteData, data);
        if (FAILED(hr)) {
            return hr;
        }
        transport.WriteRange(SpaceOf(nLoc), AddressOf(nAddr), data);
        return S_OK;
    });
}

HRESULT CIceHighWay::Write(char nLoc, short nAddr, char cData)
{
    return OnTransport([&](CIceTransport& transport) {
        transport.Write(static_cast<std::uint8_t>(nLoc), AddressOf(nAddr),
                        static_cast<std::uint8_t>(cData));
        return S_OK;
    });
}

HRESULT CIceHighWay::QueueWriteCmd(VARIANT* pvcWriteData, int nLoc, short nAddr, char cData)
{
    // Appending needs no link, so it works before any link is open.
    return Contained([&] {
        ByteVector sequence;
        const HRESULT hr = winsupport::ReadByteArray(pvcWriteData, sequence);
        if (FAILED(hr)) {
            return hr;
        }
        CNilTransport appender;
        appender.CIceTransport::QueueWriteCmd(sequence, SpaceOf(nLoc), AddressOf(nAddr),
                                              static_cast<std::uint8_t>(cData));
        return StoreBytes(pvcWriteData, sequence);
    });
}

HRESULT CIceHighWay::IsEmulator()
{
    return linkKind_ == LinkKind::Emulator ? S_OK : E_FAIL;
}

HRESULT CIceHighWay::Read(char nLoc, short nAddr, unsigned char* cData)
{
    return OnTransport([&](CIceTransport& transport) {
        if (!cData) {
            return E_POINTER;
        }
        *cData = transport.Read(static_cast<std::uint8_t>(nLoc), AddressOf(nAddr));
        return S_OK;
    });
}

HRESULT CIceHighWay::SetIceInterface(BSTR bstrPortName, BSTR bstrInstallDir)
{
    return Forwarding([&] {
        const std::lock_guard hold(lifecycle_);
        installFolder_ = winsupport::Bstr::ToText(bstrInstallDir);
        PodLinkProcessState::Instance().EnsureNotifyThread();
        DeleteTransport();
        return OpenLink(ToUpperAscii(winsupport::Bstr::ToText(bstrPortName)));
    });
}

// Opens a link by the kind of port its upper-case name begins with.
HRESULT CIceHighWay::OpenLink(const std::string& portName)
{
    const std::string kind = portName.substr(0, 3);
    std::unique_ptr<CIceTransport> transport;
    if (kind == "LPT") {
        HRESULT hr = CLptTransportFactory().Create(portName, installFolder_, transport);
        if (SUCCEEDED(hr)) {
            hr = transport ? transport->TransportIntegrity() : E_FAIL;
        }
        if (FAILED(hr)) {
            return hr;
        }
        SetTransport(std::move(transport), LinkKind::Other);
        return S_OK;
    }
    if (kind == "USB") {
        const std::shared_ptr<CUsbNotifyThread> thread =
            PodLinkProcessState::Instance().NotifyThread();
        // The pods are opened through the table the thread lists them from.
        const HRESULT hr = CUsbTransportFactory(thread ? thread->DeviceTable() : nullptr)
                               .Create(portName, transport, thread, installFolder_);
        if (FAILED(hr) || !transport) {
            return FAILED(hr) ? hr : E_FAIL;
        }
        SetTransport(std::move(transport), LinkKind::Usb);
        return S_OK;
    }
    if (kind == "NIL") {
        SetTransport(std::make_unique<CNilTransport>(), LinkKind::Other);
        return S_OK;
    }
    if (kind == "EMU") {
        const HRESULT hr = CEmuTransportFactory().Create(portName, transport, installFolder_);
        if (FAILED(hr) || !transport) {
            return FAILED(hr) ? hr : E_FAIL;
        }
        SetTransport(std::move(transport), LinkKind::Emulator);
        return S_OK;
    }
    return ICE_E_BADPORT;
}

HRESULT CIceHighWay::IsLinkOpen()
{
    return OnTransport(
        [](CIceTransport& transport) { return transport.IsLinkOpen() ? S_OK : E_FAIL; });
}

HRESULT CIceHighWay::TransportIntegrity()
{
    return OnTransport([](CIceTransport& transport) { return transport.TransportIntegrity(); });
}

HRESULT CIceHighWay::ReadRange(char nLoc, short nAddr, VARIANT* vcRdData)
{
    return OnTransport([&](CIceTransport& transport) {
        if (!vcRdData) {
            return E_POINTER;
        }
        // Only the size of the caller's array counts, whatever it holds.
        size_t count = 0;
        const HRESULT hr = ElementCount(vcRdData, count);
        if (FAILED(hr)) {
            return hr;
        }
        ByteVector data(count);
        transport.ReadRange(static_cast<std::uint8_t>(nLoc), AddressOf(nAddr), data);
        return StoreBytes(vcRdData, data);
    });
}

HRESULT CIceHighWay::PollIceMessages()
{
    return OnTransport([&](CIceTransport& transport) {
        transport.PollIceMessages();
        return S_OK;
    });
}

HRESULT CIceHighWay::TestInterruptFlag()
{
    return OnTransport(
        [](CIceTransport& transport) { return transport.TestInterruptFlag() ? S_OK : E_FAIL; });
}

HRESULT CIceHighWay::ClearInterruptFlag()
{
    return OnTransport([&](CIceTransport& transport) {
        transport.ClearInterruptFlag();
        return S_OK;
    });
}

HRESULT CIceHighWay::ReadIndirect(int nLoc, VARIANT* pvnAddrs, VARIANT* pvcVals)
{
    return OnTransport([&](CIceTransport& transport) {
        if (!pvcVals) {
            return E_POINTER;
        }
        AddressVector addresses;
        const HRESULT hr = winsupport::ReadUShortArray(pvnAddrs, addresses);
        if (FAILED(hr)) {
            return hr;
        }
        ByteVector values(addresses.size());
        transport.ReadIndirect(SpaceOf(nLoc), addresses, values);
        return StoreBytes(pvcVals, values);
    });
}

HRESULT CIceHighWay::IsIceAlive()
{
    return OnTransport([](CIceTransport& transport) { return transport.IsIceAlive(); });
}

HRESULT CIceHighWay::GetIcePorts(VARIANT* pvstrPorts)
{
    if (!pvstrPorts) {
        return E_POINTER;
    }
    return Contained([&] {
        PodLinkProcessState& process = PodLinkProcessState::Instance();
        const std::shared_ptr<CUsbNotifyThread> thread = process.EnsureNotifyThread();
        if (!thread) {
            return E_FAIL;
        }
        // The thread refills the list on device changes: rebuild and copy it
        // in one hold of its lock.
        std::vector<std::string> ports;
        {
            winsupport::CriticalSectionLock hold(thread->Lock());
            std::vector<std::string> usbNames;
            HRESULT hr = thread->Refresh(usbNames);
            if (FAILED(hr)) {
                return hr;
            }
            hr = CLptTransportFactory().GetPorts(ports);
            if (FAILED(hr)) {
                return hr;
            }
            ports.insert(ports.end(), usbNames.begin(), usbNames.end());
            process.PortList() = ports;
        }
        return StorePortNames(pvstrPorts, ports);
    });
}

HRESULT CIceHighWay::USBRegisterNotification(LONG hWnd, ULONG* phNotify)
{
    if (!phNotify) {
        return E_POINTER;
    }
    return Contained([&] {
        std::uint32_t cookie = 0;
        const HWND window = reinterpret_cast<HWND>(static_cast<LONG_PTR>(hWnd));
        const HRESULT hr = RegisterClientDeviceNotification(window, cookie);
        if (SUCCEEDED(hr)) {
            *phNotify = cookie;
        }
        return hr;
    });
}

HRESULT CIceHighWay::USBUnRegisterNotification(LONG hNotify)
{
    return Contained([&] {
        UnregisterClientDeviceNotification(static_cast<std::uint32_t>(hNotify));
        return S_OK;
    });
}

HRESULT CIceHighWay::CloseHighway()
{
    const std::lock_guard hold(lifecycle_);
    DeleteTransport();
    PodLinkProcessState& process = PodLinkProcessState::Instance();
    // A USB transport of another object still uses the thread.
    if (!process.AnyUsbLink()) {
        process.StopNotifyThread();
    }
    return S_OK;
}

HRESULT CIceHighWay::CloseIceInterface()
{
    const std::lock_guard hold(lifecycle_);
    DeleteTransport();
    return S_OK;
}

HRESULT CIceHighWay::Disable_Cache()
{
    return OnTransport([](CIceTransport& transport) { return transport.Disable_Cache(); });
}

HRESULT CIceHighWay::Enable_Cache()
{
    return OnTransport([](CIceTransport& transport) { return transport.Enable_Cache(); });
}

HRESULT CIceHighWay::GetGuid(VARIANT* pvGuid)
{
    if (!pvGuid) {
        return E_POINTER;
    }
    return Forwarding([&] {
        GUID guid{};
        if (const TransportSlot::Lease transport = transport_.Acquire()) {
            transport->GetGuid(guid);
        }
        ByteVector bytes(sizeof(GUID));
        std::memcpy(bytes.data(), &guid, sizeof(GUID));
        return StoreBytes(pvGuid, bytes);
    });
}

HRESULT CIceHighWay::ReadRangesize(char nLoc, short nAddr, short size, VARIANT* vcRdData)
{
    return OnTransport([&](CIceTransport& transport) {
        if (!vcRdData) {
            return E_POINTER;
        }
        if (size < 0) {
            return E_INVALIDARG;
        }
        ByteVector data(static_cast<size_t>(size));
        transport.ReadRange(static_cast<std::uint8_t>(nLoc), AddressOf(nAddr), data);
        return StoreBytes(vcRdData, data);
    });
}

HRESULT CIceHighWay::WriteRangesize(char nLoc, short nAddr, short, VARIANT* vcRdData)
{
    return WriteRange(static_cast<std::uint8_t>(nLoc), nAddr, vcRdData);
}

HRESULT CIceHighWay::SetCacheParameters(VARIANT* pvParameters)
{
    return OnTransport([&](CIceTransport& transport) {
        // The transport reads a 32-bit word from the block.
        ByteVector parameters;
        const HRESULT hr = winsupport::ReadByteArray(pvParameters, parameters);
        if (FAILED(hr)) {
            return hr;
        }
        if (parameters.size() < sizeof(std::uint32_t)) {
            return E_INVALIDARG;
        }
        transport.SetCacheParameters(parameters.data());
        return S_OK;
    });
}

HRESULT CIceHighWay::SetRamPage(ULONG rampage)
{
    return OnTransport([&](CIceTransport& transport) {
        return transport.SetRamPage(static_cast<std::uint8_t>(rampage & 0xFF));
    });
}

HRESULT CIceHighWay::GetRamPage(ULONG* rampage)
{
    return OnTransport([&](CIceTransport& transport) {
        if (!rampage) {
            return E_POINTER;
        }
        std::uint8_t page = 0;
        const HRESULT hr = transport.GetRamPage(page);
        *rampage = page;
        return hr;
    });
}

HRESULT CIceHighWay::RunCommand(VARIANT* pvCommands)
{
    return OnTransport([&](CIceTransport& transport) {
        ByteVector sequence;
        HRESULT hr = ReadCommandSequence(pvCommands, sequence);
        if (FAILED(hr)) {
            return hr;
        }
        hr = transport.RunCommand(sequence);
        const HRESULT stored = StoreBytes(pvCommands, sequence);
        return FAILED(stored) ? stored : hr;
    });
}

HRESULT CIceHighWay::SetTimeout(ULONG t)
{
    return OnTransport([&](CIceTransport& transport) { return transport.SetTimeout(t); });
}
