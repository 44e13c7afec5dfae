// The test pod's descriptors and its answers on the bulk and control pipes.
#include "UsbTestPod.h"

#include <algorithm>

namespace usbtest {

namespace {

using scripted::TransferAnswer;
namespace d = scripted::descriptors;

constexpr std::uint16_t kVendor = 0xA7C3;
// Pod registers mirrored in status bytes 16 to 31.
constexpr std::uint16_t kMirrored[16] = {0x100, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x110,
                                         0x111, 0x125, 0x126, 0x127, 0x128, 0x130, 0x131, 0x132};

} // namespace

// Bit 7 of a USB endpoint address marks an IN pipe, so 0x01, 0x02 and 0x04 carry data to the pod
// and 0x81, 0x86 and 0x88 carry answers back. Pipe refuses an address missing from this list
// before it looks at anything else.
std::vector<std::uint8_t> PodEndpoints(PodKind kind)
{
    std::vector<std::uint8_t> endpoints{0x01, 0x81, 0x02, 0x04, 0x86};
    if (kind == PodKind::Vorn) {
        endpoints.push_back(0x88);
    }
    return endpoints;
}

UsbTestPod::UsbTestPod(PodKind kind, std::string serial)
    : UsbTestPod(kind, std::move(serial), PodEndpoints(kind))
{
}

UsbTestPod::UsbTestPod(PodKind kind, std::string serial, std::vector<std::uint8_t> endpoints)
    : kind_(kind), serial_(std::move(serial)), endpoints_(std::move(endpoints))
{
}

// Kind, serial and endpoints are copied into the descriptors here, while the callbacks reach the
// pod through its pointer. A knob changed after this call therefore acts on the very next
// transfer.
scripted::Device UsbTestPod::MakeDevice(const GUID& guid)
{
    scripted::Device device;
    device.guid = guid;
    device.serial = serial_;
    device.productId = kind_ == PodKind::Vorn ? 0xF107 : 0xF105;
    device.deviceDescriptor = d::DeviceDescriptor(kVendor, device.productId);
    // The interface descriptor states how many endpoint descriptors follow it, so the count comes
    // from the same list the loop below appends.
    std::vector<std::uint8_t> body =
        d::Interface(0, 0, static_cast<std::uint8_t>(endpoints_.size()));
    for (const std::uint8_t address : endpoints_) {
        const auto endpoint = d::Endpoint(address);
        body.insert(body.end(), endpoint.begin(), endpoint.end());
    }
    device.configurations = {d::Configuration(body)};
    device.strings[1] = d::String(L"Varnhet");
    device.strings[2] = d::String(kind_ == PodKind::Vorn ? L"Vorn pod" : L"USB pod");
    // The serial is widened byte by byte, which holds for ASCII serials only. Tests overwrite this
    // entry to let the device show another serial than its interface.
    device.strings[3] = d::String(std::wstring(serial_.begin(), serial_.end()));
    device.pipe = [this](std::uint8_t endpoint, std::span<const std::uint8_t> out,
                         std::uint32_t length) {
        TransferAnswer answer = Pipe(endpoint, out, length);
        // Only an answer due at once is put off. Pipe has already run by then, so the pod's state
        // changes immediately and just the completion comes later.
        if (knobs.completionDelayMs && answer.how == scripted::How::AtOnce) {
            answer.how = scripted::How::Pend;
            answer.delayMs = knobs.completionDelayMs;
        }
        return answer;
    };
    device.control = [this](const UsbTransferHeader& setup, std::span<const std::uint8_t> out) {
        return Control(setup, out);
    };
    // A reset of a pipe clears its halt; what the pod holds stays.
    device.intercept = [this](const scripted::IoCall& call) -> std::optional<TransferAnswer> {
        if (call.code == IOCTL_USBDRV_RESET_PIPE && call.input.size() == 1) {
            // Clearing the halt does not clear the knob: an endpoint still in stalledEndpoints
            // halts again on its next transfer.
            halted_.erase(call.input[0]);
            ++resetsSeen;
        }
        return std::nullopt;
    };
    return device;
}

std::vector<std::uint8_t> UsbTestPod::Status() const
{
    std::vector<std::uint8_t> status(64, 0);
    // Bit 3 is low while an interrupt is pending: flags 0x09 are reported as 0x01 with the knob
    // set.
    status[9] = knobs.interruptPending ? flags_ & ~0x08 : flags_;
    status[12] = knobs.statusByte12;
    auto& model = const_cast<zelmsim::PodModel&>(model_);
    for (std::size_t i = 0; i < std::size(kMirrored); ++i) {
        status[16 + i] = model.Read(PodSpace::Registers, kMirrored[i]);
    }
    // This replaces what the loop just copied from register 0x102. SetVersion changes only
    // version_, not the model, so without this line its value would not show in the status.
    status[17] = knobs.logicVersion.value_or(version_);
    return status;
}

// Hands out at most `length` bytes from the front of the queue and keeps the rest for the next
// read: with 12 queued and 8 asked for, 4 remain. An empty queue gives an answer of no bytes, not
// a pending one.
TransferAnswer UsbTestPod::Reply(std::vector<std::uint8_t>& queue, std::uint32_t length)
{
    std::vector<std::uint8_t> bytes(queue.begin(),
                                    queue.begin() + std::min<std::size_t>(length, queue.size()));
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(bytes.size()));
    return TransferAnswer::In(std::move(bytes));
}

