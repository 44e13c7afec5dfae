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

#include "chip/TargetChip.h"
#include "pod/ParallelPortPod.h"
#include "pod/PodEvent.h"
#include "portkit/PortKit.h"
#include "portkit/Simulation.h"

namespace portkit::detail {

constexpr int kPortCount = 3;
constexpr int kRoutineSlots = 16;

// One parallel port with a simulated pod on it, and the target chip behind
// the pod when the setting names one.
struct SimulatedPort {
    SimulatedPort(int index, zelmsim::EventLog& log);

    // Takes the setting: the pod's knobs, and the chip, made, replaced or
    // removed as TARGET_CHIP and CHIP_RESET_SERIAL ask. `keys`: what the chip
    // checks. Call with `mutex` held.
    void Configure(const SimulationSettings& settings, const std::optional<zelmsim::ChipKeys>& keys);

    std::mutex mutex; // one register access at a time
    zelmsim::ParallelPortPod pod;
    std::unique_ptr<zelmsim::TargetChip> chip;
    std::uint32_t chipSerial = 0;
    std::atomic<std::uint64_t> accesses{0};
    std::atomic<std::uint64_t> statusReads{0};

private:
    zelmsim::PortLog log_;
    std::shared_ptr<std::string> stateFile_ = std::make_shared<std::string>();
};

class KitState {
public:
    static KitState& Instance();

    zelmsim::EventLog& Log() noexcept { return log_; }
    void Add(int port, zelmsim::PodEvent event);

    // The port's simulated pod, made (with the current knobs) when missing.
    std::shared_ptr<SimulatedPort> Port(int index);
    std::shared_ptr<SimulatedPort> ExistingPort(int index);

    // The setting as last taken. Refresh re-reads it when the registry key
    // changed (looked at no more often than every 2 ms unless forced) and
    // hands the pod knobs to the existing pods; when that fails, the last
    // good setting stays and the next look tries again.
    std::optional<SimulationSettings> Settings();
    void Refresh(bool force) noexcept;
    void Reset();

    CDxDevice* NewDevice();
    void Retire(CDxDevice* device);

private:
    KitState() = default;
    void TakeSetting(bool force);
    void UseLogFile(const std::string& path);

    std::mutex mutex_;
    zelmsim::EventLog log_;
    std::array<std::shared_ptr<SimulatedPort>, kPortCount> ports_;
    // Device objects: live ones, and the most recent freed ones, kept so that
    // a use after free is reported instead of touching released memory.
    std::deque<std::unique_ptr<CDxDevice>> devices_;
    std::optional<SimulationSettings> settings_;
    std::optional<zelmsim::ChipKeys> chipKeys_;
    std::string logFile_;
    FILETIME lastWrite_{};
    ULONGLONG lastCheck_ = 0;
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
