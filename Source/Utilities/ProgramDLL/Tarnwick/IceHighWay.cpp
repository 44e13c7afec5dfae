// The pod link COM object: link selection by port name, the forwarding of
// link operations, the port list and the pod notice registrations.
#include "IceHighWay.h"

#include <cstring>
#include <new>
#include <utility>

#include "AsciiText.h"
#include "IceCommandRecord.h"
#include "PodLinkErrors.h"
#include "PodLinkProcessState.h"
#include "UsbClientNotifications.h"
#include "ZelmException.h"
#include "comserver/MethodGuards.h"
#include "winsupport/Bstr.h"
#include "winsupport/ErrorObject.h"
#include "winsupport/ErrorPropagation.h"
#include "winsupport/ScopeExit.h"
#include "winsupport/Variant.h"
#include "winsupport/VariantArrays.h"

namespace {

using comserver::Contained;

// Keeps the low byte only, so 0x120 selects space 0x20.
std::uint8_t SpaceOf(int location) noexcept
{
    return static_cast<std::uint8_t>(location & 0xFF);
}

// The interface carries addresses as signed 16-bit values, so those from 0x8000 up arrive
// negative; the cast restores them: -1 becomes 0xFFFF.
std::uint16_t AddressOf(short address) noexcept
{
    return static_cast<std::uint16_t>(address);
}

// Stores a new byte array in the caller's VARIANT. What it held before stays
// the caller's and is not freed.
HRESULT StoreBytes(VARIANT* v, const ByteVector& bytes) noexcept
{
    return winsupport::StoreByteArray(winsupport::OutTarget(v), bytes);
}

// A command sequence from the caller: whole 4-byte records only, since a
// partial record shifts every later byte on the pod.
HRESULT ReadCommandSequence(const VARIANT* v, ByteVector& sequence) noexcept
{
    ByteVector bytes;
    RETURN_IF_FAILED(winsupport::ReadByteArray(v, bytes));
    // Six bytes leave a remainder of 2 and are refused; an empty array passes as zero records. The
    // caller's sequence is assigned only after this check.
    RETURN_HR_IF(E_INVALIDARG, !IsWholeCommandSequence(bytes.size()));
    sequence = std::move(bytes);
    return S_OK;
}

} // namespace

// Gives the text for a failure that brought no text of its own; a code not listed gets an empty
// string. The busy case takes operationMutex_, so this must not be called with that lock held.
std::string CIceHighWay::CodeText(HRESULT code) const
{
    switch (code) {
    case ICE_E_NOTOPEN:
        return "the pod link is not open";
    case ICE_E_READFAILED:
        return "a read from the pod failed";
    case ICE_E_WRITEFAILED:
        return "a write to the pod failed";
    case ICE_E_INTEGRITY:
    case ICE_E_INTEGRITYMISMATCH:
        return "the pod failed the link test";
    case ICE_E_PORTBUSY:
        return "the pod is in use by another link, of this program or another";
    case ICE_E_BADPORT:
        return "no port of that kind: a port is LPT1 to LPT3, USB/ and a pod's serial number, "
               "NIL, or EMU_ and a chip name";
    case ICE_E_DEVICEBOOTING:
        return "the USB pod is still starting up";
    case PROG_E_BUSY: {
        // The operation may have ended since the call was refused, which leaves operation_ empty;
        // the text then says "an operation".
        const std::lock_guard hold(operationMutex_);
        return "the pod link is busy: " +
               (operation_.empty() ? std::string("an operation") : operation_) +
               " is running on another thread; call again when it has ended";
    }
    default:
        return {};
    }
}

HRESULT CIceHighWay::FinalConstruct()
{
    // Its calls take its own locks, so it is called directly from any
    // apartment: a client's multithreaded apartment gets no proxy, which no
    // pod link exception or result could cross.
    PodLinkProcessState::Instance().ObjectCreated(); // the final release counts it off
    return AggregateFreeThreadedMarshaler();
}

// The transport goes first and the notify thread last, because a USB transport borrows that
// thread. The port list is cleared at each object's release, while the thread stops only when
// ObjectDestroyed says so.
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

