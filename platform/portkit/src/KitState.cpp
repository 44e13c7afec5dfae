// The port kit's process state.
#include "KitState.h"

#include <algorithm>
#include <new>

#include "bitstreams/SimBitstreams.h"
#include "portkit/LogFileSink.h"
#include "winsupport/Registry.h"
#include "winsupport/UniqueHandle.h"

namespace portkit::detail {

namespace {
// Upper limit on the freed devices Retire leaves in devices_; a call through a pointer to one of
// these can still be reported.
constexpr std::size_t kFreedDevicesKept = 256;
} // namespace

SimulatedPort::SimulatedPort(int index, zelmsim::EventLog& log)
    : pod(index, zelmsim::PreparedBitstream(zelmsim::BitstreamKind::Trowel), log), log_(log, index)
{
}

SimulatedPort::~SimulatedPort()
{
    // FlushState needs the port's lock. The guard is gone when this body ends, before the members,
    // the mutex among them, are destroyed.
    std::lock_guard hold(mutex);
    FlushState();
}

void SimulatedPort::FlushState()
{
    if (chip) {
        chip->FlushState();
    }
    stateFile_.Flush(chip.get(), ::GetTickCount64());
}

// Ends in one of three ways: the same chip with new faults, a fresh chip, or no chip when the
// preset is not found.
void SimulatedPort::Configure(const SimulationSettings& settings,
                              const std::optional<zelmsim::ChipKeys>& keys)
{
    const zelmsim::ChipPreset* preset = zelmsim::FindChipPreset(settings.chip.preset);
    // The order of the tests matters: preset and chip are known to be non-null before their names
    // are compared. The same preset with its serial going from 3 to 4 still gives a fresh chip.
    const bool replace = !preset || !chip || chip->Preset().name != preset->name ||
                         chipSerial != settings.chip.resetSerial;
    zelmsim::ChipFaults faults = settings.chip.faults;
    faults.keys = keys;
    // What can fail comes first, so that a failure leaves the port as it was.
    std::unique_ptr<zelmsim::TargetChip> fresh;
    if (replace && preset) {
        fresh = std::make_unique<zelmsim::TargetChip>(*preset, log_, faults);
    }
    pod.SetFaults(settings.pod);
    // Must run while the old chip is still in place, since a change waiting for the old path is
    // written from it.
    stateFile_.SetPath(settings.stateFile, chip.get(), ::GetTickCount64());
    if (!replace) {
        chip->SetFaults(faults);
        return;
    }
    FlushState(); // the chip that goes leaves its last state
    chip.reset(); // puts the plain target memories back
    chipSerial = settings.chip.resetSerial;
    if (!fresh) {
        return;
    }
    chip = std::move(fresh);
    // The old chip is gone by now, so its putting back of the plain memories cannot undo this
    // attachment.
    chip->AttachTo(pod.Model());
    chip->SetStateListener([this](const zelmsim::TargetChip& target) {
        stateFile_.Changed(target, ::GetTickCount64());
    });
}

KitState& KitState::Instance()
{
    static KitState state;
    return state;
}

// Stamps the port over whatever the event held; callers pass -1 for an event that belongs to no
// port.
void KitState::Add(int port, zelmsim::PodEvent event)
{
    event.port = port;
    log_.Add(std::move(event));
}

std::shared_ptr<SimulatedPort> KitState::Port(int index)
{
    if (index < 0 || index >= kPortCount) {
        return nullptr;
    }
    std::lock_guard hold(mutex_);
    auto& port = ports_[static_cast<std::size_t>(index)];
    if (!port) {
        port = std::make_shared<SimulatedPort>(index, log_);
        if (settings_) {
            // Runs without the port's own lock: no other thread can reach the new port until
            // mutex_ is released.
            port->Configure(*settings_, chipKeys_);
        }
    }
    return port;
}

std::shared_ptr<SimulatedPort> KitState::ExistingPort(int index)
{
    if (index < 0 || index >= kPortCount) {
        return nullptr;
    }
    std::lock_guard hold(mutex_);
    return ports_[static_cast<std::size_t>(index)];
}

std::optional<SimulationSettings> KitState::Settings()
{
    std::lock_guard hold(mutex_);
    return settings_;
}

void KitState::Refresh(bool force) noexcept
{
    try {
        TakeSetting(force);
    } catch (...) {
        // Reading or applying a changed setting failed (an allocation, say):
        // the pods keep the last good setting, and the next look tries again.
    }
}

void KitState::TakeSetting(bool force)
{
    const ULONGLONG now = ::GetTickCount64();
    // A cheap first test without the lock. With a last look at 100, a call at 104 returns here and
    // one at 105 goes on.
    if (!force && now - lastCheck_.load(std::memory_order_relaxed) < kRefreshPeriodMs) {
        return;
    }
    std::unique_lock check(checkMutex_);
    if (!force && now - lastCheck_ < kRefreshPeriodMs) {
        return; // another thread has just looked
    }
    lastCheck_ = now;
    // Taken before the setting is read: if the key is written in between, the older time is what
    // gets stored, and a later look reads again.
    const FILETIME written = SettingWritten();
    {
        std::lock_guard hold(mutex_);
        if (!force && ::CompareFileTime(&written, &lastWrite_) == 0) {
            return;
        }
    }
    std::optional<SimulationSettings> settings = ReadSimulationSettings();
    if (settings && settings->kit.settingFails) {
        throw std::bad_alloc(); // the knob: taking this setting fails
    }
    auto keys = settings ? ChipKeysFor(settings->chip) : std::nullopt;
    check.unlock();
    std::array<std::shared_ptr<SimulatedPort>, kPortCount> ports;
    {
        std::lock_guard hold(mutex_);
        // Copied so that mutex_ is not held while waiting for a port, whose lock a routine keeps
        // for its whole run. The copies also keep the ports alive if Reset drops them.
        ports = ports_;
    }
    if (settings) {
        UseLogFile(settings->logFile);
        for (const auto& port : ports) {
            if (port) {
                std::lock_guard hold(port->mutex);
                port->Configure(*settings, keys);
            }
        }
    } // else a pod already made keeps its knobs until the setting returns
    // Bit n fails routine n, so 5 fails routines 0 and 2. Without a setting both knobs go off,
    // which also lets held routines go on.
    failingRoutines_ = settings ? settings->kit.failingRoutines : 0;
    holdRoutines_ = settings && settings->kit.holdRoutines;
    // Stored last, so that a throw further up leaves lastWrite_ as it was and the key still counts
    // as changed.
    std::lock_guard hold(mutex_);
    settings_ = std::move(settings);
    chipKeys_ = std::move(keys);
    lastWrite_ = written; // taken: not read again until the key changes
}

// Call with checkMutex_ held, which guards settingKey_. The second attempt serves a kept handle
// that no longer answers: it is dropped and the key opened afresh.
FILETIME KitState::SettingWritten()
{
    FILETIME written{};
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!settingKey_) {
            settingKey_ = winsupport::OpenRegKey(HKEY_CURRENT_USER, kSimulationKey);
        }
        if (!settingKey_) {
            return {};
        }
        if (::RegQueryInfoKeyA(settingKey_.Get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr,
                               &written) == ERROR_SUCCESS) {
            return written;
        }
        settingKey_.Reset(); // deleted since: a new key may stand in its place
    }
    return {};
}

