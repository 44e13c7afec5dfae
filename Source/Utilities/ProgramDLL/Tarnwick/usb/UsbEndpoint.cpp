// Endpoint transfers: filling the transfer header, issuing the request,
// waiting with abort, and reading the result back within the buffer's bounds.
#include "UsbEndpoint.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Carries transfers to the driver as one buffer holding a header, optional isochronous packet
// entries and the data. Submission builds the header and ends in Issue, which records the outcome
// in the UsbTransfer; the caller then waits and calls CompleteTransfer to collect status and
// bytes, and RunTransfer chains all three. The transfer owns its buffer and overlapped request,
// and both must stay alive until the driver has let go of them. A failed non-control transfer
// marks the pipe for a reset, which the next pipe transfer performs before it is sent.
constexpr std::uint32_t kHeaderSize = sizeof(UsbTransferHeader);
// OVERLAPPEDs an endpoint keeps for its next transfers.
constexpr std::size_t kSpareRequests = 4;

UsbTransferHeader ReadHeader(const std::vector<std::uint8_t>& buffer) noexcept
{
    UsbTransferHeader header{};
    // Copied out because a byte vector is no header object. The buffer has to hold at least
    // kHeaderSize bytes, which Issue ensures by sizing it from a data offset that lies behind the
    // header.
    std::memcpy(&header, buffer.data(), kHeaderSize);
    return header;
}

constexpr std::uint32_t kNtStatusCancelled = 0xC0000120;
constexpr std::uint32_t kUsbdStatusCanceled = 0xC0010000;

// A request that came back cancelled was ended by an abort or a removal,
// not by the device: it leaves no halt behind.
bool Cancelled(DWORD error, const UsbTransferHeader& header) noexcept
{
    // One sign is enough, as a cancellation may show in the system error, the NT status or the
    // USBD status.
    return error == ERROR_OPERATION_ABORTED || header.NtStatus == kNtStatusCancelled ||
           header.UsbdStatus == kUsbdStatusCanceled;
}

} // namespace

UsbEndpointDescriptor
UsbEndpointDescriptor::FromBytes(std::span<const std::uint8_t, kSize> bytes) noexcept
{
    // The packet size is little-endian: bytes 0x00 0x02 give 0x0200, or 512.
    return {bytes[0],
            bytes[1],
            bytes[2],
            bytes[3],
            static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8),
            bytes[6]};
}

UsbTransfer::~UsbTransfer()
{
    // The driver may still write into the buffer and the OVERLAPPED, so a running request is
    // aborted and then waited for before the memory goes. The endpoint must therefore outlive its
    // transfers.
    if (Outstanding() && endpoint_) {
        endpoint_->AbortPipe();
    }
    WaitReturned();
    // Handed back only after the wait, so that a spare request is never one still in use.
    if (endpoint_ && request_) {
        endpoint_->TakeBack(std::move(request_));
    }
}

void UsbTransfer::WaitReturned() noexcept
{
    if (Outstanding()) {
        ::WaitForSingleObject(request_->Event(), INFINITE);
        returned_ = true;
    }
}

CUsbEndpoint::CUsbEndpoint(const deviceaccess::Device& device,
                           const UsbEndpointDescriptor& descriptor)
    : device_(device), descriptor_(descriptor),
      maxPacketSize_(UsbMaxPacketSize(descriptor.wMaxPacketSize))
{
    // Reserving here is what lets TakeBack add a request without allocating, as its noexcept
    // requires.
    spares_.reserve(kSpareRequests);
}

bool CUsbEndpoint::Issue(DWORD code, const UsbTransferHeader& header,
                         std::span<const std::uint8_t> data, UsbTransfer& transfer)
{
    transfer.endpoint_ = this;
    // Set before any early return, so a refused submission cannot be mistaken for the outcome of
    // an earlier one.
    transfer.state_ = UsbTransfer::State::NotIssued;
    transfer.dataOffset_ = header.DataOffset;
    transfer.dataLength_ = header.DataLength;
    transfer.isoPacketOffset_ = header.IsoPacketOffset;
    transfer.isoPacketLength_ = header.IsoPacketLength;
    if (!device_.IsOpen()) {
        return Refuse(transfer, ERROR_INVALID_HANDLE);
    }
    // A transfer that already has a request keeps it; otherwise one comes from the spares or is
    // newly made.
    if (!transfer.request_) {
        transfer.request_ = LendRequest();
    }
    if (!*transfer.request_) {
        return Refuse(transfer, ERROR_NOT_ENOUGH_MEMORY); // no event for it
    }
    // No request may be running on this transfer now, because assign may move the buffer. It also
    // zeroes the space between header and data, where the packet entries lie.
    transfer.buffer_.assign(std::size_t{header.DataOffset} + data.size(), 0);
    std::memcpy(transfer.buffer_.data(), &header, kHeaderSize);
    std::copy(data.begin(), data.end(), transfer.buffer_.begin() + header.DataOffset);

    const auto size = static_cast<DWORD>(transfer.buffer_.size());
    const deviceaccess::IoOutcome outcome =
        device_.IoControl(code, transfer.buffer_.data(), size, size, *transfer.request_->get());
    transfer.submitError_ = outcome.error;
    lastSystemError_ = outcome.error;
    switch (outcome.state) {
    case deviceaccess::IoState::Completed:
        transfer.state_ = UsbTransfer::State::Completed;
        break;
    case deviceaccess::IoState::Pending:
        transfer.state_ = UsbTransfer::State::Pending;
        break;
    case deviceaccess::IoState::Failed:
        transfer.state_ = UsbTransfer::State::Failed;
        break;
    }
    // True means that the request was handed over, not that it worked: an immediate failure also
    // gets here and shows only in the transfer's state and submitError_.
    return true;
}

