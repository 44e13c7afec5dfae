// The port kit's process state.
#include "KitState.h"

#include <algorithm>

#include "bitstreams/SimBitstreams.h"
#include "winsupport/Registry.h"

namespace portkit::detail {

namespace {
constexpr std::size_t kFreedDevicesKept = 256;
constexpr ULONGLONG kRefreshPeriodMs = 2;
} // namespace

SimulatedPort::SimulatedPort(int index, zelmsim::EventLog& log)
    : pod(index, zelmsim::PreparedBitstream(zelmsim::BitstreamKind::Trowel), log)
{
}

KitState& KitState::Instance()
{
    static KitState state;
    return state;
}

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
            port->pod.SetFaults(settings_->pod);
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

void KitState::Refresh(bool force)
{
    const ULONGLONG now = ::GetTickCount64();
    {
        std::lock_guard hold(mutex_);
        if (!force && now - lastCheck_ < kRefreshPeriodMs) {
            return;
        }
        lastCheck_ = now;
    }
    FILETIME written{};
    if (auto key = winsupport::OpenRegKey(HKEY_CURRENT_USER, kSimulationKey)) {
        ::RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, &written);
    }
    std::array<std::shared_ptr<SimulatedPort>, kPortCount> ports;
    std::optional<SimulationSettings> settings;
    {
        std::lock_guard hold(mutex_);
        if (!force && ::CompareFileTime(&written, &lastWrite_) == 0) {
            return;
        }
        lastWrite_ = written;
    }
    settings = ReadSimulationSettings();
    {
        std::lock_guard hold(mutex_);
        settings_ = settings;
        ports = ports_;
    }
    if (!settings) {
        return; // a pod already made keeps its knobs until the setting returns
    }
    for (const auto& port : ports) {
        if (port) {
            std::lock_guard hold(port->mutex);
            port->pod.SetFaults(settings->pod);
        }
    }
}

void KitState::Reset()
{
    {
        std::lock_guard hold(mutex_);
        ports_ = {};
        lastWrite_ = {};
    }
    log_.Clear();
    Refresh(true);
}

CDxDevice* KitState::NewDevice()
{
    std::lock_guard hold(mutex_);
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
    if (freed > kFreedDevicesKept) {
        const auto oldest =
            std::find_if(devices_.begin(), devices_.end(), [](const auto& d) { return d->freed; });
        devices_.erase(oldest);
    }
}

} // namespace portkit::detail
