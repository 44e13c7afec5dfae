// The engine's fault knobs as the simulation setting holds them: values EMU_*
// beside the other knobs of HKCU\Software\Varnhet\Zelm Simulation (see
// sim/README.md), read when the engine starts. Options on the engine's
// command line take precedence.
#pragma once

#include "engine/EngineOptions.h"

namespace zelmsim {

inline constexpr char kEmuLogFile[] = "EMU_LOG_FILE"; // REG_SZ
inline constexpr char kEmuDelayRequest[] = "EMU_DELAY_REQUEST";
inline constexpr char kEmuDelayMs[] = "EMU_DELAY_MS";
inline constexpr char kEmuNoReplyRequest[] = "EMU_NO_REPLY_REQUEST";
inline constexpr char kEmuCrashRequest[] = "EMU_CRASH_REQUEST";
inline constexpr char kEmuCrashHoldsMutex[] = "EMU_CRASH_HOLDS_MUTEX";
inline constexpr char kEmuBadLengthRequest[] = "EMU_BAD_LENGTH_REQUEST";
inline constexpr char kEmuBadLength[] = "EMU_BAD_LENGTH";
inline constexpr char kEmuNoWriteRequest[] = "EMU_NO_WRITE_REQUEST";
inline constexpr char kEmuTwiceRequest[] = "EMU_TWICE_REQUEST";
inline constexpr char kEmuTwiceMs[] = "EMU_TWICE_MS";
inline constexpr char kEmuEarlyRequest[] = "EMU_EARLY_REQUEST";
inline constexpr char kEmuEarlyMs[] = "EMU_EARLY_MS";
inline constexpr char kEmuEarlyStorm[] = "EMU_EARLY_STORM";
inline constexpr char kEmuIgnoreClose[] = "EMU_IGNORE_CLOSE";
inline constexpr char kEmuNoLine[] = "EMU_NO_LINE";
inline constexpr char kEmuIrqAfter[] = "EMU_IRQ_AFTER";
inline constexpr char kEmuProbeHandle[] = "EMU_PROBE_HANDLE";
inline constexpr char kEmuGiveUpMs[] = "EMU_GIVE_UP_MS";

EngineKnobs ReadEngineKnobSetting();

} // namespace zelmsim
