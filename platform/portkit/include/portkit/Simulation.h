// The simulation setting of the port kit, its fault knobs, and what tests and
// the demonstration use to set them and to read the simulated pods' log.
//
// Setting: registry key HKEY_CURRENT_USER\Software\Varnhet\Zelm Simulation,
// string value PARALLEL_PORT_PODS naming the ports with a simulated pod
// ("LPT1", or a list such as "LPT1,LPT3"). Missing or empty: off. The kit
// reads it whenever a device is opened, so a test, a script host and a
// COM-started server of the same user and prefix all see it. The fault knobs
// are DWORD values beside it (kKnob* below); a process with an open device
// takes changed knobs within a few milliseconds.
//
// The pods and their log live in the process (and module) that opened the
// device; SimulationLog and the Poke/Peek helpers reach those of this module.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pod/ParallelPortPod.h"
#include "pod/PodEvent.h"
#include "pod/PodFaults.h"

namespace portkit {

inline constexpr char kSimulationKey[] = "Software\\Varnhet\\Zelm Simulation";
inline constexpr char kParallelPortPods[] = "PARALLEL_PORT_PODS";

// Knobs of the pod (see zelmsim::PodFaults); a missing value is the default.
inline constexpr char kKnobSilentAfterBytes[] = "POD_SILENT_AFTER_BYTES";
inline constexpr char kKnobReadStrobesUnanswered[] = "POD_READ_STROBES_UNANSWERED";
inline constexpr char kKnobAckDelayReads[] = "POD_ACK_DELAY_READS";
inline constexpr char kKnobLinkTestReads22[] = "POD_LINK_TEST_READS_22";
inline constexpr char kKnobLinkTestStuckBit[] = "POD_LINK_TEST_STUCK_BIT";
inline constexpr char kKnobLinkTestStuckHigh[] = "POD_LINK_TEST_STUCK_HIGH";
inline constexpr char kKnobInterruptLow[] = "POD_INTERRUPT_LOW";
inline constexpr char kKnobNInitDelayReads[] = "FPGA_NINIT_DELAY_READS";
inline constexpr char kKnobNInitNeverLow[] = "FPGA_NINIT_NEVER_LOW";
inline constexpr char kKnobNInitNeverHigh[] = "FPGA_NINIT_NEVER_HIGH";
inline constexpr char kKnobDoneNeverRises[] = "FPGA_DONE_NEVER_RISES";
inline constexpr char kKnobDoneEarlyAt[] = "FPGA_DONE_EARLY_AT";
inline constexpr char kKnobDoneExtraStrobes[] = "FPGA_DONE_EXTRA_STROBES";
// Knobs of the kit.
inline constexpr char kKnobDriverAbsent[] = "KIT_DRIVER_ABSENT";
inline constexpr char kKnobOpenFailures[] = "KIT_OPEN_FAILURES";
inline constexpr char kKnobStartFails[] = "KIT_START_FAILS";
inline constexpr char kKnobFailingRoutines[] = "KIT_FAILING_ROUTINES";

struct KitFaults {
    bool driverAbsent = false;      // the driver check answers false
    std::uint32_t openFailures = 0; // each device object fails this many opens first
    bool startFails = false;
    std::uint32_t failingRoutines = 0; // bit n set: calls of routine n throw CDxException

    bool operator==(const KitFaults&) const = default;
};

struct SimulationSettings {
    std::string parallelPortPods = "LPT1";
    zelmsim::PodFaults pod;
    KitFaults kit;

    // Whether a simulated pod sits on the port with this index (0 for LPT1).
    bool Attached(int portIndex) const;
};

// The setting as the registry holds it now; empty when the simulation is off.
std::optional<SimulationSettings> ReadSimulationSettings();
// Replaces the setting and all its knobs (knobs at their default are left out).
bool WriteSimulationSettings(const SimulationSettings& settings);
// Deletes the setting: the simulation is off.
void ClearSimulationSettings();

// In this module: pods that exist take the registry's knobs at once.
void ApplySimulationSettings();
// In this module: forget the pods (the next open makes fresh ones) and clear the log.
void ResetSimulatedPods();

std::vector<zelmsim::PodEvent> SimulationLog();
void ClearSimulationLog();

struct PortCounters {
    std::uint64_t accesses = 0; // register reads and writes
    std::uint64_t statusReads = 0;
};
PortCounters SimulatedPortCounters(int portIndex);

// Runs `use` on the simulated pod of a port, under the port's lock; the pod is
// made when there is none yet.
void WithSimulatedPod(int portIndex, const std::function<void(zelmsim::ParallelPortPod&)>& use);

// Sets the simulation for a scope and puts back what was there before (the
// whole key, or no key). Also starts from fresh pods and an empty log.
class SimulationScope {
public:
    // nullopt: the simulation off for the scope.
    explicit SimulationScope(std::optional<SimulationSettings> settings = SimulationSettings{});
    ~SimulationScope();
    SimulationScope(const SimulationScope&) = delete;
    SimulationScope& operator=(const SimulationScope&) = delete;

    // Changes the knobs; open devices take them at once.
    void Update(const SimulationSettings& settings);

private:
    struct SavedValue {
        std::string name;
        unsigned long type;
        std::vector<std::uint8_t> data;
    };
    std::optional<std::vector<SavedValue>> saved_;
};

} // namespace portkit
