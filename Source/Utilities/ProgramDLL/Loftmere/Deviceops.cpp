// The Deviceops object: each method forwards to the device-operations engine.
#include "Deviceops.h"

#include <mutex>
#include <vector>

#include <comserver/MethodGuards.h>
#include <winsupport/VariantArrays.h>

#include "IceDeviceOpsEngine.h"
#include "IceHighWayProxy.h"
#include "MethodParameters.h"
#include "ProgramDeviceProxy.h"
#include "ProgrammerPortProxy.h"
#include "ProgrammerProxy.h"
#include "ReportProxy.h"
#include "ZelmException.h"

using comserver::Contained;
using comserver::PassThrough;
using methodparameters::AnswerText;
using methodparameters::KeepText;
using methodparameters::PutBytes;
using winsupport::ByteArrayVariant;

namespace {

using Bytes = std::vector<unsigned char>;

// An incoming block: bytes only from a one-dimensional VT_ARRAY|VT_UI1 array,
// none from anything else.
Bytes BlockBytes(const VARIANT* block)
{
    Bytes bytes;
    ByteArrayVariant(block).ToVector(bytes);
    return bytes;
}

// Data for target RAM or IO: a byte array, or a script's array of numbers
// 0-255, as the pod link takes them; false for anything else, so that no
// text or storage of another type reaches the chip as bytes.
bool DataBytes(const VARIANT* data, Bytes& bytes)
{
    // The failure code is reduced to false here; WriteRam and WriteIO turn that into E_INVALIDARG
    // before the engine is called.
    return SUCCEEDED(winsupport::ReadByteArray(data, bytes));
}

// Zero is a valid size for the RAM and IO calls, unlike in ReadBlock. The upper bound is needed
// because the link's sizes are 16-bit signed: 32767 still fits, while 32768 would arrive as
// -32768. The lower bound also protects the cast to size_t in ReadRam and ReadIO, where -1 would
// become a huge allocation.
bool ValidSize(long size) noexcept
{
    return size >= 0 && size <= CDeviceops::LargestTransfer;
}

} // namespace

// The constructor and destructor are defaulted here and not in the header, because the unique_ptr
// members point to classes that the header only declares. Destroying them needs the complete
// types, which the includes above bring in.
CDeviceops::CDeviceops() = default;
CDeviceops::~CDeviceops() = default;

// With the free-threaded marshaler, callers in different apartments reach the object directly, so
// COM does not serialise their calls. That is why the methods that touch shared state have to take
// lock_ themselves.
HRESULT CDeviceops::FinalConstruct()
{
    return AggregateFreeThreadedMarshaler();
}

void CDeviceops::FinalRelease() noexcept
{
    programmer_.reset();
    port_.reset();
    engine_.reset(); // releases the pod link
    report_.reset();
    scriptingPage_.OnEndPage();
}

// Gives the sentence for a failure code. The codes of chip operations are worded here, both
// calibration codes share one text, and a code without a case goes to ProgrammingErrorText.
std::string CDeviceops::CodeText(HRESULT code) const
{
    switch (code) {
    case DEVOPS_E_NOTSUPPORTED:
        return "the pod's device engine does not support this operation";
    case DEVOPS_E_NOTRANSPORT:
        return "the device engine has no pod link";
    case DEVOPS_E_WRITEBLOCK:
        return "the chip did not write the block";
    case DEVOPS_E_ERASEBLOCK:
        return "the chip did not erase the block";
    case DEVOPS_E_ERASEALL:
        return "the chip did not erase its flash";
    case DEVOPS_E_PROTECT:
        return "the chip did not protect the blocks";
    case DEVOPS_E_CALIBRATE0:
    case DEVOPS_E_CALIBRATE1:
        return "the chip did not calibrate";
    case DEVOPS_E_TABLEREAD:
        return "the chip refused the table read";
    case DEVOPS_E_CHECKSUM:
        return "the chip refused the checksum";
    case DEVOPS_E_READSUPERVISORY:
        return "the chip did not read the supervisory block";
    case DEVOPS_E_WRITESUPERVISORY:
        return "the chip did not write the supervisory block";
    case PROG_E_BUSY:
        // When a link lock is set, it words the refusal itself through BusyText. The local
        // shared_ptr keeps that lock alive while the text is built, even if SetCom replaces
        // linkOperation_ meanwhile. Without a lock the general text is used.
        if (const std::shared_ptr<OperationLock> link = LinkLock()) {
            return link->BusyText("pod link of this Deviceops");
        }
        return ProgrammingErrorText(code);
    case DEVOPS_E_NOKEYS:
        return SupervisoryKeySetting::kMissingText;
    default:
        return ProgrammingErrorText(code);
    }
}

