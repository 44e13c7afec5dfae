// The USB pods driven as the bus drives them: identity and endpoints by
// kind, the FPGA load and the status, command records and the Vorn block
// read, the controller's boot of the older pod and the Vorn download, and
// the fault knobs. The shipped firmware files match what their maker writes.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "bitstreams/SimBitstreams.h"
#include "firmware/SimFirmware.h"
#include "usbpod/UsbPod.h"

namespace {

using namespace zelmsim::usb;
using zelmsim::controller::CpuControl;
using zelmsim::controller::HighMemory;
using zelmsim::controller::SerialArea;

// Bit 7 of the type byte gives the direction: 0xC0 is a vendor request that reads from the device,
// 0x40 one that writes to it. The length is not taken from any data, so a caller that sends bytes
// must pass their count as well.
SetupPacket Vendor(std::uint8_t request, bool in, std::uint16_t value = 0, std::uint16_t index = 0,
                   std::uint16_t length = 0)
{
    return {static_cast<std::uint8_t>(in ? 0xC0 : 0x40), request, value, index, length};
}

// Remembers what the pod asked of its owner.
struct Departures : UsbPod::Owner {
    struct Departure {
        Ticks delay;
        // Empty when the pod goes away without a kind to come back as, as in the unplug case.
        std::optional<PodKind> returnAs;
    };
    std::vector<Departure> seen;
    void Leave(UsbPod&, Ticks delay, std::optional<PodKind> returnAs) override
    {
        seen.push_back({delay, returnAs});
    }
};

class UsbPods : public ::testing::Test {
protected:
    // The returned reference stays good while later calls grow the vector, because the vector
    // holds pointers and the pods themselves do not move. All pods of one test share the log and
    // the departure list.
    UsbPod& Make(PodKind kind, const std::string& serial = "AB12")
    {
        pods_.push_back(std::make_unique<UsbPod>(kind, serial, log_, 0));
        pods_.back()->SetOwner(&departures);
        return *pods_.back();
    }

    // Leaves the handshake to the caller, since many tests expect a stall. The size of data has to
    // agree with setup.length.
    static Answer Out(UsbPod& pod, const SetupPacket& setup, Bytes data = {})
    {
        return pod.Control(setup, data);
    }

    // Offers a buffer of setup.length bytes and cuts it to what the pod sent. Anything but an Ack
    // gives an empty result, so a stall and a NAK look the same here; use Control directly to tell
    // them apart.
    static Bytes In(UsbPod& pod, const SetupPacket& setup)
    {
        Bytes data(setup.length);
        const Answer answer = pod.Control(setup, data);
        data.resize(answer.handshake == Handshake::Ack ? answer.length : 0);
        return data;
    }

    static Answer Bulk(UsbPod& pod, std::uint8_t endpoint, Bytes data)
    {
        return pod.Transfer(endpoint, data);
    }

    // The length is the most the caller will take, not what it expects. A NAK, a stall and an
    // empty packet all come back as no bytes.
    static Bytes Receive(UsbPod& pod, std::uint8_t endpoint, std::size_t length = 64)
    {
        Bytes data(length);
        const Answer answer = pod.Transfer(endpoint, data);
        data.resize(answer.handshake == Handshake::Ack ? answer.length : 0);
        return data;
    }

