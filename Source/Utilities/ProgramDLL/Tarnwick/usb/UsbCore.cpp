// Opening a pod, its endpoints, and the pod protocol on the bulk endpoints.
#include "UsbCore.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "PodLinkErrors.h"
#include "UsbCoreCommands.h"
#include "ZelmException.h"

namespace {

// The opening bytes of a status request; ReadPodStatus fills the rest up to CPodStatus::kSize with
// zeros.
constexpr std::uint8_t kStatusRequest[] = {0x40, 0x01};

// The requests of one exchange, and what became of them.
struct ExchangeTransfers {
    CUsbEndpoint& out;
    CUsbEndpoint& in;
    UsbTransfer outTransfer;
    UsbTransfer inTransfer;

    // A request may finish while it is being submitted, so Completed counts as issued as well as
    // Pending.
    bool Issued(const UsbTransfer& transfer) const noexcept
    {
        return transfer.GetState() == UsbTransfer::State::Completed ||
               transfer.GetState() == UsbTransfer::State::Pending;
    }

    // Waits for the requests that pend, together, up to the time-out.
    bool Wait(DWORD timeoutMs)
    {
        HANDLE events[2];
        DWORD count = 0;
        for (const UsbTransfer* transfer : {&outTransfer, &inTransfer}) {
            if (transfer->Outstanding()) {
                events[count++] = transfer->Event();
            }
        }
        if (count == 0) {
            return true;
        }
        // One wait for both requests means the time-out covers the exchange as a whole, not each
        // direction in turn.
        const DWORD waited = ::WaitForMultipleObjects(count, events, TRUE, timeoutMs);
        // With two events, success is WAIT_OBJECT_0 or the value after it. WAIT_TIMEOUT and
        // WAIT_FAILED both lie above that range, so a wait that itself fails is handled like a
        // time-out.
        if (waited >= WAIT_OBJECT_0 + count) {
            return false;
        }
        outTransfer.Returned();
        inTransfer.Returned();
        return true;
    }