// Returns a copy of the shared_ptr, so the lock object outlives a SetCom that swaps the member
// while the caller still holds or waits for it. The result is null until Wire has succeeded, and
// again after a Wire that failed.
std::shared_ptr<OperationLock> CDeviceops::LinkLock() const
{
    const std::lock_guard hold(linkMutex_);
    return linkOperation_;
}

// The common path of the engine calls. It takes the link's operation lock first, then lock_, and
// runs the operation on the engine. SetCom and Wire take the two in the same order; a method that
// took lock_ first and then the link could deadlock against them.
template <typename Operation> HRESULT CDeviceops::OnEngine(const char* name, Operation&& operation)
{
    return PassThrough<CZelmException>([&]() -> HRESULT {
        const auto onEngine = [&]() -> HRESULT {
            const winsupport::CriticalSectionLock hold(lock_);
            // Tested under lock_, since Wire drops and replaces engine_ under that lock. A test
            // made earlier could pass on an engine that is gone by the time the operation runs.
            // Before a successful SetCom this is where the calls end, with E_FAIL.
            if (!engine_) {
                return E_FAIL;
            }
            return operation(*engine_);
        };
        // Taken before the object's lock: a refusal never waits for a call.
        const std::shared_ptr<OperationLock> link = LinkLock();
        return link ? Exclusive(*link, name, onEngine) : onEngine();
    });
}

HRESULT CDeviceops::OnStartPage(IUnknown* piUnk)
{
    return Contained([&] { return scriptingPage_.OnStartPage(piUnk); });
}

HRESULT CDeviceops::OnEndPage()
{
    scriptingPage_.OnEndPage();
    return S_OK;
}

// Only the pointer is checked. *result is not written, so a caller that reads it sees its own
// earlier value. ReadGeneral, WriteGeneral, PEFun0 and PEFun1 behave the same way.
HRESULT CDeviceops::SWBoot(LONG* result)
{
    return result ? S_OK : E_POINTER; // nothing is sent
}

HRESULT CDeviceops::ReadBlock(VARIANT* block, LONG blockid, LONG size, LONG* result)
{
    if (!block || !result) {
        return E_POINTER;
    }
    return OnEngine("Deviceops::ReadBlock", [&](DeviceOpsEngine& engine) -> HRESULT {
        // The two bounds answer differently: 0 or a negative size gives E_FAIL, and 32768 or more
        // gives E_INVALIDARG. Both tests come before the vector is sized, so the cast to size_t
        // sees 1 to 32767.
        if (size <= 0) {
            return E_FAIL;
        }
        if (size > LargestTransfer) {
            return E_INVALIDARG;
        }
        Bytes data(static_cast<size_t>(size));
        const HRESULT hr = engine.ReadBlock(data, blockid, result);
        // PutBytes is called whatever the engine answered, with hr passed along, so a failed read
        // goes through it too. ReadSupervisory and ReadIO differ: they return before this step on
        // failure.
        return PutBytes(block, data, hr);
    });
}

HRESULT CDeviceops::WriteBlock(VARIANT* block, LONG blockid, LONG* result)
{
    if (!result) {
        return E_POINTER;
    }
    // A block that is null or not a byte array is not refused here. BlockBytes turns it into an
    // empty vector, and the engine decides what to do with no bytes. WriteRam and WriteIO are
    // stricter and answer E_INVALIDARG.
    return OnEngine("Deviceops::WriteBlock", [&](DeviceOpsEngine& engine) {
        return engine.WriteBlock(BlockBytes(block), blockid, result);
    });
}

HRESULT CDeviceops::EraseBlock(LONG blockid, LONG* result)
{
    if (!result) {
        return E_POINTER;
    }
    return OnEngine("Deviceops::EraseBlock", [&](DeviceOpsEngine& engine) { return engine.EraseBlock(blockid, result); });
}

