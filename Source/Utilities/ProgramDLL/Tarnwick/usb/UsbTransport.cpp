// The USB transports: opening and closing the link, each link operation
// through the cache, the link tests, and closing on removal.
#include "UsbTransport.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "PodAddressMap.h"
#include "PodLinkErrors.h"
#include "UsbInstanceId.h"
#include "ZelmException.h"

namespace {

// Init cuts this prefix off the port name to get the serial number it expects; sizeof counts the
// terminating null, hence the minus 1 there.
constexpr char kPortPrefix[] = "USB/";

// Why a link closed, as a later call on it says.
constexpr char kStoppedOnRead[] = "the pod stopped answering (a read got no reply)";
constexpr char kStoppedOnWrite[] = "the pod stopped answering (a write was not taken)";
constexpr char kStoppedOnStatus[] = "the pod stopped answering (its status could not be read)";
constexpr char kFailedAliveTest[] = "the pod failed its liveness test";
constexpr char kLeftTheBus[] = "the pod was removed";

// A failed Read or Write that closed the link: what the transfer said, as
// "A read failed: the pod stalled endpoint 0x86; the link is closed.", or
// `plain` when the failure said nothing.
[[noreturn]] void ThrowClosing(HRESULT code, const char* what, const std::string& cause,
                               const char* plain)
{
    if (cause.empty()) {
        throw CZelmException(code, plain);
    }
    std::string said = cause;
    if (said.back() == '.') {
        said.pop_back();
    }
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values, which bytes above 0x7F would give where char is signed.
    said[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(said[0])));
    throw CZelmException(code, std::string(what) + " failed: " + said + "; the link is closed.");
}

// A reason is placed in the middle of a sentence, as in "The USB link is not open: the pod was
// removed.", so the reason texts start in lower case and carry no full stop. A null reason gives
// the short message.
[[noreturn]] void ThrowNotOpen(const char* because)
{
    throw CZelmException(ICE_E_NOTOPEN, because ? std::string("The USB link is not open: ") +
                                                      because + "."
                                                : std::string("The USB link is not open."));
}

} // namespace

// Holds the link for one operation. A close asked for while the link was held elsewhere is carried
// out here, before the operation looks at linkOpen_, so RequireOpen has to come after this object
// is made. Operations nest (ReadModifyWrite calls Read and Write), so the lock must allow the same
// thread to enter it again.
CUsbTransport::LinkUse::LinkUse(CUsbTransport& transport) : transport_(transport)
{
    transport_.useLock_.Enter();
    transport_.CloseIfAsked();
}

CUsbTransport::LinkUse::~LinkUse()
{
    transport_.CloseIfAsked();
    transport_.useLock_.Leave();
    // A close asked for between the check above and the release found the
    // link held: the asker left it to this call.
    if (transport_.closeAsked_ && transport_.linkOpen_) {
        // Trying is enough: if another call has taken the link meanwhile, that call's own LinkUse
        // does the close.
        winsupport::CriticalSectionTryLock hold(transport_.useLock_);
        if (hold.Owns()) {
            transport_.CloseIfAsked();
        }
    }
}

CUsbTransport::CUsbTransport(const DeviceAccessTable* table, CacheClock clock)
    : table_(table), clock_(std::move(clock))
{
}

// The watch is ended before the lock is taken; CloseNow then finds notifyThread_ still set and
// repeats the Unwatch with false.
CUsbTransport::~CUsbTransport()
{
    if (notifyThread_) {
        notifyThread_->Unwatch(*this, true);
    }
    winsupport::CriticalSectionLock hold(useLock_);
    CloseNow();
}

std::unique_ptr<CUSBCore> CUsbTransport::MakeCore(const DeviceAccessTable* table)
{
    return std::make_unique<CUSBCore>(table);
}

std::unique_ptr<CIceCache> CUsbTransport::MakeCache(CacheClock clock)
{
    return std::make_unique<CIceCache>(std::move(clock));
}

HRESULT CUsbTransport::Init(std::uint8_t index, const GUID& guid, const std::string& portName,
                            const std::string& basePath, const std::string& firmwarePath,
                            PortLock lock)
{
    winsupport::CriticalSectionLock hold(useLock_);
    // The port lock is taken over before anything can fail, so that CloseNow releases it on the
    // error paths below.
    portLock_ = std::move(lock);
    portName_ = portName;
    guid_ = guid;
    core_ = MakeCore(table_);
    cache_ = MakeCache(clock_);
    cache_->Attach(*core_);
    // The download comes after the serial check, so that nothing is loaded
    // into a pod that another link may be driving.
    if (FAILED(core_->Open(index, guid, basePath, std::string()))) {
        CloseNow();
        return E_FAIL;
    }
    // "USB/AB12" gives "AB12". std::min keeps substr from throwing on a name shorter than the
    // prefix: "USB" starts at 3 and gives an empty string. The pod's serial is upper-cased before
    // the comparison but this text is not, so the port name must come in upper case.
    const std::string wanted = portName.substr(std::min(portName.size(), sizeof kPortPrefix - 1));
    if (ToUpperAscii(core_->SerialNumber()) != wanted) {
        CloseNow();
        return ICE_E_BADPORT;
    }
    if (!firmwarePath.empty()) {
        core_->DownloadFirmware(basePath, firmwarePath);
    }
    // Set last, so a link that failed a step above with an error return stays closed to
    // RequireOpen.
    linkOpen_ = true;
    return S_OK;
}

