// The engine program's command line: the arguments the pod link passes (its
// own, each once) and the fault knobs, which the simulation setting can also
// hold. Requests are numbered from 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelmsim {

struct EngineKnobs {
    std::string logFile; // -log <file>: the command line, the folder and each request
    std::optional<std::uint32_t> delayRequest; // -delay N:ms: request N answered after ms
    std::uint32_t delayMs = 0;
    std::optional<std::uint32_t> noReplyRequest;   // -noreply N: taken, never answered, hung
    std::optional<std::uint32_t> crashRequest;     // -crash N[:held]: exit code 9 at request N,
    bool crashHoldsMutex = false;                  // holding the mutex with ":held"
    std::optional<std::uint32_t> badLengthRequest; // -badlen N[:len]: reply length field len;
    std::optional<std::int32_t> badLength;         // none: one byte short of the right one
    std::optional<std::uint32_t> noWriteRequest;   // -nowrite N: signalled, nothing written
    std::optional<std::uint32_t> twiceRequest;     // -twice N[:ms]: the reply event set twice,
    std::uint32_t twiceMs = 0;                     // the second time ms later
    std::optional<std::uint32_t> earlyRequest;     // -early N:ms[:storm]: the reply event set
    std::uint32_t earlyMs = 0;                     // before the reply is written, ms later (with
    bool earlyStorm = false;                       // ":storm" set again every few ms meanwhile)
    bool ignoreClose = false; // -ignoreclose: hung at the end: type 8 and end of input ignored
    bool noLine = false;      // -noline: type 9 signalled without a line
    std::optional<std::uint32_t> irqAfter;    // -irq N: the interrupt line rises after request N
    std::optional<std::uint64_t> probeHandle; // -probe <handle>: log whether it is valid here
    // -giveup ms: how long a hung engine lingers once its input has ended.
    std::uint32_t giveUpMs = kDefaultGiveUpMs;

    static constexpr std::uint32_t kDefaultGiveUpMs = 60000;

    // Whether the engine stays when its input ends: a hung engine, which the
    // link must end itself.
    bool Hung() const noexcept { return ignoreClose || noReplyRequest.has_value(); }
};

struct EngineOptions {
    std::string chip;           // -chip
    std::string flashInputFile; // -fin
    bool pdes = false;
    bool v2 = false;
    bool iapp = false;
    EngineKnobs knobs;
};

// The options of the arguments (the program name left out), with `knobs` (the
// setting's) as the starting point; none, with `error` saying why, for a
// missing, unknown, repeated or malformed one.
std::optional<EngineOptions> ParseEngineOptions(const std::vector<std::string>& arguments,
                                                EngineKnobs knobs, std::string& error);

// The chip preset (see ChipPresets) an engine chip name stands for, or null.
const char* EngineChipPreset(const std::string& chip);

} // namespace zelmsim