HRESULT CDeviceops::TableRead(LONG* XA, VARIANT* block, LONG blockid, LONG* result)
{
    if (!XA || !block || !result) {
        return E_POINTER;
    }
    return OnEngine("Deviceops::TableRead", [&](DeviceOpsEngine& engine) {
        // The engine fills a local first, so *XA and the block are left as the caller had them
        // when the table number is refused with E_INVALIDARG.
        long xa = 0;
        Bytes table;
        const HRESULT hr = engine.TableRead(&xa, table, blockid, result);
        if (hr == E_INVALIDARG) {
            return hr; // no such table: nothing was read
        }
        *XA = xa;
        // Also after a failed call: its table is eight 0xFF bytes.
        return PutBytes(block, table, hr);
    });
}

HRESULT CDeviceops::Checksum(LONG blockid, LONG* result)
{
    if (!result) {
        return E_POINTER;
    }
    return OnEngine("Deviceops::Checksum", [&](DeviceOpsEngine& engine) { return engine.Checksum(blockid, result); });
}

HRESULT CDeviceops::Calibrate0(LONG* result)
{
    if (!result) {
        return E_POINTER;
    }
    return OnEngine("Deviceops::Calibrate0", [&](DeviceOpsEngine& engine) { return engine.Calibrate0(result); });
}

HRESULT CDeviceops::Calibrate1(LONG* result)
{
    if (!result) {
        return E_POINTER;
    }
    return OnEngine("Deviceops::Calibrate1", [&](DeviceOpsEngine& engine) { return engine.Calibrate1(result); });
}

HRESULT CDeviceops::ProtectBlocks(VARIANT* block, LONG* result)
{
    if (!result) {
        return E_POINTER;
    }
    return OnEngine("Deviceops::ProtectBlocks", [&](DeviceOpsEngine& engine) {
        // Written only when a bank fails: that bank and its error byte.
        return engine.ProtectBlocks(BlockBytes(block), result);
    });
}

HRESULT CDeviceops::EraseAll(LONG* result)
{
    if (!result) {
        return E_POINTER;
    }
    return OnEngine("Deviceops::EraseAll", [&](DeviceOpsEngine& engine) { return engine.EraseAll(result); });
}

HRESULT CDeviceops::ReadSupervisory(VARIANT* block, LONG blockid, LONG* result)
{
    if (!block || !result) {
        return E_POINTER;
    }
    return OnEngine("Deviceops::ReadSupervisory", [&](DeviceOpsEngine& engine) {
        Bytes data;
        // The vector starts empty because the caller gives no size; the engine determines how many
        // bytes come back.
        const HRESULT hr = engine.ReadSupervisory(data, blockid, result);
        if (FAILED(hr)) {
            return hr; // no array
        }
        return PutBytes(block, data, hr);
    });
}

HRESULT CDeviceops::WriteSupervisory(VARIANT* block, LONG blockid, LONG* result)
{
    if (!result) {
        return E_POINTER;
    }
    return OnEngine("Deviceops::WriteSupervisory", [&](DeviceOpsEngine& engine) {
        return engine.WriteSupervisory(BlockBytes(block), blockid, result);
    });
}

// The VARIANT is unnamed because the operation needs only the block number. It is neither read nor
// written, so the caller's block comes back unchanged.
HRESULT CDeviceops::EraseSupervisory(VARIANT*, LONG blockid, LONG* result)
{
    if (!result) {
        return E_POINTER;
    }
    return OnEngine("Deviceops::EraseSupervisory", 
        [&](DeviceOpsEngine& engine) { return engine.EraseSupervisory(blockid, result); });
}

HRESULT CDeviceops::ReadGeneral(VARIANT*, LONG, LONG* result)
{
    return result ? S_OK : E_POINTER; // nothing is sent
}

HRESULT CDeviceops::WriteGeneral(VARIANT*, LONG, LONG* result)
{
    return result ? S_OK : E_POINTER;
}

HRESULT CDeviceops::PEFun0(VARIANT*, LONG* result)
{
    return result ? S_OK : E_POINTER;
}

HRESULT CDeviceops::PEFun1(VARIANT*, LONG* result)
{
    return result ? S_OK : E_POINTER;
}

HRESULT CDeviceops::GetLastError(BSTR* errorstring)
{
    // Takes lock_ alone and not the link's operation. The text can therefore be fetched without an
    // engine and while another thread's operation holds the link, though it still waits for a call
    // running on this object.
    const winsupport::CriticalSectionLock hold(lock_);
    return AnswerText(errorstring, lastError_);
}