std::unique_ptr<deviceaccess::OverlappedRequest> CUsbEndpoint::LendRequest()
{
    {
        // The lock covers just the list, and a new request is made after it has been released.
        std::lock_guard lock(sparesMutex_);
        if (!spares_.empty()) {
            auto request = std::move(spares_.back());
            spares_.pop_back();
            return request;
        }
    }
    return std::make_unique<deviceaccess::OverlappedRequest>();
}

void CUsbEndpoint::TakeBack(std::unique_ptr<deviceaccess::OverlappedRequest> request) noexcept
{
    std::lock_guard lock(sparesMutex_);
    // A request without an event, or a fifth spare, is not kept and is destroyed on return.
    if (*request && spares_.size() < kSpareRequests) {
        spares_.push_back(std::move(request)); // capacity reserved: never throws
    }
}

bool CUsbEndpoint::Refuse(UsbTransfer& transfer, DWORD error) noexcept
{
    // Submissions may be refused before they reach Issue, so the endpoint and state are set here
    // as well. AwaitTransfer and CompleteTransfer then both return false.
    transfer.endpoint_ = this;
    transfer.state_ = UsbTransfer::State::NotIssued;
    transfer.submitError_ = error;
    lastSystemError_ = error;
    return false;
}

bool CUsbEndpoint::IssuePipeTransfer(std::span<const std::uint8_t> data, std::uint32_t packets,
                                     UsbTransfer& transfer)
{
    // Computed in 64 bits so that a large packet count cannot wrap. The check below keeps the
    // whole buffer within a DWORD, which makes the narrowing casts that follow lossless.
    const std::uint64_t isoLength = std::uint64_t{packets} * sizeof(UsbIsoPacketEntry);
    if (kHeaderSize + isoLength + data.size() > std::numeric_limits<DWORD>::max()) {
        return Refuse(transfer, ERROR_INVALID_PARAMETER);
    }
    // A pipe left halted by an earlier failure is reset before the new request. If the reset
    // fails, the mark stays and the transfer is tried all the same.
    ResetIfDue();
    UsbTransferHeader header{};
    header.EndpointAddress = Address();
    header.IsoPacketOffset = packets ? kHeaderSize : 0;
    header.IsoPacketLength = static_cast<std::uint32_t>(isoLength);
    // The data follows the packet entries; without packets, the entry length is 0 and the data
    // starts right after the header.
    header.DataOffset = kHeaderSize + header.IsoPacketLength;
    header.DataLength = static_cast<std::uint32_t>(data.size());
    return Issue(IOCTL_USBDRV_PIPE_TRANSFER, header, data, transfer);
}