// Begins an operation for a thread, or ends it when thread is 0, which returns without waiting. A
// beginning operation waits for the running link calls, so calling this from inside a link call
// would wait for that call's own count and never return.
HRESULT CIceHighWay::SetOperationThread(DWORD thread, const char* operation) noexcept
{
    std::unique_lock hold(operationMutex_);
    try {
        // The name is kept only while an operation runs; a null name is stored as empty text.
        operation_ = thread != 0 && operation ? operation : "";
    } catch (const std::bad_alloc&) {
        operation_.clear(); // the refusal then names no operation
    }
    operationThread_ = thread;
    // From here other threads' calls are refused; those already running end
    // before the operation goes on. The operation's own thread runs none now:
    // it tells the link before its first call.
    if (thread != 0) {
        // The wait gives up operationMutex_, which the running calls need to count themselves off.
        // operationThread_ is already set, so no call of another thread can join the count
        // meanwhile.
        linkCallsEnded_.wait(hold, [&] { return linkCalls_ == 0; });
    }
    return S_OK;
}

template <typename Body> HRESULT CIceHighWay::AsLinkCall(Body&& body)
{
    {
        const std::lock_guard hold(operationMutex_);
        // The check and the count below share one hold of the lock. Apart, an operation could
        // begin between them, see a count of 0 and go on while this call is about to run. The
        // operation's own thread passes the check and is counted like the others.
        if (operationThread_ != 0 && operationThread_ != ::GetCurrentThreadId()) {
            return PROG_E_BUSY;
        }
        ++linkCalls_;
    }
    // A guard rather than a plain statement, because transport exceptions leave through here.
    // Without the count-down the next operation to begin would wait forever.
    const auto ended = winsupport::ScopeExit([this] {
        const std::lock_guard hold(operationMutex_);
        if (--linkCalls_ == 0) {
            linkCallsEnded_.notify_all();
        }
    });
    return std::forward<Body>(body)();
}

// Forwarding is outermost so that it sees the transport's exceptions. The busy check comes before
// the lease, and the lease ends before the call is counted off, so a beginning operation finds no
// counted call still holding the transport.
template <typename Body> HRESULT CIceHighWay::OnTransport(Body&& body, HRESULT absent)
{
    return Forwarding([&] {
        return AsLinkCall([&] {
            const TransportSlot::Lease transport = transport_.Acquire();
            return transport ? body(*transport) : absent;
        });
    });
}

// The caller holds lifecycle_. The old link is closed before the new one is counted and put in the
// slot.
void CIceHighWay::SetTransport(std::unique_ptr<CIceTransport> transport, LinkKind kind)
{
    DeleteTransport();
    // A null transport means no link, whatever kind was passed, so it is never counted as a USB
    // link.
    const LinkKind opened = transport ? kind : LinkKind::None;
    if (opened == LinkKind::Usb) {
        PodLinkProcessState::Instance().UsbLinkOpened();
    }
    transport_.Replace(std::move(transport));
    linkKind_ = opened;
}

// The caller holds lifecycle_. Calling it without a link does no harm to the USB count, as the
// kind is then None.
void CIceHighWay::DeleteTransport() noexcept
{
    // Reads and resets the kind in one step, so IsEmulator stops reporting an emulator before the
    // transport goes, and a second call cannot count the same USB link off twice.
    const LinkKind closed = linkKind_.exchange(LinkKind::None);
    transport_.Replace(nullptr);
    // Counted off only after the slot is emptied, so that AnyUsbLink does not turn false, and the
    // thread get stopped, while this transport may still use it.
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
    return Contained([&] { return scriptingPage_.OnStartPage(piUnk); });
}

HRESULT CIceHighWay::OnEndPage()
{
    scriptingPage_.OnEndPage();
    return S_OK;
}

HRESULT CIceHighWay::ProgramFPGA(VARIANT* vcBitStream)
{
    return OnTransport([&](CIceTransport& transport) {
        // These are raw bitstream bytes, not command records, so the length need not be a multiple
        // of 4.
        ByteVector bitstream;
        RETURN_IF_FAILED(winsupport::ReadByteArray(vcBitStream, bitstream));
        return transport.ProgramFPGA(bitstream.data(),
                                     static_cast<std::uint32_t>(bitstream.size()));
    });
}

