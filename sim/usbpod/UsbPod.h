// The USB front end of the simulated pod: the older pod before its firmware
// (F104), the older pod (F105) and the Vorn pod (F107) as a USB device on
// the simulated bus, on the shared pod model. Vendor requests load the FPGA,
// read the status and write the pod controller's memory; bulk endpoints
// carry command records, the status exchange and the Vorn block read. An
// F104 whose controller is set running with a valid image leaves the bus
// and comes back as an F105 with the same serial. Free of Windows headers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pod/PodEvent.h"
#include "pod/PodFaults.h"
#include "pod/PodFpga.h"
#include "pod/PodModel.h"
#include "usb/TestDevice.h"
#include "usb/UsbDevice.h"

namespace zelmsim::usb {

enum class PodKind {
    F104, // the older pod before its firmware runs
    F105, // the older pod
    F107, // the Vorn pod
};

// "F105" -> F105; nothing for anything else.
std::optional<PodKind> ParsePodKind(const std::string& text);
const char* PodKindName(PodKind kind) noexcept;
std::uint16_t ProductId(PodKind kind) noexcept;

// Knobs of the USB front end, beyond the pod model's own (PodFaults).
struct UsbPodFaults {
    // IN endpoints that never answer (NAK until their transfer is aborted).
    std::vector<std::uint8_t> silentEndpoints = {};
    // Endpoints whose transfers stall.
    std::vector<std::uint8_t> stalledEndpoints = {};
    // A vendor request that stalls.
    std::optional<std::uint8_t> stalledRequest = {};
    // The reply of each exchange on 0x86 cut to this many bytes (3 of 4).
    std::optional<std::uint32_t> shortReply = {};
    // The pod leaves the bus once this many bulk bytes moved from the knob on
    // (0: at its next transfer).
    std::optional<std::uint32_t> unplugAfterBytes = {};
    // The boot's run request is left unanswered as the pod leaves the bus.
    bool reenumerateInFlight = false;
    // An F104 never leaves, as with an image it does not run.
    bool neverReenumerate = false;
    // How long an F104 set running takes to leave the bus.
    Ticks reenumerateDelay = 100 * kTicksPerMillisecond;
    // Bit 5 (remote wake-up) of the configuration's attributes.
    bool remoteWakeup = false;
    // The Vorn pod's firmware runs from the start, with no download.
    bool firmwareRunning = false;
    // Status byte 17 stuck at this value.
    std::optional<std::uint8_t> logicVersion = {};
    std::uint8_t statusByte12 = 0;
    // The bulk endpoints: without 0x02, or with 0x82 after it.
    bool noEndpoint2 = false;
    bool endpoint82 = false;
    // The Vorn pod's answer to vendor request 6 as it goes on the wire.
    std::optional<std::vector<std::uint8_t>> serialReply = {};
    // The language list of string 0, in order; every string is declared in
    // each of them.
    std::vector<std::uint16_t> languages = {0x0409};

    bool operator==(const UsbPodFaults&) const = default;
};

class UsbPod : public UsbDevice {
public:
    // Whoever put the pod on the bus: the pod asks it to take the pod off,
    // after a virtual delay, and to put it back as another kind (or not).
    class Owner {
    public:
        virtual void Leave(UsbPod& pod, Ticks delay, std::optional<PodKind> returnAs) = 0;

    protected:
        ~Owner() = default;
    };

    // log: where the pod's records and FPGA events go, tagged with logPort
    // and named by the pod's port (PortName).
    UsbPod(PodKind kind, std::string serial, EventLog& log, int logPort);
    // The port the pod link opens it by: "USB/" and the serial in capitals.
    static std::string PortName(const std::string& serial);
    ~UsbPod() override;
    UsbPod(const UsbPod&) = delete;
    UsbPod& operator=(const UsbPod&) = delete;

    static constexpr std::uint16_t kVendorId = 0xA7C3;
    static constexpr std::uint8_t kLoadedVersion = 0x37;

    PodKind Kind() const;
    const std::string& Serial() const noexcept { return serial_; }
    // A new identity on the bus (after it left): its descriptors change,
    // its memories stay.
    void BecomeKind(PodKind kind);

    void SetOwner(Owner* owner);
    void SetFaults(const UsbPodFaults& faults);
    void SetPodFaults(const PodFaults& faults);
    // The model behind the pod: registers, memories, the target spaces. The
    // bus reaches it from its own thread: other threads use WithModel.
    PodModel& Model() noexcept { return model_; }
    void WithModel(const std::function<void(PodModel&)>& use);

    bool CpuHeld() const;
    bool FirmwareRunning() const;
    std::uint8_t LogicVersion() const;
    std::vector<std::uint8_t> Status() const;
    std::vector<std::uint8_t> ControllerMemory(std::uint16_t address, std::size_t length) const;

    Answer Control(const SetupPacket& setup, std::span<std::uint8_t> data) override;
    Answer Transfer(std::uint8_t endpoint, std::span<std::uint8_t> data) override;
    std::vector<IsoPacketAnswer> Isochronous(std::uint8_t endpoint, std::span<std::uint8_t> data,
                                             std::uint32_t packetSize,
                                             std::uint32_t packets) override;
    // A reset of an IN endpoint's halt drops what it held; an abort, which
    // the pod never sees, does not.
    void ResetEndpoint(std::uint8_t endpoint) override;
    // The pod left the bus: what its endpoints held went with its power.
    void LeftBus();

private:
    // What a request or transfer leaves to do once the pod's lock is let go.
    struct After {
        bool changed = false;
        std::optional<Ticks> leave;
        std::optional<PodKind> returnAs;
    };

    void Describe();
    Answer Vendor(const SetupPacket& setup, std::span<std::uint8_t> data, After& after);
    Answer WriteController(std::uint16_t address, std::span<const std::uint8_t> data, bool high,
                           After& after);
    void RunController(After& after);
    Answer Bulk(std::uint8_t endpoint, std::span<std::uint8_t> data, After& after);
    void Records(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* reply);
    bool BlockRead(std::span<const std::uint8_t> bytes);
    void StartFpgaLoad(std::uint32_t length);
    void Strobe(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> StatusLocked() const;
    Answer Give(std::deque<std::uint8_t>& queue, std::span<std::uint8_t> data);
    bool BulkActive() const;
    void CountMoved(std::uint32_t bytes, After& after);
    void Finish(const After& after);

    mutable std::mutex mutex_;
    PodKind kind_;
    std::string serial_;
    PortLog log_;
    UsbPodFaults faults_;
    PodFaults podFaults_;
    PodModel model_;
    PodFpga fpga_;
    TestDevice descriptors_;
    Owner* owner_ = nullptr;

    std::vector<std::uint8_t> controller_;
    bool cpuHeld_ = false;
    bool baseRunning_ = false;
    bool firmwareRunning_ = false;
    bool left_ = false;
    std::uint8_t statusFlags_ = 0x08; // byte 9: bit 3 set while no interrupt
    std::uint8_t version_ = 0xFF;
    std::uint32_t bitstreamLeft_ = 0;
    std::uint64_t bulkMoved_ = 0;
    std::deque<std::uint8_t> status81_;
    std::deque<std::uint8_t> reply86_;
    std::deque<std::uint8_t> reply88_;
};

} // namespace zelmsim::usb