    // Aborts and resets the pipes (every one, or those with a request still
    // out), then waits for their requests to come back.
    void Recover(bool everyPipe)
    {
        // A pipe is aborted before it is reset, so that no request is still running on it when its
        // state is cleared.
        for (auto [endpoint, transfer] :
             {std::pair{&out, &outTransfer}, std::pair{&in, &inTransfer}}) {
            if (everyPipe || transfer->Outstanding()) {
                endpoint->AbortPipe();
                endpoint->ResetPipe();
            }
        }
        // The requests use buffers and events that belong to the callers' frames, so control must
        // not go back while the driver still holds one. Both pipes have been dealt with by now, so
        // neither wait depends on the other pipe.
        outTransfer.WaitReturned();
        inTransfer.WaitReturned();
    }
};

constexpr std::uint32_t kUsbdStatusStall = 0xC0000004;
constexpr std::uint32_t kUsbdStatusCanceled = 0xC0010000; // with a failure of its own: not sent
constexpr std::uint32_t kNtStatusCancelled = 0xC0000120;

// What the pod or the driver did to one transfer of an exchange; empty when
// it came back whole, or was only ended by the host's own abort.
std::string TransferFault(const CUsbEndpoint& endpoint, const UsbTransfer& transfer, bool done)
{
    char text[128] = "";
    const unsigned address = endpoint.Address();
    const auto state = transfer.GetState();
    // A request that did not start is explained by its own submit error; the endpoint's USBD and
    // NT statuses are consulted only for one that ran.
    if (state == UsbTransfer::State::NotIssued || state == UsbTransfer::State::Failed) {
        std::snprintf(text, sizeof text,
                      "the transfer on endpoint 0x%02X did not start (error %lu)", address,
                      static_cast<unsigned long>(transfer.SubmitError()));
        return text;
    }
    const std::uint32_t usbd = endpoint.UsbdStatus();
    const std::uint32_t nt = endpoint.NtStatus();
    // A cancelled transfer is the result of Recover aborting the pipe. Returning empty here lets
    // ExchangeFailure report the time-out behind it instead of blaming the endpoint.
    if (done || nt == kNtStatusCancelled || (usbd == 0 && nt == 0)) {
        return {};
    }
    if (usbd == kUsbdStatusStall) {
        std::snprintf(text, sizeof text, "the pod stalled endpoint 0x%02X", address);
    } else if (usbd == 0 || usbd == kUsbdStatusCanceled) {
        // The driver answered without a transfer on the bus.
        std::snprintf(text, sizeof text,
                      "the transfer on endpoint 0x%02X did not start (status 0x%08lX)", address,
                      static_cast<unsigned long>(nt));
    } else {
        std::snprintf(text, sizeof text,
                      "the transfer on endpoint 0x%02X failed (USBD status 0x%08lX)", address,
                      static_cast<unsigned long>(usbd));
    }
    return text;
}

// Why an exchange failed, as one sentence: what happened to its transfers
// first, then a time-out, then a short transfer; empty when none of these
// tells.
std::string ExchangeFailure(const ExchangeTransfers& exchange, bool outDone, bool inDone,
                            bool waited, std::uint32_t timeoutMs, std::uint32_t outLength,
                            std::uint32_t outWanted, std::uint32_t inLength, std::uint32_t inWanted)
{
    // The OUT transfer is examined first because a request that did not get through also explains
    // a missing reply; the IN transfer is asked only when OUT has nothing to tell.
    std::string fault = TransferFault(exchange.out, exchange.outTransfer, outDone);
    if (fault.empty()) {
        fault = TransferFault(exchange.in, exchange.inTransfer, inDone);
    }
    char text[128];
    if (!fault.empty()) {
        // The fault is copied into the buffer so that capitalising the first letter and adding the
        // full stop below serve every branch alike.
        std::snprintf(text, sizeof text, "%s", fault.c_str());
    } else if (!waited) {
        std::snprintf(text, sizeof text, "the pod did not answer within %lu ms",
                      static_cast<unsigned long>(timeoutMs));
    } else if (outLength != outWanted) {
        std::snprintf(text, sizeof text, "endpoint 0x%02X took %lu of %lu bytes",
                      unsigned{exchange.out.Address()}, static_cast<unsigned long>(outLength),
                      static_cast<unsigned long>(outWanted));
    } else if (inLength != inWanted) {
        std::snprintf(text, sizeof text,
                      "the pod's reply on endpoint 0x%02X was short (%lu of %lu bytes)",
                      unsigned{exchange.in.Address()}, static_cast<unsigned long>(inLength),
                      static_cast<unsigned long>(inWanted));
    } else {
        // Empty tells Transact to use its own general sentence when it throws.
        return {};
    }
    // toupper is defined only for EOF and unsigned char values, hence the inner cast.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return std::string(text) + ".";
}

} // namespace

void CPodStatus::Stamp() noexcept
{
    // The stamp is in performance-counter ticks, the unit in which register blocks compare a
    // status with their invalidation time.
    LARGE_INTEGER counter{};
    ::QueryPerformanceCounter(&counter);
    time_ = counter.QuadPart;
}

CUSBCore::CUSBCore(const DeviceAccessTable* table) noexcept : table_(table) {}

CUSBCore::~CUSBCore()
{
    // The commands object was built over this core, so it goes while the device is still there.
    commands_.reset();
    device_.reset(); // its destructor reports a failing close, never throws
}

void CUSBCore::ClearEndpointSlots() noexcept
{
    // These pointers do not own their endpoints, which belong to the device. They have to be
    // cleared before the device is closed or replaced, or an exchange would use endpoints that are
    // gone.
    slots_.fill(nullptr);
    statusIn_ = nullptr;
    statusOut_ = nullptr;
}