HRESULT CIceHighWay::IsFPGAProgrammed(LONG* bIsProgrammed)
{
    return OnTransport([&](CIceTransport& transport) {
        // Checked inside the body, so a busy or closed link is reported ahead of a null pointer.
        if (!bIsProgrammed) {
            return E_POINTER;
        }
        *bIsProgrammed = transport.IsFPGAProgrammed() ? 1 : 0;
        return S_OK;
    });
}

// Accepts the call and ignores the flag; IsFPGAProgrammed gets its answer from the transport.
HRESULT CIceHighWay::SetFPGAProgrammed(LONG)
{
    return S_OK;
}

HRESULT CIceHighWay::WriteCmdSequence(VARIANT* pvoidVcWriteCmds)
{
    return OnTransport([&](CIceTransport& transport) {
        ByteVector sequence;
        RETURN_IF_FAILED(ReadCommandSequence(pvoidVcWriteCmds, sequence));
        transport.WriteCmdSequence(sequence);
        return S_OK;
    });
}

HRESULT CIceHighWay::WriteRange(int nLoc, short nAddr, VARIANT* pvcWriteData)
{
    return OnTransport([&](CIceTransport& transport) {
        ByteVector data;
        RETURN_IF_FAILED(winsupport::ReadByteArray(pvcWriteData, data));
        transport.WriteRange(SpaceOf(nLoc), AddressOf(nAddr), data);
        return S_OK;
    });
}

// The casts keep the bit pattern where char is signed: a data byte of 0xFF arrives as -1 and goes
// out as 0xFF.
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
        // The length is not checked here; WriteCmdSequence and RunCommand refuse a sequence that
        // is not made of whole records.
        RETURN_IF_FAILED(winsupport::ReadByteArray(pvcWriteData, sequence));
        QueueWriteRecord(sequence, SpaceOf(nLoc), AddressOf(nAddr),
                         static_cast<std::uint8_t>(cData));
        // [in, out]: the array passed in is freed, the caller frees the new one.
        return winsupport::ReplaceByteArray(pvcWriteData, sequence);
    });
}

// Reads only the atomic kind, so it takes no lock and also answers during another thread's
// operation. E_FAIL stands for no link as well as for a link of another kind.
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

// Replaces the current link by the one the port name selects. The name is put in upper case first,
// so "usb/" and "USB/" select the same kind of port.
HRESULT CIceHighWay::SetIceInterface(BSTR bstrPortName, BSTR bstrInstallDir)
{
    // Declared outside the lambdas so that the reason OpenLink stores is still there once the
    // locks are released.
    std::string failure;
    const HRESULT hr = Forwarding([&] {
        return AsLinkCall([&] {
            // Taken after the busy check, as in the two close methods, so a call refused as busy
            // never waits for this lock.
            const std::lock_guard hold(lifecycle_);
            installFolder_ = winsupport::Bstr::ToText(bstrInstallDir);
            // Must come before OpenLink, which hands the process's notify thread to the port
            // factory.
            PodLinkProcessState::Instance().EnsureNotifyThread();
            // The old link goes before the new one is tried, so the same port can be reopened
            // without this object still holding it. If the opening then fails, the object has no
            // link.
            DeleteTransport();
            return OpenLink(ToUpperAscii(winsupport::Bstr::ToText(bstrPortName)), failure);
        });
    });
    if (FAILED(hr) && !failure.empty()) {
        // The step that failed says more than the code's text: no pod, no
        // key, an FPGA that did not configure, an engine still running...
        winsupport::SetErrorObject(__uuidof(IIceHighWay), kErrorSource, failure);
    }
    return hr;
}