// Reads and writes go to the pod model in the order they stand in the transfer, so a read sees the
// writes before it.
TransferAnswer UsbTestPod::Records(std::span<const std::uint8_t> out, bool answered)
{
    commandsReceived.emplace_back(out.begin(), out.end());
    // The Vorn block read: count low and high byte, then the first address.
    if (kind_ == PodKind::Vorn && out.size() == 12 && out[0] == 0x80 && out[1] == 0x80 &&
        out[2] == 0x00) {
        // The count is split over two records: out[3] = 0x10 and out[7] = 0x01 give 0x0110, 272
        // bytes. The values are queued for 0x88 whichever pipe brought the request.
        const std::uint16_t count = static_cast<std::uint16_t>(out[3] | out[7] << 8);
        const auto space = static_cast<std::uint8_t>(out[8] & 0x7F);
        const auto start = static_cast<std::uint16_t>(out[9] << 8 | out[10]);
        for (std::uint16_t i = 0; i < count; ++i) {
            reply88_.push_back(model_.Read(space, static_cast<std::uint16_t>(start + i)));
        }
        return {};
    }
    // Bytes after the last whole record are ignored: a transfer of 10 bytes holds two records.
    for (std::size_t at = 0; at + 4 <= out.size(); at += 4) {
        std::uint8_t record[4] = {out[at], out[at + 1], out[at + 2], out[at + 3]};
        const auto address = static_cast<std::uint16_t>(record[1] << 8 | record[2]);
        // Bit 0x40 of the first byte makes the record a read of the space in the other bits: 41 01
        // 22 xx reads address 0x0122 of space 1 into the fourth byte.
        if (record[0] & 0x40) {
            record[3] = model_.Read(record[0] & ~0x40, address);
        } else {
            model_.Write(record[0], address, record[3]);
        }
        if (answered) {
            // A write is echoed as it came and a read comes back with its value, so each record on
            // 0x04 queues four bytes on 0x86.
            reply86_.insert(reply86_.end(), std::begin(record), std::end(record));
        }
    }
    return {};
}

// The fault checks come before the switch, so a transfer that fails, stalls or stays silent
// changes neither the model nor a reply queue. Where several knobs name one endpoint, the first
// check wins.
TransferAnswer UsbTestPod::Pipe(std::uint8_t endpoint, std::span<const std::uint8_t> out,
                                std::uint32_t length)
{
    if (std::find(endpoints_.begin(), endpoints_.end(), endpoint) == endpoints_.end()) {
        TransferAnswer none; // no such pipe: the driver's answer
        none.ntStatus = scripted::status::InvalidParameter;
        none.usbdStatus = scripted::status::UsbdCanceled;
        none.count = 0;
        return none;
    }
    if (knobs.failAtOnce.count(endpoint)) {
        return TransferAnswer::Failing(ERROR_BAD_COMMAND);
    }
    if (knobs.stalledEndpoints.count(endpoint) || halted_.count(endpoint)) {
        // The halt is remembered apart from the knob, so the pipe goes on stalling after the knob
        // is cleared, until a pipe reset arrives.
        halted_.insert(endpoint);
        return TransferAnswer::Stall();
    }
    if (knobs.silentEndpoints.count(endpoint)) {
        return TransferAnswer::Silent();
    }
    if (knobs.failToStart.count(endpoint)) {
        TransferAnswer failed;
        failed.ntStatus = 0xC000009A;
        failed.usbdStatus = scripted::status::UsbdCanceled;
        // The counts claim a full transfer although nothing was moved. A caller that looks at the
        // length and not at the status words would take its untouched buffer for data.
        failed.count = length;
        failed.information = sizeof(UsbTransferHeader) + length;
        return failed;
    }
    switch (endpoint) {
    case 0x01: {
        // A status request is answered once, on 0x81.
        const std::vector<std::uint8_t> status = Status();
        // The status is a snapshot taken at the request, and it replaces one that was never read
        // instead of queueing behind it.
        status81_.assign(status.begin(), status.end());
        return {};
    }
    case 0x81:
        return Reply(status81_, length);
    case 0x02:
        if (bitstreamExpected_ > 0) {
            bitstreamReceived.insert(bitstreamReceived.end(), out.begin(), out.end());
            // Taking off no more than is still expected keeps the unsigned count from wrapping.
            // Until it reaches 0, everything on 0x02 counts as bitstream, so records sent then
            // never reach the model.
            bitstreamExpected_ -=
                std::min<std::uint32_t>(bitstreamExpected_, static_cast<std::uint32_t>(out.size()));
            return {};
        }
        return Records(out, false); // the record stream has no answer
    case 0x04:
        return Records(out, true);
    case 0x86:
        if (knobs.shortReply) {
            // Bytes held back by the knob stay queued and would lead the next read on 0x86.
            return Reply(reply86_, std::min(length, *knobs.shortReply));
        }
        return Reply(reply86_, length);
    case 0x88:
        return Reply(reply88_, length);
    default:
        return TransferAnswer::Stall();
    }
}