void CUsbTransport::WatchRemoval(std::shared_ptr<CUsbNotifyThread> thread)
{
    winsupport::CriticalSectionLock hold(useLock_);
    // Without an open link there is no device handle to watch, and the thread is then not kept
    // either.
    if (!thread || !linkOpen_ || !core_->Device()) {
        return;
    }
    notifyThread_ = std::move(thread);
    const deviceaccess::Device& device = core_->Device()->Handle();
    notifyThread_->Watch(*this, *device.Table(), device.Handle());
}

void CUsbTransport::Close()
{
    // Only a removal closes a link without a reason of its own.
    const char* none = nullptr;
    // The exchange stores a reason just when none is there yet, so the first cause of a close is
    // the one later calls report.
    closedBecause_.compare_exchange_strong(none, kLeftTheBus);
    // The flag is set before the lock is tried: if another thread holds the link, its LinkUse sees
    // the flag on the way out and closes in this call's place.
    closeAsked_ = true;
    // Never waits: on the notify thread a call may hold the link.
    winsupport::CriticalSectionTryLock hold(useLock_);
    if (hold.Owns()) {
        CloseNow();
    }
}

// The pointer itself is stored, not a copy of the text, so `why` must outlive the transport; the
// constants at the top of the file do. Called from an operation, whose thread already holds the
// lock, the close happens at once.
void CUsbTransport::CloseBecause(const char* why)
{
    const char* none = nullptr;
    closedBecause_.compare_exchange_strong(none, why);
    Close();
}

void CUsbTransport::OnDeviceRemoved(const std::string& portName)
{
    // The match is exact, including case, against the name given to Init; the removal of another
    // pod leaves this link alone.
    if (portName == portName_) {
        Close();
    }
}

void CUsbTransport::CloseIfAsked() noexcept
{
    if (closeAsked_) {
        CloseNow();
    }
}

// Call with useLock_ held. It can run repeatedly for one link, since CloseIfAsked calls it
// whenever closeAsked_ is set. core_ and cache_ are closed or left as they are but not freed, so
// an operation still unwinding can use its pointers.
void CUsbTransport::CloseNow() noexcept
{
    linkOpen_ = false;
    // The notice goes before the handle it watches.
    if (notifyThread_) {
        notifyThread_->Unwatch(*this, false);
    }
    if (core_) {
        // This function is noexcept, so an exception leaving Close would end the process; it is
        // written to the debugger output instead, and the port lock is still released below.
        try {
            core_->Close();
        } catch (const std::exception& failure) {
            ::OutputDebugStringA((std::string("USB link: ") + failure.what() + "\n").c_str());
        } catch (...) {
            ::OutputDebugStringA("USB link: the device did not close cleanly\n");
        }
    }
    portLock_.Release();
}

void CUsbTransport::RequireOpen() const
{
    if (!linkOpen_) {
        ThrowNotOpen(closedBecause_);
    }
}

// Turns a CUSBCoreException into ICE_E_READFAILED with the core's code in the text; other
// exceptions pass through unchanged. The link is not closed here, unlike after a failed Read or
// Write. The return type is deduced from the body, so this definition must stay above its callers.
template <typename Body> auto CUsbTransport::CoreFailuresAsReadFailed(Body&& body)
{
    try {
        return body();
    } catch (const CUSBCoreException& failure) {
        throw CZelmException(ICE_E_READFAILED, "The pod status could not be read (" +
                                                   std::to_string(failure.Code()) + ").");
    }
}

HRESULT CUsbTransport::RunCommand(ByteVector& sequence)
{
    LinkUse use(*this);
    RequireOpen();
    return CoreFailuresAsReadFailed([&] { return cache_->RunCommand(sequence); });
}

HRESULT CUsbTransport::SetCacheParameters(const std::uint8_t* parameters)
{
    if (!parameters) {
        return E_POINTER;
    }
    std::uint32_t word = 0;
    // Reads four bytes in the machine's order, so the caller must supply at least that many;
    // memcpy makes their alignment irrelevant. On little-endian Windows, 02 01 00 00 gives 0x0102.
    std::memcpy(&word, parameters, sizeof word);
    LinkUse use(*this);
    return cache_ ? cache_->SetCacheParameters(word) : E_FAIL;
}