// The caller holds lifecycle_ and has closed the old link. On failure nothing becomes current and
// only the reason is passed back.
HRESULT CIceHighWay::OpenLink(const std::string& portName, std::string& failure)
{
    OpenedLink link;
    const HRESULT hr =
        OpenPodLink(portName, installFolder_, PodLinkProcessState::Instance().NotifyThread(), link);
    if (SUCCEEDED(hr)) {
        SetTransport(std::move(link.transport), link.kind);
    } else {
        failure = std::move(link.failure);
    }
    return hr;
}

HRESULT CIceHighWay::IsLinkOpen()
{
    // A report, answered also during another thread's operation: no traffic.
    return Forwarding([&] {
        // Uses the lease without AsLinkCall, so it is neither refused nor waited for by an
        // operation; the lease keeps the transport alive during the question.
        const TransportSlot::Lease transport = transport_.Acquire();
        return transport && transport->IsLinkOpen() ? S_OK : E_FAIL;
    });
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
        // The caller sets the length by the array it passes in: one of 16 elements reads 16 bytes.
        RETURN_IF_FAILED(winsupport::ArrayElementCount(vcRdData, count));
        ByteVector data(count);
        transport.ReadRange(static_cast<std::uint8_t>(nLoc), AddressOf(nAddr), data);
        // Reached only after the read has succeeded; if the transport throws, the caller's VARIANT
        // is unchanged.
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

// S_OK means the flag is set. E_FAIL means it is clear, but is also the answer without a link.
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
        RETURN_IF_FAILED(winsupport::ReadUShortArray(pvnAddrs, addresses));
        // One byte for each address: three addresses give an array of three values.
        ByteVector values(addresses.size());
        transport.ReadIndirect(SpaceOf(nLoc), addresses, values);
        return StoreBytes(pvcVals, values);
    });
}

HRESULT CIceHighWay::IsIceAlive()
{
    return OnTransport([](CIceTransport& transport) { return transport.IsIceAlive(); });
}

// Reaches no transport, so it works without a link and during another thread's operation. It
// starts the notify thread if need be, since the list is built under that thread's lock.
HRESULT CIceHighWay::GetIcePorts(VARIANT* pvstrPorts)
{
    if (!pvstrPorts) {
        return E_POINTER;
    }
    return Contained([&] {
        PodLinkProcessState& process = PodLinkProcessState::Instance();
        // The shared pointer keeps the thread object, and with it the lock used below, alive even
        // if another caller stops the thread meanwhile.
        const std::shared_ptr<CUsbNotifyThread> thread = process.EnsureNotifyThread();
        if (!thread) {
            return E_FAIL;
        }
        // The thread refills the list on device changes: rebuild and copy it
        // in one hold of its lock.
        std::vector<std::string> ports;
        {
            winsupport::CriticalSectionLock hold(thread->Lock());
            // A failure returns before the assignment, so the process keeps its former port list.
            RETURN_IF_FAILED(ListPodPorts(*thread, ports));
            process.PortList() = ports;
        }
        // Works on the local copy, so the array is built without holding up the notify thread.
        return winsupport::StoreStringArray(winsupport::OutTarget(pvstrPorts), VT_VARIANT, ports);
    });
}

HRESULT CIceHighWay::USBRegisterNotification(LONG hWnd, ULONG* phNotify)
{
    if (!phNotify) {
        return E_POINTER;
    }
    return Contained([&] {
        std::uint32_t cookie = 0;
        // Window handles have 32 significant bits also in 64-bit Windows, so the LONG is
        // sign-extended to pointer width.
        const HWND window = reinterpret_cast<HWND>(static_cast<LONG_PTR>(hWnd));
        const HRESULT hr = RegisterClientDeviceNotification(window, cookie);
        // The caller's cookie is written only on success.
        if (SUCCEEDED(hr)) {
            *phNotify = cookie;
        }
        return hr;
    });
}

HRESULT CIceHighWay::USBUnRegisterNotification(LONG hNotify)
{
    return Contained([&] {
        // The cookie was handed out unsigned, so one above 0x7FFFFFFF comes back negative; the
        // cast restores it.
        UnregisterClientDeviceNotification(static_cast<std::uint32_t>(hNotify));
        return S_OK;
    });
}