TransferAnswer UsbTestPod::Control(const UsbTransferHeader& setup,
                                   std::span<const std::uint8_t> out)
{
    // A stalled control request leaves no halt behind: the next one is answered as soon as the
    // knob is cleared.
    if (knobs.stalledRequests.count(setup.bRequest) ||
        (setup.bRequest == 0xB7 && finished_ && knobs.stallStatusAfterFinish)) {
        return TransferAnswer::Stall();
    }
    switch (setup.bRequest) {
    case 0xB2:
        flags_ |= 0x01;
        return {};
    case 0xB3:
        flags_ &= ~0x01;
        return {};
    case 0xB4:
        // The length of the bulk part comes in two halves: wValue 0x0001 with wIndex 0x0002 gives
        // 0x00010002 bytes.
        bitstreamExpected_ = static_cast<std::uint32_t>(setup.wValue) << 16 | setup.wIndex;
        bitstreamReceived.clear();
        finished_ = false;
        return {};
    case 0xB5: {
        std::vector<std::uint8_t> whole = bitstreamReceived;
        whole.insert(whole.end(), out.begin(), out.end());
        // The bulk bytes and the data of this request together must equal acceptedBitstream
        // exactly. Any difference leaves version 0xFF, which is how a test makes a load fail.
        version_ = whole == acceptedBitstream ? kLoadedVersion : 0xFF;
        model_.Write(PodSpace::Registers, 0x102, version_);
        finished_ = true;
        return {};
    }
    case 0xB7:
        return TransferAnswer::In(Status());
    case 0xA0:
    case 0xA3:
        if (setup.bmRequestType & 0x80) {
            std::vector<std::uint8_t> bytes(setup.wLength);
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                // Addresses wrap at 64 KB, and one never written reads as 0 because the map
                // creates it on access.
                bytes[i] = controllerMemory[static_cast<std::uint16_t>(setup.wValue + i)];
            }
            return TransferAnswer::In(std::move(bytes));
        }
        for (std::size_t i = 0; i < out.size(); ++i) {
            controllerMemory[static_cast<std::uint16_t>(setup.wValue + i)] = out[i];
        }
        // Only a write that starts at 0xE600 changes cpuHeld; one that starts lower and runs
        // across it does not.
        if (setup.wValue == 0xE600 && !out.empty()) {
            cpuHeld = out[0] == 1;
        }
        return {};
    case 0x06:
        if (knobs.serialReply) {
            return TransferAnswer::In(*knobs.serialReply);
        } else {
            std::wstring serial;
            // The serial is read from controller memory, at most 8 characters from 0x1FC0 and
            // ending at the first zero byte, so it follows what was written there.
            for (std::uint16_t at = 0x1FC0; at < 0x1FC8 && controllerMemory[at]; ++at) {
                serial.push_back(static_cast<wchar_t>(controllerMemory[at]));
            }
            return TransferAnswer::In(d::String(serial));
        }
    default:
        return TransferAnswer::Stall();
    }
}

} // namespace usbtest