HRESULT CDeviceops::SetProgrammer(IUnknown* Programmer)
{
    // Needs the engine, so SetCom has to come first; before it the call answers E_FAIL and no
    // proxy is created.
    return OnEngine("Deviceops::SetProgrammer", [&](DeviceOpsEngine& engine) {
        auto programmer = std::make_unique<ProgrammerProxy>(Programmer);
        IUnknown* port = nullptr;
        programmer->GetPort(&port); // borrowed
        auto portProxy = std::make_unique<ProgrammerPortProxy>(port);
        // The engine gets plain pointers, so the proxies must live as long as it uses them. Moving
        // the unique_ptrs afterwards does not move the proxies themselves, and the recorded
        // pointers stay valid. The previous proxies are destroyed by those moves, hence only after
        // the engine has been given the new ones.
        const HRESULT hr = engine.SetProgrammer(portProxy.get(), programmer.get());
        // Kept while the engine records them.
        port_ = std::move(portProxy);
        programmer_ = std::move(programmer);
        return hr;
    });
}

HRESULT CDeviceops::ReadRam(LONG address, LONG size, VARIANT* data)
{
    if (!data) {
        return E_POINTER;
    }
    return OnEngine("Deviceops::ReadRam", [&](DeviceOpsEngine& engine) -> HRESULT {
        if (!ValidSize(size)) {
            return E_INVALIDARG;
        }
        Bytes bytes(static_cast<size_t>(size));
        const HRESULT hr = engine.ReadRam(address, size, bytes);
        if (hr == E_INVALIDARG) {
            return hr; // outside the target's RAM: nothing was read
        }
        // Failures other than E_INVALIDARG are flattened to E_FAIL, so the caller does not see the
        // engine's own code. ReadIO passes that code on.
        if (FAILED(hr)) {
            return E_FAIL;
        }
        return winsupport::StoreByteArray(data, bytes);
    });
}

HRESULT CDeviceops::WriteRam(LONG address, LONG size, VARIANT* data)
{
    return OnEngine("Deviceops::WriteRam", [&](DeviceOpsEngine& engine) -> HRESULT {
        Bytes bytes;
        // The size is tested first, so a bad one is refused without converting the data. For
        // example, size -1 or 32768 gives E_INVALIDARG whatever the VARIANT holds.
        if (!ValidSize(size) || !DataBytes(data, bytes)) {
            return E_INVALIDARG;
        }
        return engine.WriteRam(address, size, bytes);
    });
}

HRESULT CDeviceops::WriteIO(LONG address, LONG size, VARIANT* data)
{
    return OnEngine("Deviceops::WriteIO", [&](DeviceOpsEngine& engine) -> HRESULT {
        Bytes bytes;
        if (!ValidSize(size) || !DataBytes(data, bytes)) {
            return E_INVALIDARG;
        }
        return engine.WriteIO(address, size, bytes);
    });
}

HRESULT CDeviceops::ReadIO(LONG address, LONG size, VARIANT* data)
{
    if (!data) {
        return E_POINTER;
    }
    return OnEngine("Deviceops::ReadIO", [&](DeviceOpsEngine& engine) -> HRESULT {
        if (!ValidSize(size)) {
            return E_INVALIDARG;
        }
        Bytes bytes(static_cast<size_t>(size));
        const HRESULT hr = engine.ReadIO(address, size, bytes);
        if (FAILED(hr)) {
            return hr; // no array
        }
        return PutBytes(data, bytes, hr);
    });
}

HRESULT CDeviceops::Run()
{
    return OnEngine("Deviceops::Run", [](DeviceOpsEngine& engine) { return engine.Run(); });
}

HRESULT CDeviceops::Stop()
{
    return OnEngine("Deviceops::Stop", [](DeviceOpsEngine& engine) { return engine.Stop(); });
}

HRESULT CDeviceops::SetLastError(BSTR errorstring)
{
    const winsupport::CriticalSectionLock hold(lock_);
    return KeepText(lastError_, errorstring);
}

HRESULT CDeviceops::SetReport(IUnknown* sink)
{
    return Contained([&] {
        const winsupport::CriticalSectionLock hold(lock_);
        // The proxy is created on the first call and reused, so later calls only hand it another
        // sink. No engine is involved, and a report can be set before SetCom.
        if (!report_) {
            report_ = std::make_unique<ReportProxy>();
        }
        return report_->SetReport(sink);
    });
}

HRESULT CDeviceops::SetDevice(LONG family, LONG id)
{
    return OnEngine("Deviceops::SetDevice", [&](DeviceOpsEngine& engine) { return engine.SetDevice(family, id); });
}

