// Reading the engine's knobs from the simulation setting.
#include "engine/EngineSetting.h"

#include <windows.h>

#include "portkit/Simulation.h"
#include "winsupport/Registry.h"

namespace zelmsim {

namespace {

// A request number: missing or 0 is none.
std::optional<std::uint32_t> Request(HKEY key, const char* name)
{
    const auto value = winsupport::ReadRegDword(key, name);
    return value && *value != 0 ? std::optional<std::uint32_t>(*value) : std::nullopt;
}

bool Flag(HKEY key, const char* name)
{
    // A missing value reads as off, and any nonzero number as on.
    return winsupport::ReadRegDword(key, name).value_or(0) != 0;
}

} // namespace

EngineKnobs ReadEngineKnobSetting()
{
    EngineKnobs knobs;
    const auto key = winsupport::OpenRegKey(HKEY_CURRENT_USER, portkit::kSimulationKey);
    const HKEY k = key.Get();
    // Without the key the knobs keep their defaults, so no fault is set.
    if (!k) {
        return knobs;
    }
    knobs.logFile = winsupport::ReadRegString(k, kEmuLogFile).value_or("");
    knobs.delayRequest = Request(k, kEmuDelayRequest);
    // The ms values are read on their own, whether or not their request is set, and are not held
    // to the command line's limit.
    knobs.delayMs = winsupport::ReadRegDword(k, kEmuDelayMs).value_or(0);
    knobs.noReplyRequest = Request(k, kEmuNoReplyRequest);
    knobs.crashRequest = Request(k, kEmuCrashRequest);
    knobs.crashHoldsMutex = Flag(k, kEmuCrashHoldsMutex);
    knobs.badLengthRequest = Request(k, kEmuBadLengthRequest);
    // Zero is a length like any other here, so only a missing value means none. The cast keeps the
    // bits: 0xFFFFFFFF becomes -1.
    if (const auto length = winsupport::ReadRegDword(k, kEmuBadLength)) {
        knobs.badLength = static_cast<std::int32_t>(*length);
    }
    knobs.noWriteRequest = Request(k, kEmuNoWriteRequest);
    knobs.twiceRequest = Request(k, kEmuTwiceRequest);
    knobs.twiceMs = winsupport::ReadRegDword(k, kEmuTwiceMs).value_or(0);
    knobs.earlyRequest = Request(k, kEmuEarlyRequest);
    knobs.earlyMs = winsupport::ReadRegDword(k, kEmuEarlyMs).value_or(0);
    knobs.earlyStorm = Flag(k, kEmuEarlyStorm);
    knobs.ignoreClose = Flag(k, kEmuIgnoreClose);
    knobs.noLine = Flag(k, kEmuNoLine);
    knobs.irqAfter = Request(k, kEmuIrqAfter);
    if (const auto handle = winsupport::ReadRegDword(k, kEmuProbeHandle)) {
        // The registry number has 32 bits and is widened with zeros; 0 still counts as a handle to
        // probe.
        knobs.probeHandle = *handle;
    }
    // A value above the limit is ignored, not clamped: 600001 leaves the default of 60000.
    if (const auto ms = winsupport::ReadRegDword(k, kEmuGiveUpMs); ms && *ms <= 600000) {
        knobs.giveUpMs = *ms;
    }
    return knobs;
}

} // namespace zelmsim