HRESULT CUSBCore::Open(std::uint8_t index, const GUID& guid, const std::string& basePath,
                       const std::string& firmwarePath)
{
    basePath_ = basePath;
    firmwarePath_ = firmwarePath;
    // The endpoints found before belong to the device being replaced.
    ClearEndpointSlots();
    commands_.reset();
    device_.reset();
    device_ = std::make_unique<CUsbDevice>(nullptr, guid, table_);
    // After a failed open the slots stay empty, so a later exchange throws "no such endpoint"
    // instead of reaching the old device.
    if (!device_->Open(index)) {
        return E_FAIL;
    }
    if (!firmwarePath.empty()) {
        DownloadFirmware(basePath, firmwarePath);
    }
    statusIn_ = LookUpAddress(kStatusInAddress);
    if (statusIn_) {
        statusIn_->SetTimeout(kStatusInTimeoutMs);
    }
    statusOut_ = LookUpAddress(kStatusOutAddress);
    // The call for 2 already scans the whole list and fills all four slots it can; the later calls
    // scan again only when their own slot is still empty.
    for (const std::uint8_t number : {2, 4, 6, 8}) {
        LookUpNumberedEndpoints(number);
    }
    // An earlier link (in this process or another) may have left a pipe
    // halted or a reply unread.
    Resynchronise();
    return S_OK;
}

void CUSBCore::Resynchronise()
{
    std::vector<CUsbEndpoint*> pipes;
    // A numbered slot can hold the same endpoint as a status pointer, so duplicates are dropped
    // and a pipe is reset once.
    for (CUsbEndpoint* endpoint :
         {statusOut_, statusIn_, slots_[2], slots_[4], slots_[6], slots_[8]}) {
        if (endpoint && std::find(pipes.begin(), pipes.end(), endpoint) == pipes.end()) {
            pipes.push_back(endpoint);
        }
    }
    // The resets come before the drain because a halted pipe would refuse the reads that empty it.
    for (CUsbEndpoint* pipe : pipes) {
        pipe->ResetPipe();
    }
    DrainInPipes();
}

void CUSBCore::DrainInPipes()
{
    // The flag is cleared before the reads and set again at the end if a pipe needs a reset, so
    // that the next Transact drains once more.
    outOfStep_ = false;
    std::vector<CUsbEndpoint*> pipes;
    for (CUsbEndpoint* endpoint : {statusIn_, slots_[6], slots_[8]}) {
        if (endpoint && endpoint->IsIn() &&
            std::find(pipes.begin(), pipes.end(), endpoint) == pipes.end()) {
            pipes.push_back(endpoint);
        }
    }
    // What arrives here is thrown away: CompleteTransfer is given an empty span below and only the
    // length matters.
    const std::vector<std::uint8_t> room(kDrainReadBytes, 0);
    // The limit on rounds keeps a pipe that goes on delivering data from holding the caller here
    // for ever.
    for (std::size_t round = 0; round < kDrainRounds && !pipes.empty(); ++round) {
        // One read on each pipe at once, so that the pipes share one wait.
        std::vector<std::unique_ptr<UsbTransfer>> reads;
        std::vector<HANDLE> events;
        for (CUsbEndpoint* pipe : pipes) {
            reads.push_back(std::make_unique<UsbTransfer>());
            pipe->SubmitTransfer(room, *reads.back());
            if (reads.back()->Outstanding()) {
                events.push_back(reads.back()->Event());
            }
        }
        // Waiting on zero handles is an error, so the wait is skipped when no read is outstanding.
        // Its result is not needed, since each read is tested by itself afterwards.
        if (!events.empty()) {
            ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), TRUE,
                                     kDrainWaitMs);
        }
        std::vector<CUsbEndpoint*> more;
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            UsbTransfer& read = *reads[i];
            if (read.Outstanding()) {
                // The joint wait runs out as soon as one pipe stays silent, which is normal for an
                // empty pipe. This test without waiting finds the reads that did finish, so their
                // data counts and only the silent pipes are aborted.
                if (::WaitForSingleObject(read.Event(), 0) == WAIT_OBJECT_0) {
                    read.Returned();
                } else {
                    pipes[i]->AbortPipe(); // nothing more is waiting there
                    read.WaitReturned();
                }
            }
            std::uint32_t length = 0;
            // Only pipes that delivered something are read again. If statusIn_ returns 64 bytes
            // and endpoint 6 nothing, the next round reads statusIn_ alone; a round in which all
            // are silent ends the loop.
            if (pipes[i]->CompleteTransfer({}, length, read) && length > 0) {
                more.push_back(pipes[i]);
            }
        }
        pipes = std::move(more);
    }
    // A pipe that stalled while it was read may still hold a reply.
    for (CUsbEndpoint* endpoint : {statusIn_, slots_[6], slots_[8]}) {
        if (endpoint && endpoint->ResetDue()) {
            outOfStep_ = true;
        }
    }
}

