// The port kit's process state: its device objects, the simulated ports with
// their pods, the bench log, and the simulation setting as last read.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <windows.h>

#include "ChipStateFile.h"
#include "chip/TargetChip.h"
#include "pod/ParallelPortPod.h"
#include "pod/PodEvent.h"
#include "portkit/PortKit.h"
#include "portkit/Simulation.h"
#include "winsupport/UniqueHandle.h"

namespace portkit::detail {

constexpr int kPortCount = 3;
constexpr int kRoutineSlots = 16;

// One parallel port with a simulated pod on it, and the target chip behind
// the pod when the setting names one.
struct SimulatedPort {
    SimulatedPort(int index, zelmsim::EventLog& log);

    // Writes what waits for the state file.
    ~SimulatedPort();

    // Takes the setting: the pod's knobs, and the chip, made, replaced or
    // removed as TARGET_CHIP and CHIP_RESET_SERIAL ask. `keys`: what the chip
    // checks. Call with `mutex` held, as the two below.
    void Configure(const SimulationSettings& settings, const std::optional<zelmsim::ChipKeys>& keys);
    // The state file: written once its time has come, or now.
    void TickState()
    {
        if (stateFile_.Due(::GetTickCount64())) {
            FlushState();
        }
    }
    void FlushState();

    std::mutex mutex; // one register access at a time
    zelmsim::ParallelPortPod pod;
    std::unique_ptr<zelmsim::TargetChip> chip;
    std::uint32_t chipSerial = 0;
    std::atomic<std::uint64_t> accesses{0};
    std::atomic<std::uint64_t> statusReads{0};
    // The thread running a kit routine on this port, holding `mutex` (0: none).
    std::atomic<DWORD> routineThread{0};

private:
    zelmsim::PortLog log_;
    ChipStateFile stateFile_;
};

class KitState {
public:
    static KitState& Instance();

    zelmsim::EventLog& Log() noexcept { return log_; }
    // From now on the log keeps its newest entries for SimulationLog.
    void KeepLog() { log_.KeepNewest(zelmsim::EventLog::kTestCapacity); }
    void Add(int port, zelmsim::PodEvent event);

    // The port's simulated pod, made (with the current knobs) when missing.
    std::shared_ptr<SimulatedPort> Port(int index);
    std::shared_ptr<SimulatedPort> ExistingPort(int index);

    // The setting as last taken. Refresh re-reads it when the registry key
    // changed and hands the pod knobs to the existing pods; when that fails,
    // the last good setting stays and the next look tries again. Unless forced
    // it looks at the key no more often than every kRefreshPeriodMs: each look
    // is a round trip to the registry, dearer than many register accesses.
    std::optional<SimulationSettings> Settings();
    void Refresh(bool force) noexcept;
    void Reset();
    // Writes what waits for the pods' state files.
    void FlushStateFiles();
    // KIT_FAILING_ROUTINES as last read, without a copy of the setting.
    std::uint32_t FailingRoutines() const noexcept { return failingRoutines_; }
    // KIT_HOLD_ROUTINES as last read.
    bool HoldsRoutines() const noexcept { return holdRoutines_; }

    static constexpr ULONGLONG kRefreshPeriodMs = 5;

    CDxDevice* NewDevice();
    void Retire(CDxDevice* device);

private:
    // The log is kept in memory only once this module's test side asks for
    // it (Reset, KeepLog): in a pod link that a client started, nothing
    // reads it but LOG_FILE.
    KitState() = default;
    void TakeSetting(bool force);
    void UseLogFile(const std::string& path);
    // When the simulation key was last written (zero when it is missing),
    // through a handle kept open and opened again once the key was deleted.
    FILETIME SettingWritten();

    std::mutex mutex_;
    zelmsim::EventLog log_;
    std::array<std::shared_ptr<SimulatedPort>, kPortCount> ports_;
    // Device objects: live ones, and the most recent freed ones, kept so that
    // a use after free is reported instead of touching released memory.
    std::deque<std::unique_ptr<CDxDevice>> devices_;
    std::optional<SimulationSettings> settings_;
    std::optional<zelmsim::ChipKeys> chipKeys_;
    std::string logFile_;
    std::mutex checkMutex_; // one look at the key at a time
    winsupport::UniqueRegKey settingKey_;
    FILETIME lastWrite_{};
    std::atomic<ULONGLONG> lastCheck_{0};
    std::atomic<std::uint32_t> failingRoutines_{0};
    std::atomic<bool> holdRoutines_{false};
};

} // namespace portkit::detail

class CDxDevice {
public:
    std::string name;
    int portIndex = -1; // the port it was last opened on
    bool open = false;
    bool started = false;
    bool linked = false;
    bool freed = false;
    std::uint32_t openAttempts = 0;
    std::array<DxUserFunction, portkit::detail::kRoutineSlots> routines{};
    std::shared_ptr<portkit::detail::SimulatedPort> port;
};