bool CUsbTransport::IsLinkOpen()
{
    return linkOpen_ && !closeAsked_;
}

HRESULT CUsbTransport::ProgramFPGA(const std::uint8_t* bitstream, std::uint32_t count)
{
    LinkUse use(*this);
    if (!linkOpen_) {
        return ICE_E_NOTOPEN; // not the success of a load that never ran
    }
    // The longer limit covers the load alone: both the normal path and the catch below put
    // kLinkTimeoutMs in place before leaving.
    core_->SetTimeout(kFpgaTimeoutMs);
    HRESULT result = E_FAIL;
    try {
        result = core_->ProgramFPGA({bitstream, count});
    } catch (...) {
        core_->SetTimeout(kLinkTimeoutMs);
        throw;
    }
    // A load that returns a failure clears the flag, and the cache is enabled afterwards whatever
    // the result. When the load throws, neither step is reached.
    fpgaLoaded_ = SUCCEEDED(result);
    core_->SetTimeout(kLinkTimeoutMs);
    cache_->Enable();
    return result;
}

void CUsbTransport::Write(std::uint8_t space, std::uint16_t address, std::uint8_t data)
{
    LinkUse use(*this);
    RequireOpen();
    constexpr char kPlain[] = "The pod did not take a write; the link is closed.";
    try {
        cache_->Write(space, address, data);
    } catch (const CZelmException& failure) {
        // The close comes before the throw, so the link is already down when the caller sees the
        // error. The same order is kept in the branch below and in Read.
        CloseBecause(kStoppedOnWrite);
        ThrowClosing(ICE_E_WRITEFAILED, "A write", failure.Text(), kPlain);
    } catch (...) {
        CloseBecause(kStoppedOnWrite);
        throw CZelmException(ICE_E_WRITEFAILED, kPlain);
    }
}

std::uint8_t CUsbTransport::Read(std::uint8_t space, std::uint16_t address)
{
    LinkUse use(*this);
    RequireOpen();
    constexpr char kPlain[] = "The pod did not answer a read; the link is closed.";
    try {
        // The value comes through the cache, so whether the pod is asked at all is the cache's
        // decision.
        return cache_->Read(space, address);
    } catch (const CZelmException& failure) {
        CloseBecause(kStoppedOnRead);
        ThrowClosing(ICE_E_READFAILED, "A read", failure.Text(), kPlain);
    } catch (...) {
        CloseBecause(kStoppedOnRead);
        throw CZelmException(ICE_E_READFAILED, kPlain);
    }
}

std::uint8_t CUsbTransport::ReadModifyWrite(std::uint8_t space, std::uint16_t address,
                                            std::uint8_t mask, std::uint8_t value)
{
    // Held over both calls so that no other thread's operation falls between the read and the
    // write. Read and Write check the link themselves; if it closes in between, Write throws.
    LinkUse use(*this);
    const std::uint8_t old = Read(space, address);
    // Bits set in the mask come from value, the others from old: old 0xF0, mask 0x0F and value
    // 0x35 write 0xF5. The caller gets the old byte back.
    Write(space, address, static_cast<std::uint8_t>((old & ~mask) | (mask & value)));
    return old;
}

void CUsbTransport::WriteRange(std::uint8_t space, std::uint16_t start, const ByteVector& data)
{
    LinkUse use(*this);
    RequireOpen();
    // The range becomes a command sequence, and WriteCmdSequence translates its core failures, so
    // no wrapper is needed here.
    WriteCmdSequence(WriteRangeRecords(space, start, data));
}

void CUsbTransport::ReadRange(std::uint8_t space, std::uint16_t start, ByteVector& data)
{
    LinkUse use(*this);
    RequireOpen();
    CoreFailuresAsReadFailed([&] { cache_->ReadRange(space, start, data); });
}

void CUsbTransport::WriteCmdSequence(const ByteVector& sequence)
{
    LinkUse use(*this);
    RequireOpen();
    CoreFailuresAsReadFailed([&] { cache_->WriteCmdSequence(sequence); });
}

void CUsbTransport::ReadIndirect(std::uint8_t space, const AddressVector& addresses,
                                 ByteVector& data)
{
    LinkUse use(*this);
    RequireOpen();
    CoreFailuresAsReadFailed([&] { cache_->ReadIndirect(space, addresses, data); });
}

// A core failure during this poll closes the link, where the block operations above report it and
// leave the link open.
bool CUsbTransport::TestInterruptFlag()
{
    LinkUse use(*this);
    RequireOpen();
    try {
        return cache_->PollStatus();
    } catch (const CUSBCoreException&) {
        CloseBecause(kStoppedOnStatus);
        throw CZelmException(ICE_E_READFAILED,
                             "The pod status could not be read; the link is closed.");
    }
}