CUsbEndpoint* CUSBCore::LookUpAddress(std::uint8_t address) const noexcept
{
    // Needs device_ to be set, which Open ensures before calling. The first endpoint with the
    // address wins, while the numbered slots take the last match.
    for (CUsbEndpoint* endpoint : device_->EndpointList()) {
        if (endpoint && endpoint->Address() == address) {
            return endpoint;
        }
    }
    return nullptr;
}

void CUSBCore::LookUpNumberedEndpoints(std::uint8_t number)
{
    if (number >= kEndpointSlots || slots_[number] || !device_) {
        return;
    }
    for (CUsbEndpoint* endpoint : device_->EndpointList()) {
        if (!endpoint) {
            continue;
        }
        const std::uint8_t found = endpoint->Number();
        if (found == 2 || found == 4 || found == 6 || found == 8) {
            slots_[found] = endpoint; // the last of a number in list order wins
        }
    }
}

CUsbEndpoint* CUSBCore::NumberedEndpoint(std::uint8_t number) const noexcept
{
    return number < kEndpointSlots ? slots_[number] : nullptr;
}

// Both lengths go in as the bytes wanted and come back as the bytes moved. A missing endpoint, a
// request that did not start, a time-out or a short transfer throws; E_FAIL is left for an
// exchange whose byte counts are right but where an endpoint reported failure. Either failure sets
// outOfStep_, except for a missing endpoint, so the next call drains the IN pipes before it sends.
HRESULT CUSBCore::Transact(CUsbEndpoint* out, CUsbEndpoint* in,
                           std::span<const std::uint8_t> outBytes, std::uint32_t& outLength,
                           std::span<std::uint8_t> inBytes, std::uint32_t& inLength)
{
    if (!out || !in) {
        outLength = 0;
        inLength = 0;
        throw CZelmException(ICE_E_READFAILED, "The pod has no such endpoint.");
    }
    // The length is capped at the buffer, so the first() calls below stay within their spans.
    const auto outWanted =
        static_cast<std::uint32_t>(std::min<std::size_t>(outLength, outBytes.size()));
    const auto inWanted =
        static_cast<std::uint32_t>(std::min<std::size_t>(inLength, inBytes.size()));
    out->SetTimeout(timeoutMs_);
    in->SetTimeout(timeoutMs_);
    if (outOfStep_) {
        DrainInPipes(); // what the pod sent late would pass for this reply
    }
    // Both before the OUT request: a reset of the IN pipe once the pod has
    // the request could drop its reply.
    out->ResetIfDue();
    in->ResetIfDue();

    ExchangeTransfers exchange{*out, *in, {}, {}};
    out->SubmitTransfer(outBytes.first(outWanted), exchange.outTransfer);
    // A request that never went, or failed at once, never completes: nothing
    // more is sent, and only what runs is waited for.
    bool issued = exchange.Issued(exchange.outTransfer);
    if (issued) {
        // The read is queued without waiting for the OUT transfer to finish, so it can already be
        // in place when the pod answers.
        in->SubmitTransfer(inBytes.first(inWanted), exchange.inTransfer);
        issued = exchange.Issued(exchange.inTransfer);
    }
    // False has two meanings here, a request that was not issued or a wait that ran out; `issued`
    // tells them apart for Recover.
    const bool waited = issued && exchange.Wait(timeoutMs_);
    if (!waited) {
        // After a time-out both pipes; else only the one whose request runs.
        exchange.Recover(issued);
    }
    // Both transfers are completed even after a failure, because the checks and the failure text
    // below need both lengths.
    const bool outDone = out->CompleteTransfer({}, outLength, exchange.outTransfer);
    const bool inDone =
        in->CompleteTransfer(inBytes.first(inWanted), inLength, exchange.inTransfer);
    const bool whole = waited && outLength == outWanted && inLength == inWanted;
    lastExchangeFault_.clear();
    // This covers more than the throw below: an endpoint that reports failure with the full byte
    // count still leaves the link in doubt.
    if (!whole || !outDone || !inDone) {
        outOfStep_ = true; // the pod may still answer this exchange
        lastExchangeFault_ = ExchangeFailure(exchange, outDone, inDone, waited, timeoutMs_,
                                             outLength, outWanted, inLength, inWanted);
    }
    if (!whole) {
        throw CZelmException(ICE_E_READFAILED, lastExchangeFault_.empty()
                                                   ? "The pod did not answer the exchange."
                                                   : lastExchangeFault_);
    }
    return outDone && inDone ? S_OK : E_FAIL;
}

