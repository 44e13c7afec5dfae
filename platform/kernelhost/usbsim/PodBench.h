// Simulated USB pods on the kernel host, served by the real driver (its
// QjUsb host build): pods arrive and leave through the host's Plug and Play
// manager, each as the pods' installation data describes it ("DriverGUID",
// the F104's firmware script), and an older pod's boot re-enumerates it.
// What the device-access table and the tests need of it, in plain types:
// neither kernel nor Windows headers meet here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chip/TargetChip.h"
#include "pod/PodEvent.h"
#include "pod/PodFaults.h"
#include "usb/UsbBus.h"
#include "usbpod/UsbPod.h"

namespace kernelhost {
class Host;
}
struct DEVICE_OBJECT;

namespace usbsim {

using zelmsim::usb::PodKind;

// A handle opened on a pod's stack.
using FileId = std::uint64_t;

// A GUID as its 16 bytes lie in memory.
using GuidBytes = std::array<std::uint8_t, 16>;

GuidBytes OlderPodGuid();
GuidBytes VornPodGuid();

struct PodInterface {
    GuidBytes guid{};
    std::wstring path;       // "\\?\USB#VID_A7C3&PID_F105#AB12#{9C2E5A12-...}"
    std::wstring instanceId; // "USB\VID_A7C3&PID_F105\AB12"
    bool present = false;
};

struct IoRequest {
    std::uint8_t major = 0;
    std::uint32_t code = 0;
    std::vector<std::uint8_t> input;
    std::uint32_t outputLength = 0;
    // The thread that issued it (0: none): its end cancels the request.
    std::uint32_t thread = 0;
};

// How a request ended: the status, Information and the output bytes the I/O
// manager copies back (none after an error status).
struct IoResult {
    std::int32_t status = 0;
    std::uint64_t information = 0;
    std::vector<std::uint8_t> output;
};

// Major function codes of the requests a handle sends.
namespace major {
constexpr std::uint8_t Read = 0x03;
constexpr std::uint8_t Write = 0x04;
constexpr std::uint8_t DeviceControl = 0x0e;
} // namespace major

class PodBench {
public:
    // systemRoot: the folder "\SystemRoot\" stands for (the F104's script
    // lies below it in system32\qjzelm\ZELMADA.SPT).
    explicit PodBench(const std::wstring& systemRoot);
    ~PodBench();
    PodBench(const PodBench&) = delete;
    PodBench& operator=(const PodBench&) = delete;

    // Pods by serial. Arrivals and departures run in order on the bench's
    // own thread; Settle waits until every one asked for (and every boot's
    // re-enumeration) is done. Plugging a pod that is there only sets its
    // knobs; one still queued to leave comes back once it has left.
    void Plug(PodKind kind, const std::string& serial,
              const zelmsim::usb::UsbPodFaults& faults = {},
              const zelmsim::PodFaults& podFaults = {});
    void Unplug(const std::string& serial);
    void Settle();
    // The pods on the bus once every arrival and departure asked for has run.
    std::vector<std::string> Serials() const;
    // The pod with this serial, or null; it lives as long as the bench.
    zelmsim::usb::UsbPod* Pod(const std::string& serial) const;
    void SetFaults(const std::string& serial, const zelmsim::usb::UsbPodFaults& faults,
                   const zelmsim::PodFaults& podFaults);
    // The chip behind the pod's target spaces (null: plain memories).
    void AttachChip(const std::string& serial, std::unique_ptr<zelmsim::TargetChip> chip);
    // Pipe transfers to this endpoint fail to start in the driver (its data
    // buffer cannot be had): error status words with the whole buffer.
    void FailPipeStartsOn(std::optional<std::uint8_t> endpoint);

    // The device-access side. Paths open below their interface (the rest
    // of the path is the file name, "\PIPE81"); requests complete through
    // finished, maybe before Submit returns, which answers what the
    // driver's dispatch returned.
    std::vector<PodInterface> Interfaces() const;
    std::int32_t Open(const std::wstring& path, FileId& file);
    std::int32_t Close(FileId file);
    std::int32_t Submit(FileId file, const IoRequest& request,
                        std::function<void(const IoResult&)> finished);
    // The I/O manager's cancel of the requests a thread issued, as at its
    // end; how many had a cancel routine to call.
    std::size_t CancelThreadRequests(std::uint32_t thread);
    // Called for each interface that is enabled or disabled, and with the
    // handles of each stack that was surprise-removed (after its removal
    // request), from the thread that did it, holding no lock of the host.
    void OnInterfaceChange(std::function<void(const PodInterface&)> listener);
    void OnSurpriseRemoval(std::function<void(const std::vector<FileId>&)> listener);

    // Broken rules the host found since the last call.
    std::vector<std::string> TakeViolations();
    // The pods' event log and the bus's record of the requests that reached
    // it: both keep nothing until a test asks (EventLog::KeepNewest,
    // UsbBus::KeepLog), so that a process that programs all day stays flat.
    zelmsim::EventLog& Log();
    zelmsim::usb::UsbBus& Bus();

    struct State;

private:
    friend kernelhost::Host& HostOf(PodBench& bench);
    friend DEVICE_OBJECT* PhysicalOf(PodBench& bench, const std::string& serial);

    std::unique_ptr<State> state_;
};

} // namespace usbsim