// Does not require an open link: without a cache it does nothing, and on a closed link it still
// reaches the cache rather than throwing.
void CUsbTransport::ClearInterruptFlag()
{
    LinkUse use(*this);
    if (cache_) {
        cache_->ClearInterruptFlag();
    }
}

// The write and the read each take the link separately; a caller that must keep other threads from
// changing the register in between holds a LinkUse around this, as TransportIntegrity does.
std::uint8_t CUsbTransport::LinkTest(std::uint8_t value)
{
    Write(PodSpace::Registers, PodRegister::LinkTest, value);
    return Read(PodSpace::Registers, PodRegister::LinkTest);
}

HRESULT CUsbTransport::TransportIntegrity()
{
    LinkUse use(*this);
    // Outside the try blocks, so a link that is already closed throws, while failures during the
    // test come back as result codes.
    RequireOpen();
    std::uint8_t first = 0;
    try {
        first = LinkTest(kLinkTestFirst);
    } catch (const CZelmException&) {
        return ICE_E_INTEGRITYMISMATCH;
    }
    // The first answer is compared with the known bad answer alone; a different wrong value goes
    // on to the bit test, which decides.
    if (first == kLinkTestBadAnswer) {
        return ICE_E_INTEGRITY;
    }
    try {
        for (unsigned bit = 0; bit < 8; ++bit) {
            // One set bit walks through the byte, 0x01, 0x02, up to 0x80, so a data line that is
            // stuck or joined to another shows as a wrong echo.
            const auto value = static_cast<std::uint8_t>(1u << bit);
            if (LinkTest(value) != value) {
                return ICE_E_INTEGRITYMISMATCH;
            }
        }
    } catch (const CZelmException& failure) {
        return failure.Code();
    }
    return S_OK;
}

HRESULT CUsbTransport::IsIceAlive()
{
    LinkUse use(*this);
    if (!linkOpen_) {
        return E_FAIL;
    }
    bool alive = false;
    try {
        Write(PodSpace::Registers, PodRegister::LinkTest, kAliveTest);
        // A write to a second register comes between the test value and its read-back, so the
        // answer must be what the link test register kept, not an echo of the last byte sent.
        Write(PodSpace::Registers, PodRegister::Status, kAliveStatusWrite);
        alive = Read(PodSpace::Registers, PodRegister::LinkTest) == kAliveTest;
    } catch (const CZelmException&) {
        alive = false;
    }
    if (!alive) {
        // If a Write or Read above failed, it has already stored its own reason and closed the
        // link; this text therefore stands for a pod that answered with the wrong value, unless a
        // reason was there before.
        CloseBecause(kFailedAliveTest);
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CUsbTransport::Disable_Cache()
{
    LinkUse use(*this);
    if (cache_) {
        cache_->Disable();
    }
    return S_OK;
}

HRESULT CUsbTransport::Enable_Cache()
{
    LinkUse use(*this);
    if (cache_) {
        cache_->Enable();
    }
    return S_OK;
}

HRESULT CUsbTransport::GetGuid(GUID& guid)
{
    // Read without taking the link, so it does not wait for a running operation.
    guid = guid_;
    return S_OK;
}

HRESULT CUsbTransport::SetRamPage(std::uint8_t page)
{
    LinkUse use(*this);
    if (cache_) {
        cache_->SetRamPage(page);
    }
    return S_OK;
}

HRESULT CUsbTransport::GetRamPage(std::uint8_t& page)
{
    LinkUse use(*this);
    // Before Init has made a cache there is no page to report, and the answer is 0 with S_OK.
    page = cache_ ? cache_->GetRamPage() : 0;
    return S_OK;
}

HRESULT CUsbTransport::SetTimeout(std::uint32_t milliseconds)
{
    LinkUse use(*this);
    if (core_) {
        core_->SetTimeout(milliseconds);
    }
    // The result is the previous time-out, not a status: after SetTimeout(5000), SetTimeout(2000)
    // returns 5000. The value is recorded even when there is no core to pass it to.
    return static_cast<HRESULT>(std::exchange(lastTimeout_, milliseconds));
}

CVornUsbTransport::~CVornUsbTransport() = default;

// With MakeCache below, this supplies the Vorn core and cache in place of the base pair; opening,
// locking and closing stay those of CUsbTransport.
std::unique_ptr<CUSBCore> CVornUsbTransport::MakeCore(const DeviceAccessTable* table)
{
    return std::make_unique<CVornUSBCore>(table);
}

std::unique_ptr<CIceCache> CVornUsbTransport::MakeCache(CacheClock clock)
{
    return std::make_unique<CVornIceCache>(std::move(clock));
}