// The pod answers with as many bytes as it was sent, so the reply takes the place of the request
// in `records`. If Transact throws, the swap is not reached and `records` still holds the request.
HRESULT CUSBCore::Exchange(CUsbEndpoint* out, CUsbEndpoint* in, ByteVector& records,
                           std::uint32_t& length)
{
    if (records.empty()) {
        // S_FALSE passes SUCCEEDED, so an exchange with no records counts as a success without
        // touching the pod.
        return S_FALSE;
    }
    if (!out || !in) {
        length = 0;
        throw CZelmException(ICE_E_READFAILED, "The pod has no such endpoint.");
    }
    length = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(records.size()));
    // Filled with 0xFF so that positions past the requested length read as 0xFF, not as data from
    // the pod.
    ByteVector reply(records.size(), 0xFF);
    std::uint32_t outLength = length;
    std::uint32_t inLength = length;
    const HRESULT result = Transact(out, in, records, outLength, reply, inLength);
    length = inLength;
    records = std::move(reply);
    return result;
}

HRESULT CUSBCore::RunCommand(ByteVector& records)
{
    auto length = static_cast<std::uint32_t>(records.size());
    return Exchange(slots_[4], slots_[6], records, length);
}

bool CUSBCore::Read(ByteVector& records, std::uint32_t& length)
{
    const std::size_t end = std::min<std::size_t>(length, records.size());
    // Only the first byte of a record carries the read flag. With four-byte records and a length
    // of 8, bytes 0 and 4 are marked and records past the length stay unmarked.
    for (std::size_t at = 0; at < end; at += IceCommandRecord::kSize) {
        records[at] |= IceCommandRecord::kReadFlag;
    }
    return SUCCEEDED(Exchange(slots_[4], slots_[6], records, length));
}

bool CUSBCore::ReadRange(std::uint8_t space, std::uint16_t start, ByteVector& out,
                         std::uint32_t& count)
{
    ByteVector records;
    records.reserve(out.size() * IceCommandRecord::kSize);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The cast wraps at the end of the space: from 0xFFFE, the third byte comes from 0x0000.
        const auto address = static_cast<std::uint16_t>(start + i);
        // A record is space, address high byte, address low byte, data. Address 0x1234 goes out as
        // 0x12, 0x34 with a data byte of 0 that the reply replaces; Read adds the read flag to the
        // space byte.
        records.insert(records.end(), {space, static_cast<std::uint8_t>(address >> 8),
                                       static_cast<std::uint8_t>(address), 0});
    }
    auto length = static_cast<std::uint32_t>(records.size());
    const bool read = Read(records, length);
    // The data byte is the fourth of its record, so out[2] comes from records[11]. The second
    // condition stops at the bytes that arrived and leaves the rest of `out` as the caller set it.
    for (std::size_t i = 0; i < out.size() && IceCommandRecord::kSize * i < length; ++i) {
        out[i] = records[IceCommandRecord::kSize * i + 3];
    }
    count = length / IceCommandRecord::kSize;
    return read;
}

bool CUSBCore::WriteBytes(std::span<const std::uint8_t> bytes, std::uint32_t& length)
{
    // WriteBuffer takes a vector it may change, so the caller's read-only bytes are copied first.
    ByteVector copy(bytes.begin(), bytes.end());
    return WriteBuffer(copy, length);
}

