// The simulated USB pod: descriptors by kind, vendor requests, bulk
// endpoints and the controller that boots the older pod and the Vorn pod.
#include "usbpod/UsbPod.h"

#include <algorithm>
#include <cctype>

#include "bitstreams/SimBitstreams.h"
#include "firmware/SimFirmware.h"

namespace zelmsim::usb {

namespace {

// Plays a USB pod whose controller is booted, whose FPGA is loaded and which then runs register
// commands from bulk endpoints. Control and Transfer decide under mutex_ and note side effects in
// an After, which Finish carries out once the lock is free. When the host releases the held CPU,
// RunController judges the images in controller memory: an F104 leaves the bus to return as F105,
// an F107 stays and goes from base image to firmware. The FPGA takes its bitstream on 0x02, and
// commands on 0x04 fill the queues that 0x86 and 0x88 hand out.
constexpr std::size_t kStatusBytes = 64;
constexpr std::uint8_t kReadFlag = 0x40;
constexpr std::uint16_t kPacket = 64;
constexpr std::uint32_t kSettleReads = 1000;

namespace vendor {
constexpr std::uint8_t FpgaB2 = 0xB2;
constexpr std::uint8_t FpgaB3 = 0xB3;
constexpr std::uint8_t Announce = 0xB4;
constexpr std::uint8_t Finish = 0xB5;
constexpr std::uint8_t Status = 0xB7;
constexpr std::uint8_t Memory = 0xA0;
constexpr std::uint8_t HighMemory = 0xA3;
constexpr std::uint8_t SerialString = 0x06;
} // namespace vendor

// Pod registers the status mirrors in bytes 16 to 31; byte 17 (0x102) is
// the logic version.
constexpr std::uint16_t kMirrored[16] = {0x100, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x110,
                                         0x111, 0x125, 0x126, 0x127, 0x128, 0x130, 0x131, 0x132};

Answer Ack(std::size_t length)
{
    return {Handshake::Ack, static_cast<std::uint32_t>(length), 0};
}

constexpr Answer kStall{Handshake::Stall, 0, 0};
constexpr Answer kNak{Handshake::Nak, 0, 0};

bool Contains(const std::vector<std::uint8_t>& list, std::uint8_t value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::u16string Wide(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

} // namespace

std::optional<PodKind> ParsePodKind(const std::string& text)
{
    for (PodKind kind : {PodKind::F104, PodKind::F105, PodKind::F107}) {
        if (text == PodKindName(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

const char* PodKindName(PodKind kind) noexcept
{
    switch (kind) {
    case PodKind::F104:
        return "F104";
    case PodKind::F105:
        return "F105";
    case PodKind::F107:
        return "F107";
    }
    return "?";
}

std::uint16_t ProductId(PodKind kind) noexcept
{
    switch (kind) {
    case PodKind::F104:
        return 0xF104;
    case PodKind::F105:
        return 0xF105;
    case PodKind::F107:
        return 0xF107;
    }
    return 0;
}

std::string UsbPod::PortName(const std::string& serial)
{
    std::string name = "USB/" + serial;
    // The cast to unsigned char is needed because toupper is undefined for most negative values.
    // Serial "ab12" gives "USB/AB12".
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    return name;
}

// PortName reads the member serial_, as the parameter has been moved from, so the class must
// declare serial_ before log_. The bitstream is chosen once, here; BecomeKind leaves fpga_ as it
// is.
UsbPod::UsbPod(PodKind kind, std::string serial, EventLog& log, int logPort)
    : kind_(kind), serial_(std::move(serial)), log_(log, logPort, PortName(serial_)),
      fpga_(
          PreparedBitstream(kind == PodKind::F107 ? BitstreamKind::Linden : BitstreamKind::Trowel),
          log_),
      controller_(controller::MemorySize)
{
    Describe();
}

UsbPod::~UsbPod() = default;

PodKind UsbPod::Kind() const
{
    std::lock_guard lock(mutex_);
    return kind_;
}

void UsbPod::BecomeKind(PodKind kind)
{
    std::lock_guard lock(mutex_);
    kind_ = kind;
    // Lets the pod leave the bus again, which RunController and CountMoved refuse while this is
    // set. Controller memory, CPU state and FPGA carry over.
    left_ = false;
    Describe();
}

void UsbPod::SetOwner(Owner* owner)
{
    std::lock_guard lock(mutex_);
    owner_ = owner;
}

void UsbPod::SetFaults(const UsbPodFaults& faults)
{
    std::lock_guard lock(mutex_);
    // These are the knobs Describe reads, compared before faults_ is overwritten. One that is
    // added to Describe has to be added here, or the descriptors keep their old bytes.
    const bool redescribe =
        faults.remoteWakeup != faults_.remoteWakeup || faults.noEndpoint2 != faults_.noEndpoint2 ||
        faults.endpoint82 != faults_.endpoint82 || faults.languages != faults_.languages;
    if (faults.unplugAfterBytes != faults_.unplugAfterBytes) {
        bulkMoved_ = 0; // counted from the knob on
    }
    faults_ = faults;
    if (redescribe) {
        Describe();
    }
}

void UsbPod::SetPodFaults(const PodFaults& faults)
{
    std::lock_guard lock(mutex_);
    podFaults_ = faults;
    model_.SetFaults(faults);
    fpga_.SetFaults(faults);
}

// Full speed, one configuration with interface 0 of 64-byte bulk endpoints:
// none before the firmware, then 0x01, 0x81, 0x02, 0x04 and 0x86, and on
// the Vorn pod 0x88. Strings in each language of the list (English unless a
// knob names others), the serial at index 3.
void UsbPod::Describe()
{
    Bytes device = DeviceDescriptor(kVendorId, ProductId(kind_), 3);
    device[2] = 0x10; // USB 1.1
    device[3] = 0x01;
    std::vector<std::uint8_t> endpoints;
    // An F104 keeps the list empty. An F105 without faults gets five endpoints and a configuration
    // of 9 + 9 + 5 * 7 = 53 bytes, an F107 six and 60.
    if (kind_ != PodKind::F104) {
        endpoints = {0x01, 0x81};
        if (!faults_.noEndpoint2) {
            endpoints.push_back(0x02);
        }
        if (faults_.endpoint82) {
            endpoints.push_back(0x82);
        }
        endpoints.insert(endpoints.end(), {0x04, 0x86});
        if (kind_ == PodKind::F107) {
            endpoints.push_back(0x88);
        }
    }
    std::vector<Bytes> parts{
        InterfaceDescriptor(0, 0, static_cast<std::uint8_t>(endpoints.size()))};
    for (std::uint8_t address : endpoints) {
        parts.push_back(EndpointDescriptor(address, 2, kPacket));
    }
    descriptors_.deviceDescriptor = device;
    descriptors_.configurations.clear();
    descriptors_.configurations[0] =
        ConfigurationDescriptor(parts, faults_.remoteWakeup ? 0xA0 : 0x80);
    descriptors_.languages = LanguageList(faults_.languages);
    descriptors_.strings.clear();
    const std::u16string product = kind_ == PodKind::F107   ? u"Zelm Vorn pod"
                                   : kind_ == PodKind::F104 ? u"Zelm USB pod (boot)"
                                                            : u"Zelm USB pod";
    for (const std::uint16_t language : faults_.languages) {
        descriptors_.strings[{1, language}] = StringDescriptor(u"Varnhet");
        descriptors_.strings[{2, language}] = StringDescriptor(product);
        descriptors_.strings[{3, language}] = StringDescriptor(Wide(serial_));
    }
}

void UsbPod::WithModel(const std::function<void(PodModel&)>& use)
{
    std::lock_guard lock(mutex_);
    use(model_);
}

bool UsbPod::CpuHeld() const
{
    std::lock_guard lock(mutex_);
    return cpuHeld_;
}

bool UsbPod::FirmwareRunning() const
{
    std::lock_guard lock(mutex_);
    return BulkActive();
}

std::uint8_t UsbPod::LogicVersion() const
{
    std::lock_guard lock(mutex_);
    return faults_.logicVersion.value_or(version_);
}

std::vector<std::uint8_t> UsbPod::Status() const
{
    std::lock_guard lock(mutex_);
    return StatusLocked();
}

std::vector<std::uint8_t> UsbPod::ControllerMemory(std::uint16_t address, std::size_t length) const
{
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < length; ++i) {
        // The address wraps at 16 bits: four bytes from 0xFFFE come from 0xFFFE, 0xFFFF, 0x0000
        // and 0x0001.
        bytes.push_back(controller_[static_cast<std::uint16_t>(address + i)]);
    }
    return bytes;
}

std::vector<std::uint8_t> UsbPod::StatusLocked() const
{
    std::vector<std::uint8_t> status(kStatusBytes);
    // The fault forces bit 3 to zero; bit 0 follows the 0xB2 and 0xB3 requests.
    status[9] = podFaults_.interruptLow ? statusFlags_ & ~0x08 : statusFlags_;
    status[12] = faults_.statusByte12;
    for (std::size_t i = 0; i < std::size(kMirrored); ++i) {
        status[16 + i] = model_.StoredRegister(kMirrored[i]);
    }
    // This has to follow the loop, which puts the model's register 0x102 into the same byte.
    status[17] = faults_.logicVersion.value_or(version_);
    return status;
}

bool UsbPod::BulkActive() const
{
    switch (kind_) {
    case PodKind::F104:
        return false;
    case PodKind::F105:
        return true;
    case PodKind::F107:
        return firmwareRunning_ || faults_.firmwareRunning;
    }
    return false;
}

Answer UsbPod::Control(const SetupPacket& setup, std::span<std::uint8_t> data)
{
    After after;
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        // The mask drops the direction bit, so 0x40 and 0xC0 both go to Vendor; a vendor request
        // to an interface, such as 0xC1, goes to the descriptor tables.
        const bool vendorToDevice = (setup.requestType & 0x7F) == 0x40;
        answer = vendorToDevice ? Vendor(setup, data, after) : descriptors_.Control(setup, data);
    }
    // Outside the lock, as Finish takes mutex_ itself and calls the bus and the owner. A departure
    // is thus reported before the answer is returned.
    Finish(after);
    return answer;
}

Answer UsbPod::Vendor(const SetupPacket& setup, std::span<std::uint8_t> data, After& after)
{
    if (faults_.stalledRequest == setup.request) {
        return kStall;
    }
    const std::size_t length = std::min<std::size_t>(setup.length, data.size());
    const auto bytes = data.first(length);
    switch (setup.request) {
    case vendor::FpgaB2:
        statusFlags_ |= 0x01;
        return Ack(0);
    case vendor::FpgaB3:
        statusFlags_ &= ~0x01;
        return Ack(0);
    case vendor::Announce:
        // The two 16-bit fields form the bitstream length, high half first: value 0x0001 and index
        // 0x2345 make 0x00012345, or 74565 bytes.
        StartFpgaLoad(static_cast<std::uint32_t>(setup.value) << 16 | setup.index);
        return Ack(length);
    case vendor::Finish:
        Strobe(bytes);
        version_ = fpga_.Done() ? kLoadedVersion : 0xFF;
        return Ack(length);
    case vendor::Status: {
        const auto status = StatusLocked();
        const std::size_t count = std::min(length, status.size());
        std::copy_n(status.begin(), count, data.begin());
        return Ack(count);
    }
    case vendor::Memory:
        if (kind_ == PodKind::F105) {
            return kStall;
        }
        if (setup.In()) {
            for (std::size_t i = 0; i < length; ++i) {
                data[i] = controller_[static_cast<std::uint16_t>(setup.value + i)];
            }
            return Ack(length);
        }
        return WriteController(setup.value, bytes, false, after);
    case vendor::HighMemory:
        if (kind_ != PodKind::F107 || setup.In()) {
            return kStall;
        }
        return WriteController(setup.value, bytes, true, after);
    case vendor::SerialString: {
        if (kind_ != PodKind::F107 || !setup.In()) {
            return kStall;
        }
        std::vector<std::uint8_t> reply;
        if (faults_.serialReply) {
            reply = *faults_.serialReply;
        } else {
            // Starts as an empty string descriptor and grows by one UTF-16 unit per character, up
            // to eight or the first zero byte. The length byte is kept in step: "AB" in memory
            // gives 6, 3, 'A', 0, 'B', 0.
            reply = {2, descriptor::String};
            for (std::uint16_t i = 0; i < 8; ++i) {
                const std::uint8_t c = controller_[controller::SerialArea + i];
                if (c == 0) {
                    break;
                }
                reply.insert(reply.end(), {c, 0});
                reply[0] = static_cast<std::uint8_t>(reply.size());
            }
        }
        const std::size_t count = std::min(length, reply.size());
        std::copy_n(reply.begin(), count, data.begin());
        return Ack(count);
    }
    default:
        return kStall;
    }
}

// 0xA0 writes below high memory only while the CPU is held; 0xA3 writes
// high memory only while the base image runs. A write of the CPU control
// register holds or runs the CPU.
Answer UsbPod::WriteController(std::uint16_t address, std::span<const std::uint8_t> data, bool high,
                               After& after)
{
    // The whole range is checked before a byte is stored, so a refused write changes nothing. The
    // control register is exempt, so the CPU can be held or released in either state.
    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto at = static_cast<std::uint16_t>(address + i);
        if (at == controller::CpuControl) {
            continue;
        }
        const bool allowed = high ? at >= controller::HighMemory && baseRunning_ && !cpuHeld_
                                  : at >= controller::HighMemory || cpuHeld_;
        if (!allowed) {
            return kStall;
        }
    }
    bool run = false;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto at = static_cast<std::uint16_t>(address + i);
        controller_[at] = data[i];
        if (at == controller::CpuControl) {
            const bool hold = (data[i] & 1) != 0;
            // Only the change from held to released starts the CPU; clearing the bit on a running
            // one does not restart it.
            run = !hold && cpuHeld_;
            cpuHeld_ = hold;
        }
    }
    if (run) {
        RunController(after);
        if (after.leave && faults_.reenumerateInFlight) {
            // A NAKed request stays queued on the bus, where unplugging the port ends it with
            // DeviceGone.
            return kNak; // still in flight as the pod leaves
        }
    }
    return Ack(data.size());
}

// The CPU starts on what its memory holds.
void UsbPod::RunController(After& after)
{
    const std::span<const std::uint8_t> memory(controller_);
    switch (kind_) {
    case PodKind::F104:
        // left_ stops a second release from reporting another departure before BecomeKind clears
        // it.
        if (!faults_.neverReenumerate && !left_ && ValidImage(memory, 0, ImageKind::Keel)) {
            left_ = true;
            after.leave = faults_.reenumerateInFlight ? 0 : faults_.reenumerateDelay;
            after.returnAs = PodKind::F105;
        }
        break;
    case PodKind::F107:
        // Both flags are worked out anew at each release. A running base image opens high memory
        // to 0xA3; with that written, the host holds the CPU, writes the low part and releases it,
        // and both checks pass.
        firmwareRunning_ = ValidImage(memory, 0, ImageKind::Firmware) &&
                           ValidImage(memory, controller::HighMemory, ImageKind::High);
        baseRunning_ = !firmwareRunning_ && ValidImage(memory, 0, ImageKind::Base);
        break;
    case PodKind::F105:
        break;
    }
}

void UsbPod::StartFpgaLoad(std::uint32_t length)
{
    version_ = 0xFF;
    // The program line is pulsed: low until NInit drops, then high until NInit rises again. Each
    // loop gives up after kSettleReads status reads, so a line that never moves cannot hang the
    // request.
    fpga_.ProgramLine(false);
    for (std::uint32_t i = 0; i < kSettleReads && fpga_.NInit(); ++i) {
        fpga_.StatusRead();
    }
    fpga_.ProgramLine(true);
    for (std::uint32_t i = 0; i < kSettleReads && !fpga_.NInit(); ++i) {
        fpga_.StatusRead();
    }
    // Endpoint 0x02 treats this many coming bytes as bitstream; a new announcement replaces what
    // was left of the last.
    bitstreamLeft_ = length;
}

void UsbPod::Strobe(std::span<const std::uint8_t> bytes)
{
    for (std::uint8_t byte : bytes) {
        fpga_.Strobe(byte);
    }
}

Answer UsbPod::Transfer(std::uint8_t endpoint, std::span<std::uint8_t> data)
{
    After after;
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        answer = Bulk(endpoint, data, after);
        // NAKed polls and stalls move no data and must not count towards the unplug limit.
        if (answer.handshake == Handshake::Ack) {
            CountMoved(answer.length, after);
        }
    }
    Finish(after);
    return answer;
}

Answer UsbPod::Bulk(std::uint8_t endpoint, std::span<std::uint8_t> data, After& after)
{
    if (!BulkActive() || Contains(faults_.stalledEndpoints, endpoint)) {
        return kStall;
    }
    if ((endpoint & 0x80) && Contains(faults_.silentEndpoints, endpoint)) {
        return kNak;
    }
    switch (endpoint) {
    case 0x01:
        // The command 0x40 0x01 takes a snapshot of the status, replacing one not yet read;
        // changed then wakes a read already waiting on 0x81. Other data is accepted and dropped.
        if (data.size() >= 2 && data[0] == 0x40 && data[1] == 0x01) {
            const auto status = StatusLocked();
            status81_.assign(status.begin(), status.end());
            after.changed = true;
        }
        return Ack(data.size());
    case 0x81:
        return Give(status81_, data);
    case 0x02: {
        if (faults_.noEndpoint2) {
            return kStall;
        }
        // One transfer can hold the end of the bitstream and the first records. With 10 bytes left
        // and 64 given, 10 go to the FPGA and 54 to Records, which applies 13 records and ignores
        // the last 2 bytes.
        const std::size_t bitstream = std::min<std::size_t>(bitstreamLeft_, data.size());
        Strobe(data.first(bitstream));
        bitstreamLeft_ -= static_cast<std::uint32_t>(bitstream);
        Records(data.subspan(bitstream), nullptr);
        return Ack(data.size());
    }
    case 0x04: {
        // On an F107 the block read is tried first, as its bytes would also parse as ordinary
        // records.
        if (!(kind_ == PodKind::F107 && BlockRead(data))) {
            std::vector<std::uint8_t> reply;
            Records(data, &reply);
            if (faults_.shortReply && reply.size() > *faults_.shortReply) {
                reply.resize(*faults_.shortReply);
            }
            reply86_.insert(reply86_.end(), reply.begin(), reply.end());
        }
        after.changed = true;
        return Ack(data.size());
    }
    case 0x86:
        return Give(reply86_, data);
    case 0x88:
        return kind_ == PodKind::F107 ? Give(reply88_, data) : kStall;
    case 0x82:
        return faults_.endpoint82 ? kNak : kStall;
    default:
        return kStall;
    }
}

Answer UsbPod::Give(std::deque<std::uint8_t>& queue, std::span<std::uint8_t> data)
{
    // A NAK keeps the read waiting on the bus until there is data. What does not fit stays queued:
    // 100 bytes go through a 64-byte buffer as 64 and then 36.
    if (queue.empty()) {
        return kNak;
    }
    const std::size_t count = std::min(queue.size(), data.size());
    std::copy_n(queue.begin(), count, data.begin());
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
    return Ack(count);
}

// Four-byte command records, applied in order; a read's value goes into its
// data byte of the reply.
void UsbPod::Records(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* reply)
{
    // A tail shorter than four bytes is ignored. The record 0x41 0x01 0x02 0x00 has the read flag
    // 0x40 set and reads address 0x0102 in space 1; the reply repeats the first three bytes and
    // ends in the value.
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        const std::uint8_t space = bytes[at] & ~kReadFlag;
        const auto address = static_cast<std::uint16_t>(bytes[at + 1] << 8 | bytes[at + 2]);
        const bool read = (bytes[at] & kReadFlag) != 0;
        std::uint8_t value = bytes[at + 3];
        if (read) {
            value = model_.Read(space, address);
        } else {
            model_.Write(space, address, value);
        }
        PodEvent event = PodEvent::Record(
            read ? PodEventKind::ReadRecord : PodEventKind::WriteRecord, space, address, value);
        // Only the log entry is blanked; value itself still goes into the reply.
        if (model_.Conceals(space, address)) {
            event.value = 0;
            event.concealed = true;
        }
        log_.Add(std::move(event));
        if (reply) {
            reply->insert(reply->end(), {bytes[at], bytes[at + 1], bytes[at + 2], value});
        }
    }
}

// The Vorn block read: count low, count high, then the first address; the
// bytes go out on 0x88.
bool UsbPod::BlockRead(std::span<const std::uint8_t> bytes)
{
    // The two count records must match exactly; otherwise nothing is touched and the caller takes
    // the bytes as plain records.
    if (bytes.size() < 12 || bytes[0] != 0x80 || bytes[1] != 0x80 || bytes[2] != 0x00 ||
        bytes[4] != 0x80 || bytes[5] != 0x80 || bytes[6] != 0x01) {
        return false;
    }
    const std::uint32_t count = bytes[3] | bytes[7] << 8;
    const std::uint8_t space = bytes[8] & 0x7F;
    const auto start = static_cast<std::uint16_t>(bytes[9] << 8 | bytes[10]);
    for (std::uint32_t i = 0; i < count; ++i) {
        reply88_.push_back(model_.Read(space, static_cast<std::uint16_t>(start + i)));
    }
    // The block makes one log entry, with the low byte of the count as its value, instead of one
    // per byte.
    log_.Add(
        PodEvent::Record(PodEventKind::ReadRecord, space, start, static_cast<std::uint8_t>(count)));
    return true;
}

void UsbPod::CountMoved(std::uint32_t bytes, After& after)
{
    bulkMoved_ += bytes;
    // The transfer that reaches the limit is still acknowledged. With a limit of 100, two
    // transfers of 64 bytes make the pod leave on the second, at 128.
    if (faults_.unplugAfterBytes && bulkMoved_ >= *faults_.unplugAfterBytes && !left_) {
        left_ = true;
        after.leave = 0;
        after.returnAs.reset();
    }
}

std::vector<IsoPacketAnswer> UsbPod::Isochronous(std::uint8_t endpoint,
                                                 std::span<std::uint8_t> data,
                                                 std::uint32_t packetSize, std::uint32_t packets)
{
    (void)endpoint;
    (void)data;
    (void)packetSize;
    constexpr std::int32_t kStallStatus = static_cast<std::int32_t>(0xC0000004u);
    return std::vector<IsoPacketAnswer>(packets, {kStallStatus, 0});
}

// Drops reply bytes queued before the reset, so that the next read does not get the answer to an
// older command.
void UsbPod::ResetEndpoint(std::uint8_t endpoint)
{
    std::lock_guard lock(mutex_);
    switch (endpoint) {
    case 0x81:
        status81_.clear();
        break;
    case 0x86:
        reply86_.clear();
        break;
    case 0x88:
        reply88_.clear();
        break;
    default:
        break;
    }
}

// Data in transit is lost with the connection; controller memory, the logic version and the status
// flags stay.
void UsbPod::LeftBus()
{
    std::lock_guard lock(mutex_);
    status81_.clear();
    reply86_.clear();
    reply88_.clear();
    bitstreamLeft_ = 0;
}

void UsbPod::Finish(const After& after)
{
    if (after.changed) {
        NotifyChanged();
    }
    // Copied under the lock but called without it, so Leave is free to call methods that take
    // mutex_. Without an owner the departure is dropped.
    Owner* owner = nullptr;
    {
        std::lock_guard lock(mutex_);
        owner = owner_;
    }
    if (after.leave && owner) {
        owner->Leave(*this, *after.leave, after.returnAs);
    }
}

} // namespace zelmsim::usb