bool CUsbEndpoint::CompleteTransfer(std::span<std::uint8_t> data, std::uint32_t& length,
                                    UsbTransfer& transfer, std::vector<UsbIsoPacketEntry>* packets)
{
    // Cleared first, so each early return reports 0 bytes.
    length = 0;
    bytesTransferred_ = 0;
    if (transfer.state_ != UsbTransfer::State::Completed &&
        transfer.state_ != UsbTransfer::State::Pending) {
        return false; // never sent, or failed at once: nothing comes back
    }
    DWORD returned = 0;
    DWORD error = ERROR_SUCCESS;
    // Passing false asks for the result without waiting. A request still in progress gives
    // ERROR_IO_INCOMPLETE, and the caller can try again later.
    const bool succeeded =
        device_.OverlappedResult(*transfer.request_->get(), returned, false, error);
    if (!succeeded && error == ERROR_IO_INCOMPLETE) {
        lastSystemError_ = error;
        return false; // still running: its buffer stays with the transfer
    }
    // From here the driver is done with the buffer, so the destructor need neither abort nor wait.
    transfer.returned_ = true;
    if (!succeeded) {
        lastSystemError_ = error;
    }
    // Only the bytes the driver returned count, never more than were asked for.
    const std::uint32_t count =
        UsbTransferredCount(returned, transfer.dataOffset_, transfer.dataLength_);
    const UsbTransferHeader header = ReadHeader(transfer.buffer_);
    usbdStatus_ = header.UsbdStatus;
    ntStatus_ = header.NtStatus;
    // Bounded by the caller's span, while length reports the full count. A span smaller than the
    // one submitted gets fewer bytes than length says.
    const std::uint32_t copied =
        std::min<std::uint32_t>(count, static_cast<std::uint32_t>(data.size()));
    if (IsIn() && copied > 0) {
        std::copy_n(transfer.buffer_.begin() + transfer.dataOffset_, copied, data.begin());
    }
    // With nothing transferred, the caller's packet list is left as it was.
    if (packets && count > 0) {
        packets->assign(transfer.isoPacketLength_ / sizeof(UsbIsoPacketEntry), UsbIsoPacketEntry{});
        std::memcpy(packets->data(), transfer.buffer_.data() + transfer.isoPacketOffset_,
                    packets->size() * sizeof(UsbIsoPacketEntry));
    }
    bytesTransferred_ = count;
    length = count;
    const bool done = succeeded && usbdStatus_ == 0 && ntStatus_ == 0;
    // Control transfers are left out because a stalled default control pipe recovers with the next
    // setup packet.
    if (!done && !Cancelled(error, header) && TransferType() != UsbTransferType::Control) {
        resetDue_ = true;
    }
    return done;
}

bool CUsbEndpoint::AwaitTransfer(UsbTransfer& transfer)
{
    // Decided by what the submission answered: the thread's last error may
    // be left over from any earlier call.
    lastSystemError_ = transfer.submitError_;
    switch (transfer.state_) {
    case UsbTransfer::State::Completed:
        return true;
    case UsbTransfer::State::NotIssued:
    case UsbTransfer::State::Failed:
        return false;
    case UsbTransfer::State::Pending:
        break;
    }
    if (::WaitForSingleObject(transfer.Event(), timeoutMs_) == WAIT_OBJECT_0) {
        transfer.Returned();
        return true;
    }
    // The abort comes first: waiting without a limit for a silent device might never end. Once the
    // request has returned, its buffer can be read or freed.
    AbortPipe();
    transfer.WaitReturned();
    return false;
}

bool CUsbEndpoint::RunTransfer(std::span<std::uint8_t> data, std::uint32_t& length,
                               std::vector<UsbIsoPacketEntry>* packets)
{
    UsbTransfer transfer;
    // The result can be ignored, because a refused or failed submission makes both steps below
    // return false.
    SubmitTransfer(data, transfer);
    const bool done = AwaitTransfer(transfer);
    // Collected even after a timeout, so length and the statuses show what arrived before the
    // abort. The call still returns false then, as done is false.
    const bool completed = CompleteTransfer(data, length, transfer, packets);
    return done && completed;
}

bool CUsbEndpoint::WaitTransfer(UsbTransfer& transfer, DWORD timeoutMs)
{
    if (transfer.state_ == UsbTransfer::State::Completed) {
        return true;
    }
    // Unlike AwaitTransfer, a timeout here aborts nothing: the transfer goes on running and may be
    // waited for again.
    if (transfer.state_ != UsbTransfer::State::Pending ||
        ::WaitForSingleObject(transfer.Event(), timeoutMs) != WAIT_OBJECT_0) {
        return false;
    }
    transfer.Returned();
    return true;
}

bool CUsbEndpoint::PipeRequest(DWORD code)
{
    std::uint8_t address = Address();
    DWORD returned = 0;
    DWORD error = ERROR_SUCCESS;
    const bool done = device_.IoControlAndWait(code, &address, 1, nullptr, 0, returned, error);
    // Overwritten on success too, so an abort or reset replaces the error of the transfer before
    // it.
    lastSystemError_ = error;
    return done;
}

bool CUsbEndpoint::ResetPipe()
{
    const bool done = PipeRequest(IOCTL_USBDRV_RESET_PIPE);
    // A failed reset leaves the mark set, so the next pipe transfer tries again.
    if (done) {
        resetDue_ = false;
    }
    return done;
}

void CUsbEndpoint::ResetIfDue()
{
    if (resetDue_ && device_.IsOpen()) {
        ResetPipe();
    }
}

bool CUsbEndpoint::AbortPipe()
{
    return PipeRequest(IOCTL_USBDRV_ABORT_PIPE);
}