// Sends on endpoint 2 without reading a reply, so it neither checks nor changes outOfStep_. On
// success `length` becomes the bytes sent; when the transfer fails it keeps the caller's value,
// and with no endpoint 2 it is zero.
bool CUSBCore::WriteBuffer(ByteVector& bytes, std::uint32_t& length)
{
    CUsbEndpoint* endpoint = slots_[2];
    if (!endpoint) {
        length = 0;
        throw CZelmException(ICE_E_WRITEFAILED, "The pod has no endpoint 2.");
    }
    endpoint->SetTimeout(timeoutMs_);
    std::uint32_t sent = 0;
    const std::size_t wanted = std::min<std::size_t>(length, bytes.size());
    UsbTransfer transfer;
    endpoint->SubmitTransfer(std::span(bytes).first(wanted), transfer);
    const bool waited = endpoint->AwaitTransfer(transfer);
    const bool completed = endpoint->CompleteTransfer({}, sent, transfer);
    // Result and error are stored before the throw, so they can still be read after the exception.
    lastWriteResult_ = waited && completed;
    if (!lastWriteResult_) {
        lastWriteError_ = endpoint->LastSystemError();
        std::string fault = TransferFault(*endpoint, transfer, completed);
        // A time-out is named only when the transfer shows no fault of its own, the same
        // precedence as in ExchangeFailure.
        if (fault.empty() && !waited) {
            fault = "no answer within " + std::to_string(timeoutMs_) + " ms";
        }
        throw CZelmException(ICE_E_WRITEFAILED,
                             fault.empty() ? std::string("The pod did not take the records.")
                                           : "The pod did not take the records: " + fault + ".");
    }
    length = sent;
    return true;
}

const CPodStatus::Bytes& CUSBCore::ReadPodStatus()
{
    ByteVector request(CPodStatus::kSize, 0);
    std::copy(std::begin(kStatusRequest), std::end(kStatusRequest), request.begin());
    auto length = static_cast<std::uint32_t>(request.size());
    // On return `request` holds the pod's reply. If this throws, AcceptStatus is not reached and
    // the previous status keeps its bytes and its time.
    const HRESULT result = Exchange(statusOut_, statusIn_, request, length);
    CPodStatus::Bytes reply{};
    std::copy_n(request.begin(), reply.size(), reply.begin());
    // An exchange can succeed and still bring no usable status: a logic version equal to NoLogic
    // makes the reply bad.
    const bool good =
        SUCCEEDED(result) && reply[PodStatusByte::LogicVersion] != PodStatusByte::NoLogic;
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    // The reply is taken over even when it is bad, before the throw, so the stored bytes can be
    // those of a failed read. Such a reply gets no new time stamp.
    AcceptStatus(reply, good, now.QuadPart);
    if (!good) {
        throw CUSBCoreException(kStatusReadFailed);
    }
    return currentStatus_.GetBytes();
}

void CUSBCore::AcceptStatus(const CPodStatus::Bytes& reply, bool good, std::int64_t time) noexcept
{
    // This must come first, because both status objects are then set from lastStatus_.
    StoreStatus(reply);
    checkedStatus_.SetBytes(lastStatus_);
    currentStatus_.SetBytes(lastStatus_);
    if (good) {
        currentStatus_.Stamp(time);
    }
}

bool CUSBCore::InterruptPending() noexcept
{
    // The flag bit works in reverse: a cleared InterruptClear bit means an interrupt is pending.
    // The answer comes from the stored status, so ReadPodStatus has to run first for a current
    // one.
    interruptFlag_ = (currentStatus_[PodStatusByte::Flags] & PodStatusByte::InterruptClear) == 0;
    return interruptFlag_;
}

std::uint32_t CUSBCore::SetTimeout(std::uint32_t timeoutMs) noexcept
{
    // Returns the old value so a caller can put it back. The new one reaches the endpoints with
    // the next Transact or WriteBuffer, which set it on every call.
    return std::exchange(timeoutMs_, timeoutMs);
}

CUSBCoreCommands& CUSBCore::Commands()
{
    // Made on first use and dropped by Open and the destructor, so a reference obtained before a
    // new Open must not be kept.
    if (!commands_) {
        commands_ = std::make_unique<CUSBCoreCommands>(*this);
    }
    return *commands_;
}