    // Loads the image with 0xA0 requests of at most 64 bytes each.
    static void Load(UsbPod& pod, const zelmsim::FirmwareImage& image, std::uint8_t request)
    {
        for (const auto& [address, bytes] : image) {
            // A 150-byte block at address 0 goes out as 64 bytes at 0, 64 at 64 and 22 at 128.
            // Each piece carries its own target address, so the pod needs no running position.
            for (std::size_t at = 0; at < bytes.size(); at += 64) {
                const std::size_t length = std::min<std::size_t>(64, bytes.size() - at);
                Bytes chunk(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
                EXPECT_EQ(Out(pod,
                              Vendor(request, false, static_cast<std::uint16_t>(address + at), 0,
                                     static_cast<std::uint16_t>(length)),
                              chunk)
                              .handshake,
                          Handshake::Ack);
            }
        }
    }

    // One byte written to CpuControl: 1 holds the CPU, 0 lets it run. The release is the step at
    // which the tests see a loaded image take effect.
    static Answer Cpu(UsbPod& pod, bool hold)
    {
        return Out(pod, Vendor(0xA0, false, CpuControl, 0, 1), {static_cast<std::uint8_t>(hold)});
    }

    zelmsim::EventLog& Log() { return log_; }

    Departures departures;

private:
    zelmsim::EventLog log_{zelmsim::EventLog::kTestCapacity};
    std::vector<std::unique_ptr<UsbPod>> pods_;
};

// Value 0x0200 is descriptor type 2 (configuration), index 0. Asking for 255 bytes fetches the
// whole set in one request, interface and endpoint descriptors included, and the result is cut to
// the length sent.
Bytes Configuration(UsbPod& pod)
{
    Bytes data(255);
    const Answer answer = pod.Control({0x80, request::GetDescriptor, 0x0200, 0, 255}, data);
    data.resize(answer.length);
    return data;
}

std::vector<std::uint8_t> EndpointsOf(const Bytes& configuration)
{
    std::vector<std::uint8_t> endpoints;
    // Every USB descriptor starts with its own length and then its type, so adding the length
    // leads to the next one: the 9-byte configuration descriptor takes the walk from 0 to 9. An
    // endpoint descriptor has its address in the third byte.
    for (std::size_t at = 0; at + 2 <= configuration.size(); at += configuration[at]) {
        if (configuration[at + 1] == descriptor::Endpoint) {
            endpoints.push_back(configuration[at + 2]);
        }
        // A zero length would leave the position unchanged and loop for ever.
        if (configuration[at] == 0) {
            break;
        }
    }
    return endpoints;
}

TEST_F(UsbPods, IdentityAndEndpointsByKind)
{
    // Endpoints are compared as a list, so their order in the configuration matters as well as
    // their presence.
    const struct {
        PodKind kind;
        std::uint16_t product;
        std::vector<std::uint8_t> endpoints;
    } cases[] = {
        {PodKind::F104, 0xF104, {}},
        {PodKind::F105, 0xF105, {0x01, 0x81, 0x02, 0x04, 0x86}},
        {PodKind::F107, 0xF107, {0x01, 0x81, 0x02, 0x04, 0x86, 0x88}},
    };
    for (const auto& c : cases) {
        UsbPod& pod = Make(c.kind, "X1");
        const Bytes device = In(pod, {0x80, request::GetDescriptor, 0x0100, 0, 18});
        // The checks below index up to byte 16, so a short answer has to end the test here.
        ASSERT_EQ(device.size(), 18u);
        // USB sends 16-bit fields low byte first: 0x04 then 0xF1 reads as 0xF104.
        EXPECT_EQ(device[8] | device[9] << 8, 0xA7C3);
        EXPECT_EQ(device[10] | device[11] << 8, c.product);
        EXPECT_EQ(device[16], 3) << "serial at string 3";
        const Bytes configuration = Configuration(pod);
        // Byte 7 holds the attributes. Bit 7 is always set by the standard; bit 5 (0x20) would
        // announce remote wakeup.
        EXPECT_EQ(configuration[7], 0x80);
        EXPECT_EQ(EndpointsOf(configuration), c.endpoints);
        EXPECT_EQ(In(pod, {0x80, request::GetDescriptor, 0x0300, 0, 4}), (Bytes{4, 3, 0x09, 0x04}));
        // Two characters in UTF-16 take 4 bytes, plus length and type: 6, although 64 were
        // allowed.
        EXPECT_EQ(In(pod, {0x80, request::GetDescriptor, 0x0303, 0x0409, 64}),
                  (Bytes{6, 3, 'X', 0, '1', 0}));
    }
}

TEST_F(UsbPods, EndpointAndWakeKnobsChangeTheConfiguration)
{
    UsbPod& pod = Make(PodKind::F105);
    // Remote wakeup adds 0x20 to the attributes, turning 0x80 into 0xA0.
    pod.SetFaults({.remoteWakeup = true, .noEndpoint2 = true});
    EXPECT_EQ(Configuration(pod)[7], 0xA0);
    EXPECT_EQ(EndpointsOf(Configuration(pod)), (std::vector<std::uint8_t>{0x01, 0x81, 0x04, 0x86}));
    // Endpoint 0x02 is expected back here: each SetFaults call replaces the whole set of knobs,
    // and those not named return to their defaults.
    pod.SetFaults({.endpoint82 = true});
    EXPECT_EQ(EndpointsOf(Configuration(pod)),
              (std::vector<std::uint8_t>{0x01, 0x81, 0x02, 0x82, 0x04, 0x86}));
}

// The language list knob: string 0 lists them in order, and every string is
// there in each (and in no other).
TEST_F(UsbPods, LanguageListKnob)
{
    UsbPod& pod = Make(PodKind::F105, "P1");
    pod.SetFaults({.languages = {0x0407, 0x0409}});
    // Length 6 is the two header bytes plus two bytes for each of the two languages.
    EXPECT_EQ(In(pod, {0x80, request::GetDescriptor, 0x0300, 0, 6}),
              (Bytes{6, 3, 0x07, 0x04, 0x09, 0x04}));
    for (const std::uint16_t language : {std::uint16_t{0x0407}, std::uint16_t{0x0409}}) {
        EXPECT_EQ(In(pod, {0x80, request::GetDescriptor, 0x0303, language, 64}),
                  (Bytes{6, 3, 'P', 0, '1', 0}));
    }
    pod.SetFaults({.languages = {0x0407}});
    EXPECT_EQ(In(pod, {0x80, request::GetDescriptor, 0x0300, 0, 4}), (Bytes{4, 3, 0x07, 0x04}));
    // 0x0409 is no longer listed, so the pod must refuse the string; In turns the refusal into an
    // empty result.
    EXPECT_TRUE(In(pod, {0x80, request::GetDescriptor, 0x0301, 0x0409, 64}).empty());
}

// The bitstream in 0xB4's count on 0x02, the last 20 bytes by 0xB5: byte
// 17 becomes the logic version only for this pod kind's bitstream.
TEST_F(UsbPods, FpgaLoadSetsTheLogicVersion)
{
    // The middle case sends a complete load of the wrong kind: the transfers still succeed, and
    // only the version shows that it did not take.
    const struct {
        PodKind kind;
        zelmsim::BitstreamKind bitstream;
        std::uint8_t version;
    } cases[] = {
        {PodKind::F105, zelmsim::BitstreamKind::Trowel, UsbPod::kLoadedVersion},
        {PodKind::F105, zelmsim::BitstreamKind::Linden, 0xFF},
        {PodKind::F107, zelmsim::BitstreamKind::Linden, UsbPod::kLoadedVersion},
    };
    for (const auto& c : cases) {
        UsbPod& pod = Make(c.kind);
        // Skips the firmware download, without which the F107 stalls its bulk endpoints.
        pod.SetFaults({.firmwareRunning = true});
        EXPECT_EQ(pod.LogicVersion(), 0xFF);
        const Bytes bits = zelmsim::PreparedBitstream(c.bitstream);
        // The last 20 bytes are held back for 0xB5, so the count announced by 0xB4 must leave them
        // out.
        const auto n = static_cast<std::uint32_t>(bits.size() - 20);
        // Request 0xB2 sets bit 0 of status byte 9 and 0xB3 clears it; both are read back through
        // 0xB7.
        Out(pod, Vendor(0xB2, false));
        EXPECT_EQ(In(pod, Vendor(0xB7, true, 1, 0, 64))[9] & 1, 1);
        Out(pod, Vendor(0xB3, false));
        EXPECT_EQ(In(pod, Vendor(0xB7, true, 1, 0, 64))[9] & 1, 0);
        // The count is wider than one setup field, so its high half travels in the value and its
        // low half in the index: 0x12345 would go as 0x0001 and 0x2345.
        Out(pod,
            Vendor(0xB4, false, static_cast<std::uint16_t>(n >> 16), static_cast<std::uint16_t>(n),
                   10),
            Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        for (std::size_t at = 0; at < n; at += 4096) {
            const std::size_t length = std::min<std::size_t>(4096, n - at);
            // The pod has to take each piece whole; a smaller length would mean lost bitstream
            // bytes. The last piece may be shorter than 4096.
            EXPECT_EQ(Bulk(pod, 0x02,
                           Bytes(bits.begin() + static_cast<std::ptrdiff_t>(at),
                                 bits.begin() + static_cast<std::ptrdiff_t>(at + length)))
                          .length,
                      length);
        }
        // Sent only once all n bytes are through, since this request completes the load and
        // settles the version.
        Out(pod, Vendor(0xB5, false, 0, 20, 20), Bytes(bits.end() - 20, bits.end()));
        EXPECT_EQ(pod.LogicVersion(), c.version);
        EXPECT_EQ(In(pod, Vendor(0xB7, true, 0, 0, 64))[17], c.version);
    }
}

TEST_F(UsbPods, RecordsStatusAndBlockRead)
{
    // The F107 is used because its bulk endpoints depend on running firmware and it has endpoint
    // 0x88 for block reads.
    UsbPod& pod = Make(PodKind::F107);
    EXPECT_EQ(Bulk(pod, 0x04, {0x00, 0x01, 0x22, 0x55}).handshake, Handshake::Stall)
        << "no bulk endpoint before the firmware runs";
    pod.SetFaults({.firmwareRunning = true});
    EXPECT_EQ(Receive(pod, 0x86).size(), 0u) << "nothing to say: NAK";
    // A record is four bytes: space, address high, address low, value. The first writes 0x55 to
    // 0x0130, the second (0x40) reads it back. The reply carries both records, with the read's
    // last byte filled in.
    Bulk(pod, 0x04, {0x00, 0x01, 0x30, 0x55, 0x40, 0x01, 0x30, 0x00});
    EXPECT_EQ(Receive(pod, 0x86), (Bytes{0x00, 0x01, 0x30, 0x55, 0x40, 0x01, 0x30, 0x55}));
    Bulk(pod, 0x02, {0x20, 0x00, 0x10, 0xAB, 0x20, 0x00, 0x11, 0xCD});
    EXPECT_EQ(Receive(pod, 0x86).size(), 0u) << "records on 0x02 have no reply";
    EXPECT_EQ(pod.Model().Read(0x20, 0x11), 0xCD);

    // The status can also be fetched by bulk: a 64-byte request on 0x01 that starts 0x40 0x01,
    // answered on 0x81. Byte 29 depends on the 0x55 written to 0x0130 above.
    Bytes request(64, 0);
    request[0] = 0x40;
    request[1] = 0x01;
    Bulk(pod, 0x01, request);
    const Bytes status = Receive(pod, 0x81);
    ASSERT_EQ(status.size(), 64u);
    EXPECT_EQ(status[9], 0x08) << "no interrupt, no 0xB2";
    EXPECT_EQ(status[29], 0x55) << "register 0x130 as last written";
    EXPECT_EQ(status[17], 0xFF) << "no logic loaded";

    // Fills 300 bytes from 0x20:0x0010 with a pattern that wraps at 256, so the last one holds 299
    // - 256 = 43.
    for (std::uint16_t i = 0; i < 300; ++i) {
        pod.Model().Write(0x20, static_cast<std::uint16_t>(0x10 + i), static_cast<std::uint8_t>(i));
    }
    // The first two records give the byte count, low byte first: 0x2C and 0x01 make 0x012C, which
    // is 300. The third starts the read at address 0x0010, its first byte being space 0x20 with
    // 0x80 added.
    Bulk(pod, 0x04, {0x80, 0x80, 0x00, 0x2C, 0x80, 0x80, 0x01, 0x01, 0xA0, 0x00, 0x10, 0x00});
    const Bytes block = Receive(pod, 0x88, 300);
    ASSERT_EQ(block.size(), 300u);
    EXPECT_EQ(block[299], static_cast<std::uint8_t>(299));
    EXPECT_EQ(Receive(pod, 0x86).size(), 0u) << "a block read has no reply on 0x86";
}

// The pod link's download order: hold, base image, serial, run; high memory by 0xA3
// while the base runs; hold, firmware, serial, run. The bulk endpoints work
// only then; vendor request 6 answers the serial written.
// A pod's log lines (and so LOG_FILE's) name it by the port the pod link
// opens it by.
TEST_F(UsbPods, LogNamesThePodByItsPort)
{
    // The serial is given in lower case on purpose: the log line is expected to show it in upper
    // case.
    UsbPod& pod = Make(PodKind::F105, "ab12");
    EXPECT_EQ(Bulk(pod, 0x04, {0x00, 0x01, 0x22, 0x5A}).handshake, Handshake::Ack);
    const auto events = Log().Snapshot();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Describe(), "USB/AB12 write 0x00:0x0122=0x5A");
}

// Two rounds are needed because low memory can be written only while the CPU is held, and high
// memory only while the base image runs. Swapping the rounds would make the pod stall the writes.
TEST_F(UsbPods, VornDownloadRunsTheFirmware)
{
    UsbPod& pod = Make(PodKind::F107, "AB12C");
    // The serial area is eight bytes, so a five-character serial is padded with zeros.
    const Bytes serial{'A', 'B', '1', '2', 'C', 0, 0, 0};
    const zelmsim::FirmwareImage firmware = zelmsim::SimVornFirmware();
    // The firmware is split by region because each part is loaded by a different request in a
    // different round.
    zelmsim::FirmwareImage high{{HighMemory, firmware.at(HighMemory)}};
    zelmsim::FirmwareImage low{{0x0000, firmware.at(0x0000)}};

    EXPECT_EQ(Out(pod, Vendor(0xA0, false, 0x0100, 0, 1), {1}).handshake, Handshake::Stall)
        << "low memory only while the CPU is held";
    EXPECT_EQ(Cpu(pod, true).handshake, Handshake::Ack);
    Load(pod, zelmsim::SimBaseImage(), 0xA0);
    Out(pod, Vendor(0xA0, false, SerialArea, 0, 8), serial);
    EXPECT_EQ(Out(pod, Vendor(0xA3, false, HighMemory, 0, 1), {1}).handshake, Handshake::Stall)
        << "high memory only while the base image runs";
    Cpu(pod, false);
    // The CPU runs now, but only the base image, which does not count as firmware.
    EXPECT_FALSE(pod.FirmwareRunning());
    Load(pod, high, 0xA3);
    Cpu(pod, true);
    Load(pod, low, 0xA0);
    Out(pod, Vendor(0xA0, false, SerialArea, 0, 8), serial);
    Cpu(pod, false);
    EXPECT_TRUE(pod.FirmwareRunning());
    // Five characters give 2 + 5 * 2 = 12 bytes: the zero padding of the serial area is not part
    // of the string, while the raw read below returns all eight bytes.
    EXPECT_EQ(In(pod, Vendor(0x06, true, 0x0303, 0, 32)),
              (Bytes{12, 3, 'A', 0, 'B', 0, '1', 0, '2', 0, 'C', 0}));
    EXPECT_EQ(In(pod, Vendor(0xA0, true, SerialArea, 0, 8)), serial);
    EXPECT_EQ(Bulk(pod, 0x04, {0x40, 0x01, 0x00, 0x00}).handshake, Handshake::Ack);
    EXPECT_TRUE(departures.seen.empty()) << "the Vorn pod keeps its identity";
}

TEST_F(UsbPods, VornWithABadImageDoesNotRun)
{
    UsbPod& pod = Make(PodKind::F107);
    Cpu(pod, true);
    zelmsim::FirmwareImage broken = zelmsim::SimVornFirmware();
    // The writes are still acknowledged, as Load checks, so the damage can show only after the CPU
    // is released.
    broken[0x0000][20] ^= 1;
    Load(pod, {{0x0000, broken[0x0000]}}, 0xA0);
    Cpu(pod, false);
    EXPECT_FALSE(pod.FirmwareRunning());
}

// Run with the keel image: the pod leaves and comes back as an F105 after
// the delay; another image, or the knob, keeps it an F104; with the
// in-flight knob the run request stays unanswered as it leaves at once.
TEST_F(UsbPods, OlderPodBootLeavesAndReturnsAsF105)
{
    const struct {
        const char* name;
        UsbPodFaults faults;
        bool validImage;
        // Empty means that no departure is expected, which differs from 0, a departure without
        // delay.
        std::optional<Ticks> leaves;
        Handshake runAnswer;
    } cases[] = {
        {"valid image", {}, true, 100 * kTicksPerMillisecond, Handshake::Ack},
        {"slower",
         {.reenumerateDelay = 2 * kTicksPerSecond},
         true,
         2 * kTicksPerSecond,
         Handshake::Ack},
        {"invalid image", {}, false, std::nullopt, Handshake::Ack},
        {"never", {.neverReenumerate = true}, true, std::nullopt, Handshake::Ack},
        {"in flight", {.reenumerateInFlight = true}, true, 0, Handshake::Nak},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop's pods share one recorder, so an earlier case's departure would otherwise be
        // counted here.
        departures.seen.clear();
        UsbPod& pod = Make(PodKind::F104);
        pod.SetFaults(c.faults);
        EXPECT_EQ(Out(pod, Vendor(0xA3, false, HighMemory, 0, 1), {1}).handshake, Handshake::Stall);
        Cpu(pod, true);
        zelmsim::FirmwareImage image = zelmsim::SimKeelImage();
        if (!c.validImage) {
            // Inverting all bits changes the byte whatever its value was.
            image[0][11] ^= 0xFF;
        }
        Load(pod, image, 0xA0);
        // Releasing the CPU is the run request, so its own handshake is what the in-flight case
        // alters.
        EXPECT_EQ(Cpu(pod, false).handshake, c.runAnswer);
        if (!c.leaves) {
            EXPECT_TRUE(departures.seen.empty());
            continue;
        }
        ASSERT_EQ(departures.seen.size(), 1u);
        EXPECT_EQ(departures.seen[0].delay, *c.leaves);
        EXPECT_EQ(departures.seen[0].returnAs, PodKind::F105);
        // The recorder does not carry out the return, so the test does. The descriptors are then
        // read afresh: the product changes while the serial stays.
        pod.BecomeKind(PodKind::F105);
        const Bytes device = In(pod, {0x80, request::GetDescriptor, 0x0100, 0, 18});
        EXPECT_EQ(device[10] | device[11] << 8, 0xF105);
        EXPECT_EQ(In(pod, {0x80, request::GetDescriptor, 0x0303, 0x0409, 64}),
                  (Bytes{10, 3, 'A', 0, 'B', 0, '1', 0, '2', 0}));
        EXPECT_EQ(Out(pod, Vendor(0xA0, false, 0, 0, 1), {0}).handshake, Handshake::Stall)
            << "the F105 takes no controller writes";
    }
}

TEST_F(UsbPods, FaultKnobs)
{
    UsbPod& pod = Make(PodKind::F105);
    // Only the named request stalls; its neighbour 0xB2 must still work.
    pod.SetFaults({.stalledRequest = 0xB3});
    EXPECT_EQ(Out(pod, Vendor(0xB3, false)).handshake, Handshake::Stall);
    EXPECT_EQ(Out(pod, Vendor(0xB2, false)).handshake, Handshake::Ack);

    // The read record below would normally bring four bytes back.
    pod.SetFaults({.shortReply = 3});
    Bulk(pod, 0x04, {0x40, 0x01, 0x22, 0x00});
    EXPECT_EQ(Receive(pod, 0x86).size(), 3u);

    pod.SetFaults({.silentEndpoints = {0x86}});
    Bulk(pod, 0x04, {0x40, 0x01, 0x22, 0x00});
    EXPECT_EQ(Receive(pod, 0x86).size(), 0u);

    pod.SetFaults({.stalledEndpoints = {0x02}});
    EXPECT_EQ(Bulk(pod, 0x02, {0, 0, 0, 0}).handshake, Handshake::Stall);

    // Version 0x00 is forced here, distinct from the 0xFF that a pod without logic reports.
    pod.SetFaults({.logicVersion = 0x00, .statusByte12 = 0x5A});
    // The interrupt line belongs to a separate set of knobs, so setting it leaves the two status
    // overrides above in force.
    zelmsim::PodFaults interrupt;
    interrupt.interruptLow = true;
    pod.SetPodFaults(interrupt);
    const Bytes status = In(pod, Vendor(0xB7, true, 0, 0, 64));
    EXPECT_EQ(status[17], 0x00);
    EXPECT_EQ(status[12], 0x5A);
    EXPECT_EQ(status[9] & 0x08, 0) << "bit 3 clear while the interrupt is active";

    departures.seen.clear();
    // The limit counts bytes over several transfers: the first record brings 4, the second reaches
    // 8 and triggers the departure.
    pod.SetFaults({.unplugAfterBytes = 8});
    Bulk(pod, 0x02, {0x20, 0, 0, 1});
    EXPECT_TRUE(departures.seen.empty());
    Bulk(pod, 0x02, {0x20, 0, 1, 2});
    ASSERT_EQ(departures.seen.size(), 1u);
    EXPECT_EQ(departures.seen[0].delay, 0);
    EXPECT_FALSE(departures.seen[0].returnAs.has_value());

    UsbPod& vorn = Make(PodKind::F107);
    // The reply is passed on exactly as given, even though its length byte says 1 and three bytes
    // follow.
    vorn.SetFaults({.serialReply = Bytes{1, 3, 'Q'}});
    EXPECT_EQ(In(vorn, Vendor(0x06, true, 0x0303, 0, 32)), (Bytes{1, 3, 'Q'}));
}

// The shipped files (copied beside the test, its working folder) are what
// the maker writes, and each image passes the controllers' check while a
// changed byte fails it.
TEST(SimFirmware, ShippedFilesMatchTheirMaker)
{
    // A file that cannot be opened reads as empty, so a missing copy shows up as a mismatch.
    auto read = [](const char* name) {
        std::ifstream file(name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(file), {});
    };
    EXPECT_EQ(read(zelmsim::kBaseImageFile), zelmsim::FirmwareFile(zelmsim::SimBaseImage()));
    EXPECT_EQ(read(zelmsim::kVornFirmwareFile), zelmsim::FirmwareFile(zelmsim::SimVornFirmware()));
    EXPECT_EQ(read(zelmsim::kBootScriptFile), zelmsim::BootScript(zelmsim::SimKeelImage()));
    Bytes memory(zelmsim::controller::MemorySize);
    const Bytes keel = zelmsim::SimKeelImage().at(0);
    // The image is placed away from address 0 to show that the check works from the start address
    // it is given.
    std::copy(keel.begin(), keel.end(), memory.begin() + 0x100);
    EXPECT_TRUE(zelmsim::ValidImage(memory, 0x100, zelmsim::ImageKind::Keel));
    // The kind is part of the check: the same intact bytes fail as a Base image.
    EXPECT_FALSE(zelmsim::ValidImage(memory, 0x100, zelmsim::ImageKind::Base));
    memory[0x100 + 50] ^= 1;
    EXPECT_FALSE(zelmsim::ValidImage(memory, 0x100, zelmsim::ImageKind::Keel));
}

} // namespace
