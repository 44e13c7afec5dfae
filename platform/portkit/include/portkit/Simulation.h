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
// The target chip: string value TARGET_CHIP names a chip preset (see
// zelmsim::ChipPresets); missing, the target spaces are plain memories. The
// chip's knobs are CHIP_* values beside it (kKnobChip*). STATE_FILE and
// LOG_FILE name files that the pods' module keeps up to date with the chip's
// state and with the log, for tests in another module or process.
//
// The pods and their log live in the process (and module) that opened the
// device; SimulationLog and the Poke/Peek helpers reach those of this module.
// A module keeps its log in memory from its first SimulationScope,
// ResetSimulatedPods, ClearSimulationLog or SimulationLog on; before that its
// entries reach only LOG_FILE.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chip/ChipFaults.h"
#include "chip/ChipState.h"
#include "chip/TargetChip.h"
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
inline constexpr char kKnobSettingFails[] = "KIT_SETTING_FAILS";
inline constexpr char kKnobHoldRoutines[] = "KIT_HOLD_ROUTINES";

// The target chip (see zelmsim::ChipFaults for what each knob does).
inline constexpr char kTargetChip[] = "TARGET_CHIP";
inline constexpr char kStateFile[] = "STATE_FILE";
inline constexpr char kLogFile[] = "LOG_FILE";
inline constexpr char kKnobChipResetSerial[] = "CHIP_RESET_SERIAL";
inline constexpr char kKnobChipKeys[] = "CHIP_KEYS";
inline constexpr char kKnobChipAbsent[] = "CHIP_ABSENT";
inline constexpr char kKnobChipNeedsPodPower[] = "CHIP_NEEDS_POD_POWER";
inline constexpr char kKnobChipPallet[] = "CHIP_PALLET";
inline constexpr char kKnobChipAcquireThreshold[] = "CHIP_ACQUIRE_THRESHOLD";
inline constexpr char kKnobChipStartAcquired[] = "CHIP_START_ACQUIRED";
inline constexpr char kKnobChipRamPattern[] = "CHIP_RAM_PATTERN";
inline constexpr char kKnobChipLaxTiming[] = "CHIP_LAX_TIMING";
inline constexpr char kKnobChipErrorByte[] = "CHIP_ERROR_BYTE";
inline constexpr char kKnobChipErrorFunction[] = "CHIP_ERROR_FUNCTION";
inline constexpr char kKnobChipErrorBank[] = "CHIP_ERROR_BANK";
inline constexpr char kKnobChipErrorBlock[] = "CHIP_ERROR_BLOCK";
inline constexpr char kKnobChipNeverFinishFunctions[] = "CHIP_NEVER_FINISH_FUNCTIONS";
inline constexpr char kKnobChipNeverFinishTables[] = "CHIP_NEVER_FINISH_TABLES";
inline constexpr char kKnobChipFinishAtRead[] = "CHIP_FINISH_AT_READ";
inline constexpr char kKnobChipFinishFunction[] = "CHIP_FINISH_FUNCTION";
inline constexpr char kKnobChipRealTimePercent[] = "CHIP_REAL_TIME_PERCENT";
inline constexpr char kKnobChipBadReadAddress[] = "CHIP_BAD_READ_ADDRESS";

struct ChipSettings {
    std::string preset; // empty: no chip
    // The knobs; faults.keys is not stored (see keys).
    zelmsim::ChipFaults faults;
    // The keys the chip checks; none: those of the installation's supervisory
    // key setting, the one the programming objects read.
    std::optional<zelmsim::ChipKeys> keys;
    // A new value replaces every chip by a fresh one (erased, unprotected).
    std::uint32_t resetSerial = 0;

    bool operator==(const ChipSettings&) const = default;
};

struct KitFaults {
    bool driverAbsent = false;      // the driver check answers false
    std::uint32_t openFailures = 0; // each device object fails this many opens first
    bool startFails = false;
    std::uint32_t failingRoutines = 0; // bit n set: calls of routine n throw CDxException
    // Taking this setting fails as an allocation failure would: the kit
    // keeps the setting it had.
    bool settingFails = false;
    // While set, a routine call waits before it runs, and the log names the
    // thread it holds: a link that stops in the middle of an operation for
    // as long as a test wants.
    bool holdRoutines = false;

    bool operator==(const KitFaults&) const = default;
};

struct SimulationSettings {
    std::string parallelPortPods = "LPT1";
    zelmsim::PodFaults pod;
    KitFaults kit;
    ChipSettings chip;
    std::string stateFile; // empty: none
    std::string logFile;   // empty: none

    // Whether a simulated pod sits on the port with this index (0 for LPT1).
    bool Attached(int portIndex) const;
};

// The keys a chip checks: the setting's CHIP_KEYS, else the installation's
// supervisory keys; none when neither is set.
std::optional<zelmsim::ChipKeys> ChipKeysFor(const ChipSettings& chip);
// The chip's part of the setting, read whether or not parallel-port pods are
// on (the engine program's chip takes it too): its knobs, with the keys it
// checks, and STATE_FILE ("" when none).
struct ChipSetup {
    zelmsim::ChipFaults faults;
    std::string stateFile;
};
ChipSetup ReadChipSetup();
// Replaces the state file by the chip's state, whole (see zelmsim::ChipState).
void WriteChipStateFile(const std::string& path, const zelmsim::TargetChip& chip);

// The pod's and the chip's knobs as the setting holds them now, whether or
// not parallel-port pods are on (the simulated USB pods take them too).
zelmsim::PodFaults ReadPodKnobs();
ChipSettings ReadChipKnobs();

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

// What another module wrote to STATE_FILE and LOG_FILE (one line per entry).
// The state file is read once it holds the chip's latest state: pods of this
// module write what waits at once, and a change waiting in another module or
// process is waited for (it is written within moments, or after 2 s this
// reads what is there).
std::optional<zelmsim::ChipState> ReadChipStateFile(const std::string& path);
std::vector<std::string> ReadLogFile(const std::string& path);
// Only the lines that hold `part`: a long run's whole log is costly to read
// under Wine's heap checker, which refills every free block it merges.
std::vector<std::string> ReadLogFile(const std::string& path, std::string_view part);

struct PortCounters {
    std::uint64_t accesses = 0; // register reads and writes
    std::uint64_t statusReads = 0;
};
PortCounters SimulatedPortCounters(int portIndex);

// Runs `use` on the simulated pod of a port, under the port's lock; the pod is
// made when there is none yet.
void WithSimulatedPod(int portIndex, const std::function<void(zelmsim::ParallelPortPod&)>& use);

// Sets the simulation for a scope and puts back what was there before (the
// whole key, or no key). Also starts from fresh pods and an empty log in this
// module, and from fresh chips in every module (a new CHIP_RESET_SERIAL).
class SimulationScope {
public:
    // nullopt: the simulation off for the scope.
    explicit SimulationScope(std::optional<SimulationSettings> settings = SimulationSettings{});
    ~SimulationScope();
    SimulationScope(const SimulationScope&) = delete;
    SimulationScope& operator=(const SimulationScope&) = delete;

    // Changes the knobs; open devices take them at once. The chips stay.
    void Update(const SimulationSettings& settings);

private:
    std::uint32_t chipSerial_ = 0;
    struct SavedValue {
        std::string name;
        unsigned long type;
        std::vector<std::uint8_t> data;
    };
    std::optional<std::vector<SavedValue>> saved_;
};

} // namespace portkit