std::uint32_t CUsbEndpoint::GetMaximumTransferSize()
{
    UsbTransferSizeRecord record{Address(), 0};
    DWORD returned = 0;
    DWORD error = ERROR_SUCCESS;
    if (!device_.IoControlAndWait(IOCTL_USBDRV_GET_TRANSFER_SIZE, &record, sizeof(record), &record,
                                  sizeof(record), returned, error)) {
        lastSystemError_ = error;
        return 0;
    }
    // A reply of four bytes or fewer gives 0, just like a failure, but leaves the last system
    // error unchanged.
    return returned > 4 ? record.MaximumTransferSize : 0;
}

bool CUsbEndpoint::SetMaximumTransferSize(std::uint32_t size)
{
    // Rounded up to whole packets: with 512-byte packets, 1000 leaves a remainder of 488, so 24 is
    // added to make 1024. A packet size of 0 skips this, as the remainder would divide by zero.
    if (maxPacketSize_ != 0 && size % maxPacketSize_ != 0) {
        size += maxPacketSize_ - size % maxPacketSize_;
    }
    UsbTransferSizeRecord record{Address(), size};
    DWORD returned = 0;
    DWORD error = ERROR_SUCCESS;
    const bool done = device_.IoControlAndWait(IOCTL_USBDRV_SET_TRANSFER_SIZE, &record,
                                               sizeof(record), nullptr, 0, returned, error);
    lastSystemError_ = error;
    return done;
}

CUsbControlEndpoint::CUsbControlEndpoint(const deviceaccess::Device& device,
                                         std::uint8_t maxPacketSize)
    : CUsbEndpoint(device, UsbEndpointDescriptor{7, 5, 0, 0, maxPacketSize, 0})
{
}

void CUsbControlEndpoint::Setup(std::uint32_t direction, std::uint8_t request, std::uint16_t value,
                                std::uint16_t index) noexcept
{
    // These values stay for later transfers until they are set again. Request type and recipient
    // are not touched, and Read and Write replace the direction.
    direction_ = direction;
    request_ = request;
    value_ = value;
    index_ = index;
}

std::uint8_t CUsbControlEndpoint::RequestTypeByte() const noexcept
{
    // Direction is bit 7, type is bits 6 and 5, recipient is the low five bits: 1, 2 and 1 give
    // 0x80 | 0x40 | 0x01 = 0xC1.
    return static_cast<std::uint8_t>((direction_ & 1) << 7 | (requestType_ & 3) << 5 |
                                     (recipient_ & 0x1F));
}

bool CUsbControlEndpoint::SubmitTransfer(std::span<const std::uint8_t> data, UsbTransfer& transfer)
{
    if (data.size() > std::numeric_limits<std::uint16_t>::max()) {
        return Refuse(transfer, ERROR_INVALID_PARAMETER); // wLength holds 16 bits
    }
    UsbTransferHeader header{};
    header.bmRequestType = RequestTypeByte();
    header.bRequest = request_;
    header.wValue = value_;
    header.wIndex = index_;
    header.wLength = static_cast<std::uint16_t>(data.size());
    header.TimeoutSeconds = UsbControlTimeoutSeconds(GetTimeout());
    header.DataOffset = kHeaderSize;
    header.DataLength = static_cast<std::uint32_t>(data.size());
    return Issue(IOCTL_USBDRV_CONTROL_TRANSFER, header, data, transfer);
}

bool CUsbControlEndpoint::Read(std::span<std::uint8_t> data, std::uint32_t& length)
{
    // The direction has to be set before RunTransfer, which builds the request type byte from it.
    direction_ = kDirectionIn;
    return RunTransfer(data, length);
}

bool CUsbControlEndpoint::Write(std::span<std::uint8_t> data, std::uint32_t& length)
{
    direction_ = kDirectionOut;
    return RunTransfer(data, length);
}

std::uint32_t CUsbIsochronousEndpoint::PacketCount(std::size_t length) const noexcept
{
    if (MaxPacketSize() == 0) {
        return 0;
    }
    // Rounds up, so a partial last packet counts: 1000 bytes in 512-byte packets give 1511 / 512 =
    // 2. A length of 0 gives 0.
    return static_cast<std::uint32_t>((length + MaxPacketSize() - 1) / MaxPacketSize());
}

bool CUsbIsochronousEndpoint::SubmitTransfer(std::span<const std::uint8_t> data,
                                             UsbTransfer& transfer)
{
    const std::uint32_t packets = PacketCount(data.size());
    // Zero has to stop here, since IssuePipeTransfer would take it for a transfer without packet
    // entries.
    if (packets == 0) {
        return Refuse(transfer,
                      ERROR_INVALID_PARAMETER); // nothing to send, or a pipe without a packet size
    }
    return IssuePipeTransfer(data, packets, transfer);
}