// Call without mutex_, which is taken here. An unchanged path keeps the present sink and the file
// it has open.
void KitState::UseLogFile(const std::string& path)
{
    {
        std::lock_guard hold(mutex_);
        if (path == logFile_) {
            return;
        }
        logFile_ = path;
    }
    if (path.empty()) {
        log_.SetSink(nullptr);
        return;
    }
    log_.SetSink(LogFileSink(path));
}

void KitState::FlushStateFiles()
{
    std::array<std::shared_ptr<SimulatedPort>, kPortCount> ports;
    {
        std::lock_guard hold(mutex_);
        ports = ports_;
    }
    for (const auto& port : ports) {
        if (port) {
            std::lock_guard hold(port->mutex);
            port->FlushState();
        }
    }
}

// A device that is still open keeps its old port through its own pointer; later opens get a new
// one.
void KitState::Reset()
{
    {
        std::lock_guard hold(mutex_);
        ports_ = {};
        lastWrite_ = {};
        // Cleared so that the refresh at the end sees the path as new and sets the sink again.
        logFile_.clear();
    }
    {
        // Taken after mutex_ is released: TakeSetting locks checkMutex_ first and mutex_ inside
        // it, so nesting them the other way round here could deadlock.
        std::lock_guard check(checkMutex_);
        settingKey_.Reset();
    }
    log_.SetSink(nullptr);
    log_.Clear();
    KeepLog();
    Refresh(true);
}

CDxDevice* KitState::NewDevice()
{
    std::lock_guard hold(mutex_);
    // The deque holds pointers, so the device's address stays the same while other entries come
    // and go.
    devices_.push_back(std::make_unique<CDxDevice>());
    return devices_.back().get();
}

void KitState::Retire(CDxDevice* device)
{
    std::lock_guard hold(mutex_);
    device->freed = true;
    device->port.reset();
    const auto freed = static_cast<std::size_t>(
        std::count_if(devices_.begin(), devices_.end(), [](const auto& d) { return d->freed; }));
    // The device just retired is counted: at 257 freed ones a single entry goes, which brings the
    // count back to 256.
    if (freed > kFreedDevicesKept) {
        // Entries stand in order of creation, so this finds the freed device that was created
        // first; live ones are passed over.
        const auto oldest =
            std::find_if(devices_.begin(), devices_.end(), [](const auto& d) { return d->freed; });
        devices_.erase(oldest);
    }
}

} // namespace portkit::detail