// The three geometry getters differ only in the member function passed here. When the call is
// refused or there is no engine, *figure is not written, so the HRESULT must be checked before the
// number is used.
HRESULT CDeviceops::AnswerGeometry(LONG* figure, unsigned long (DeviceOpsEngine::*getter)() const)
{
    if (!figure) {
        return E_POINTER;
    }
    // The chip an operation on the link sets up: not read inside another
    // thread's operation, which may be setting it.
    return OnEngine("Deviceops geometry", [&](DeviceOpsEngine& engine) {
        *figure = static_cast<LONG>((engine.*getter)());
        return S_OK;
    });
}

HRESULT CDeviceops::GetFlashBanks(LONG* s)
{
    return AnswerGeometry(s, &DeviceOpsEngine::GetFlashBanks);
}

HRESULT CDeviceops::GetFlashBlocksPerBank(LONG* s)
{
    return AnswerGeometry(s, &DeviceOpsEngine::GetFlashBlocksPerBank);
}

HRESULT CDeviceops::GetFlashSectorSize(LONG* s)
{
    return AnswerGeometry(s, &DeviceOpsEngine::GetFlashSectorSize);
}

HRESULT CDeviceops::SetBank(LONG bank)
{
    return OnEngine("Deviceops::SetBank", [&](DeviceOpsEngine& engine) { return engine.SetBank(bank); });
}

HRESULT CDeviceops::SetCom(IUnknown* programDevice, IUnknown* port, IUnknown* transport)
{
    // Replacing the engine changes what an operation on the old link uses.
    return PassThrough<CZelmException>([&]() -> HRESULT {
        // This copy keeps the old lock alive while Exclusive holds it, although Wire clears
        // linkOperation_ during the call. On the first SetCom there is no lock yet and Wire runs
        // directly.
        const std::shared_ptr<OperationLock> old = LinkLock();
        return old ? Exclusive(*old, "Deviceops::SetCom",
                               [&] { return Wire(programDevice, port, transport); })
                   : Wire(programDevice, port, transport);
    });
}

HRESULT CDeviceops::Wire(IUnknown* programDevice, IUnknown* port, IUnknown* transport)
{
    std::shared_ptr<OperationLock> linkLock;
    // The transport is asked before lock_ is taken, so the object is not held during that call.
    // The outcome is judged only after the old engine has been dropped.
    const HRESULT told = LinkOperationLock(transport, linkLock);
    const winsupport::CriticalSectionLock hold(lock_);
    // The old engine and its link lock go first, whatever follows. A SetCom that fails below
    // therefore leaves the object without an engine, and engine calls answer E_FAIL instead of
    // continuing on the old link.
    engine_.reset();
    const auto setLinkLock = [&](std::shared_ptr<OperationLock> lock) {
        const std::lock_guard guard(linkMutex_);
        linkOperation_ = std::move(lock);
    };
    setLinkLock(nullptr);
    if (FAILED(told)) {
        // Kept as the last error so that the client gets this text with the failure code.
        lastError_ = LinkNotToldText;
        return told;
    }
    // Lent for the call only: the engine keeps none of them but the link.
    ProgramDeviceProxy device(programDevice);
    ProgrammerPortProxy portProxy(port);
    IUnknown* programmer = nullptr;
    device.GetProgrammer(&programmer); // borrowed
    ProgrammerProxy programmerProxy(programmer);
    IceHighWayProxy podLink(transport);
    if (!podLink.Interface()) {
        return E_FAIL;
    }
    auto engine = std::make_unique<IceDeviceOpsEngine>();
    engine->Attach(&portProxy, &programmerProxy, &podLink);
    engine_ = std::move(engine);
    // Published after the engine is in place. LinkLock does not take lock_, so another thread can
    // see the new lock at once; it then waits for lock_ in OnEngine and finds the new engine
    // there.
    setLinkLock(std::move(linkLock));
    return S_OK;
}

HRESULT CDeviceops::DoRelease()
{
    // Releases nothing: the engine and its pod link stay until the next SetCom or FinalRelease.
    return S_OK;
}

HRESULT CDeviceops::SetParameters(LONG a, LONG b, LONG c)
{
    return OnEngine("Deviceops::SetParameters", [&](DeviceOpsEngine& engine) { return engine.SetParameters(a, b, c); });
}