// Closes this object's link and also stops the shared notify thread if no USB link is left in the
// process.
HRESULT CIceHighWay::CloseHighway()
{
    return Contained([&] {
        return AsLinkCall([&] {
            const std::lock_guard hold(lifecycle_);
            // Must come before AnyUsbLink, or this object's own USB link would still count and
            // keep the thread running.
            DeleteTransport();
            PodLinkProcessState& process = PodLinkProcessState::Instance();
            // A USB transport of another object still uses the thread.
            if (!process.AnyUsbLink()) {
                process.StopNotifyThread();
            }
            return S_OK;
        });
    });
}

// Unlike CloseHighway it leaves the notify thread running, ready for a later SetIceInterface or
// GetIcePorts.
HRESULT CIceHighWay::CloseIceInterface()
{
    return Contained([&] {
        return AsLinkCall([&] {
            const std::lock_guard hold(lifecycle_);
            DeleteTransport();
            return S_OK;
        });
    });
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
        // Stays all zero without a link, and the call still succeeds. As it does not go through
        // OnTransport, it also answers during another thread's operation.
        GUID guid{};
        if (const TransportSlot::Lease transport = transport_.Acquire()) {
            transport->GetGuid(guid);
        }
        ByteVector bytes(sizeof(GUID));
        // Copies the structure as it lies in memory, 16 bytes, so the first three GUID fields come
        // out low byte first.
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
        // A negative size would become a huge count in the cast below. Zero is let through and
        // gives an empty array.
        if (size < 0) {
            return E_INVALIDARG;
        }
        ByteVector data(static_cast<size_t>(size));
        transport.ReadRange(static_cast<std::uint8_t>(nLoc), AddressOf(nAddr), data);
        return StoreBytes(vcRdData, data);
    });
}

// The array's own length decides how much is written, as in WriteRange, which does the work and
// all the checks.
HRESULT CIceHighWay::WriteRangesize(char nLoc, short nAddr, short, VARIANT* vcRdData)
{
    return WriteRange(static_cast<std::uint8_t>(nLoc), nAddr, vcRdData);
}

HRESULT CIceHighWay::SetCacheParameters(VARIANT* pvParameters)
{
    return OnTransport([&](CIceTransport& transport) {
        // The transport reads a 32-bit word from the block.
        ByteVector parameters;
        RETURN_IF_FAILED(winsupport::ReadByteArray(pvParameters, parameters));
        // The transport gets a bare pointer without a length, so a short block has to be refused
        // here: 3 bytes fail, 4 or more pass.
        RETURN_HR_IF(E_INVALIDARG, parameters.size() < sizeof(std::uint32_t));
        transport.SetCacheParameters(parameters.data());
        return S_OK;
    });
}

HRESULT CIceHighWay::SetRamPage(ULONG rampage)
{
    return OnTransport([&](CIceTransport& transport) {
        // Only the low byte is passed on, so 0x103 selects page 3.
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
        // The page is stored even when the call fails; a transport with only the base behaviour
        // gives 0xFF together with E_FAIL.
        const HRESULT hr = transport.GetRamPage(page);
        *rampage = page;
        return hr;
    });
}

// The sequence goes both ways: the transport puts the bytes it read into the records' data fields,
// and the whole array is handed back to the caller.
HRESULT CIceHighWay::RunCommand(VARIANT* pvCommands)
{
    return OnTransport([&](CIceTransport& transport) {
        ByteVector sequence;
        RETURN_IF_FAILED(ReadCommandSequence(pvCommands, sequence));
        // The result is kept rather than returned at once, so the caller gets the array back also
        // after a failed command. A failure to store it takes precedence over this result.
        const HRESULT hr = transport.RunCommand(sequence);
        // [in, out]: the array passed in is freed, the caller frees the new one.
        const HRESULT stored = winsupport::ReplaceByteArray(pvCommands, sequence);
        return FAILED(stored) ? stored : hr;
    });
}

HRESULT CIceHighWay::SetTimeout(ULONG t)
{
    return OnTransport([&](CIceTransport& transport) { return transport.SetTimeout(t); });
}
