// A USB pod behind the scripted device-access table for the pod link's USB
// unit tests: the pod's descriptors, and a small responder that carries
// command records, status, the FPGA load and controller memory to the shared
// pod model. Fault knobs make it silent, short, failing or stalled.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ScriptedDeviceAccess.h"
#include "pod/PodModel.h"

namespace usbtest {

enum class PodKind { Older, Vorn };

// The older pod's endpoints; the Vorn pod adds 0x88.
std::vector<std::uint8_t> PodEndpoints(PodKind kind);

struct PodKnobs {
    std::set<std::uint8_t> silentEndpoints;               // transfers pend until aborted
    std::set<std::uint8_t> failToStart;                   // error status words with the full length
    std::set<std::uint8_t> failAtOnce;                    // the driver fails the request at once
    std::set<std::uint8_t> stalledEndpoints;              // stall, halting the pipe until reset
    std::optional<std::uint32_t> shortReply;              // 0x86 answers this many bytes
    std::set<std::uint8_t> stalledRequests;               // vendor requests that stall
    bool stallStatusAfterFinish = false;                  // 0xB7 stalls once 0xB5 was seen
    std::optional<std::uint8_t> logicVersion;             // status byte 17 stuck at this value
    DWORD completionDelayMs = 0;                          // > 0: pipe transfers complete later
    std::optional<std::vector<std::uint8_t>> serialReply; // vendor request 6's answer
    bool interruptPending = false;                        // status byte 9 bit 3 clear
    std::uint8_t statusByte12 = 0;                        // non-zero turns the cache's modes off
};

class UsbTestPod {
public:
    static constexpr std::uint8_t kLoadedVersion = 0x37;

    UsbTestPod(PodKind kind, std::string serial);
    UsbTestPod(PodKind kind, std::string serial, std::vector<std::uint8_t> endpoints);

    // The scripted device; it refers to this pod, which must outlive it.
    scripted::Device MakeDevice(const GUID& guid);

    zelmsim::PodModel& Model() noexcept { return model_; }
    PodKnobs knobs;
    // The bitstream (bulk part and last 20 bytes) that loads this pod's FPGA.
    std::vector<std::uint8_t> acceptedBitstream;

    // What the pod saw.
    int resetsSeen = 0;
    std::vector<std::uint8_t> bitstreamReceived;
    std::vector<std::vector<std::uint8_t>> commandsReceived; // each OUT on 0x04
    std::map<std::uint16_t, std::uint8_t> controllerMemory;
    bool cpuHeld = false;
    std::uint8_t Version() const noexcept { return version_; }
    void SetVersion(std::uint8_t version) noexcept { version_ = version; }
    std::vector<std::uint8_t> Status() const;

private:
    scripted::TransferAnswer Pipe(std::uint8_t endpoint, std::span<const std::uint8_t> out,
                                  std::uint32_t length);
    scripted::TransferAnswer Control(const UsbTransferHeader& setup,
                                     std::span<const std::uint8_t> out);
    // Applies the records; those on 0x04 are answered on 0x86.
    scripted::TransferAnswer Records(std::span<const std::uint8_t> out, bool answered);
    scripted::TransferAnswer Reply(std::vector<std::uint8_t>& queue, std::uint32_t length);

    PodKind kind_;
    std::string serial_;
    std::vector<std::uint8_t> endpoints_;
    zelmsim::PodModel model_;
    std::set<std::uint8_t> halted_; // cleared by a reset of the pipe
    std::vector<std::uint8_t> status81_;
    std::vector<std::uint8_t> reply86_;
    std::vector<std::uint8_t> reply88_;
    std::uint32_t bitstreamExpected_ = 0;
    bool finished_ = false;
    std::uint8_t flags_ = 0x08; // status byte 9: bit 3 set, no interrupt
    std::uint8_t version_ = 0xFF;
};

} // namespace usbtest