CUsbControlEndpoint* CUSBCore::ControlEndpoint() const noexcept
{
    return device_ ? device_->ControlEndpoint() : nullptr;
}

void CUSBCore::Close()
{
    // The slots go first, so no pointer to an endpoint outlives the open device. The device object
    // itself stays, and the text and version getters below still ask it after a close.
    ClearEndpointSlots();
    if (device_) {
        device_->Close();
    }
}

std::string CUSBCore::SerialNumber() const
{
    // Without a device, as before the first Open, the text is empty; the getters that follow keep
    // the same rule.
    return device_ ? ToSystemText(device_->SerialNumber()) : std::string();
}

std::string CUSBCore::Location() const
{
    return device_ ? device_->Location() : std::string();
}

std::string CUSBCore::FriendlyName() const
{
    return device_ ? device_->FriendlyName() : std::string();
}

std::string CUSBCore::Manufacturer() const
{
    return device_ ? ToSystemText(device_->Manufacturer()) : std::string();
}

std::string CUSBCore::Product() const
{
    return device_ ? ToSystemText(device_->Product()) : std::string();
}

std::uint32_t CUSBCore::DriverVersion() const noexcept
{
    // Zero stands for no device, here and in UsbdiVersion.
    return device_ ? device_->DriverVersion() : 0;
}

std::uint32_t CUSBCore::UsbdiVersion() const noexcept
{
    return device_ ? device_->UsbdiVersion() : 0;
}

CVornUSBCore::~CVornUSBCore() = default;

bool CVornUSBCore::UsesBlockRead(std::uint8_t space) noexcept
{
    const std::uint8_t group = space & 0x38;
    // Bit 0x80 must be set, with bits 0x38 either zero and a nonzero low part, or equal to 0x20.
    // So 0x81 and 0xA0 use the block read, while 0x80, 0x88 and 0x01 do not; bit 0x40 plays no
    // part.
    return (space & 0x80) != 0 && ((group == 0 && (space & 0x07) != 0) || group == 0x20);
}

HRESULT CVornUSBCore::Open(std::uint8_t index, const GUID& guid, const std::string& basePath,
                           const std::string& firmwarePath)
{
    const HRESULT result = CUSBCore::Open(index, guid, basePath, firmwarePath);
    if (SUCCEEDED(result)) {
        LookUpNumberedEndpoints(8);
    }
    return result;
}

bool CVornUSBCore::Read(ByteVector& records, std::uint32_t& length)
{
    return CUSBCore::Read(records, length);
}

bool CVornUSBCore::ReadRange(std::uint8_t space, std::uint16_t start, ByteVector& out,
                             std::uint32_t& count)
{
    // Other spaces take the record read, which moves a whole record in each direction for every
    // byte.
    if (!UsesBlockRead(space)) {
        return CUSBCore::ReadRange(space, start, out, count);
    }
    // Three records: the count's low and high byte, then the first address.
    const auto n = static_cast<std::uint16_t>(out.size());
    // The count is split over the data bytes of the first two records: 512 bytes, 0x0200, send
    // 0x00 and then 0x02. The third record names the space and the start address, high byte first.
    const std::uint8_t command[kBlockReadCommandSize] = {0x80,
                                                         0x80,
                                                         0x00,
                                                         static_cast<std::uint8_t>(n),
                                                         0x80,
                                                         0x80,
                                                         0x01,
                                                         static_cast<std::uint8_t>(n >> 8),
                                                         space,
                                                         static_cast<std::uint8_t>(start >> 8),
                                                         static_cast<std::uint8_t>(start),
                                                         0x00};
    std::uint32_t commandLength = kBlockReadCommandSize;
    // The reply on endpoint 8 is plain data, written straight into `out` with no records to
    // unpack. Unlike in the base method, `count` is also an input: it must hold the bytes wanted
    // on entry, is capped at the size of `out`, and returns the bytes received.
    return SUCCEEDED(
        Transact(NumberedEndpoint(4), NumberedEndpoint(8), command, commandLength, out, count));
}
