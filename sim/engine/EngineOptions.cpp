// Reading the engine program's command line.
#include "engine/EngineOptions.h"

#include <cerrno>
#include <cstdlib>
#include <set>

namespace zelmsim {

namespace {

// A number in decimal or, after "0x", hexadecimal, within [low, high].
std::optional<std::int64_t> Number(const std::string& text, std::int64_t low, std::int64_t high)
{
    // Without this test an empty text would pass as 0: strtoll converts nothing and leaves end on
    // the terminator, which looks like a full parse.
    if (text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    // Base 0 takes the base from the prefix: "0x10" is 16, "10" is 10, and a leading 0 means
    // octal, so "010" is 8.
    const long long value = std::strtoll(text.c_str(), &end, 0);
    // errno catches a value too large for long long, and the test of *end refuses trailing
    // characters, as in "5ms".
    if (errno != 0 || *end != '\0' || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// The lower bound refuses 0, and the upper one keeps the cast to 32 bits lossless.
std::optional<std::uint32_t> RequestNumber(const std::string& text)
{
    const auto value = Number(text, 1, 0xFFFFFFFF);
    return value ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value)) : std::nullopt;
}

// "N" or "N:rest".
std::pair<std::string, std::optional<std::string>> SplitColon(const std::string& text)
{
    // Only the first colon splits, so "3:50:storm" gives "3" and "50:storm". A text ending in its
    // colon gives an empty second part, which is not the same as none.
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return {text, std::nullopt};
    }
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// One pass over the arguments: Option handles a name and Value takes the argument after it, both
// moving the shared position at_. Results go straight into options_, so a failed run leaves it
// half filled. The object holds references only, so the arguments, options and error text must
// outlive it.
class Parser {
public:
    Parser(const std::vector<std::string>& arguments, EngineOptions& options, std::string& error)
        : arguments_(arguments), options_(options), error_(error)
    {
    }

    bool Run()
    {
        while (at_ < arguments_.size()) {
            // The position moves past the name before Option runs, so that Value finds the
            // option's value there.
            if (!Option(arguments_[at_++])) {
                return false;
            }
        }
        if (options_.chip.empty() || options_.flashInputFile.empty()) {
            return Fail("-chip and -fin are required");
        }
        return true;
    }

private:
    // The result is false in every case, which lets callers write "condition || Fail(...)" and set
    // the error only when the condition does not hold.
    bool Fail(const std::string& why)
    {
        error_ = why;
        return false;
    }

    // The link's own arguments come once each.
    bool Once(const std::string& name)
    {
        return seen_.insert(name).second || Fail(name + " given twice");
    }

    std::optional<std::string> Value(const std::string& name)
    {
        if (at_ >= arguments_.size()) {
            Fail(name + " needs a value");
            return std::nullopt;
        }
        // The next argument is taken as it stands, even one that begins with a dash: "-log -pdes"
        // names a log file "-pdes" and sets no flag.
        return arguments_[at_++];
    }

    bool Request(const std::string& name, std::optional<std::uint32_t>& target)
    {
        const auto value = Value(name);
        if (!value) {
            return false;
        }
        // The target is overwritten, so a knob given again, or already present in the starting
        // knobs, takes the last number.
        target = RequestNumber(*value);
        return target || Fail(name + ": \"" + *value + "\" is no request number");
    }

    bool Option(const std::string& name)
    {
        EngineKnobs& k = options_.knobs;
        if (name == "-pdes" || name == "-v2" || name == "-iapp") {
            (name == "-pdes" ? options_.pdes : name == "-v2" ? options_.v2 : options_.iapp) = true;
            return Once(name);
        }
        if (name == "-chip" || name == "-fin") {
            const auto value = Value(name);
            if (!value || !Once(name)) {
                return false;
            }
            if (name == "-fin") {
                options_.flashInputFile = *value;
                return true;
            }
            options_.chip = *value;
            // The preset is looked up only to prove the name known; options_.chip keeps the engine
            // chip name itself.
            return EngineChipPreset(*value) || Fail("-chip: unknown chip \"" + *value + "\"");
        }
        if (name == "-log") {
            const auto value = Value(name);
            // An empty value is accepted and replaces a log file named by the starting knobs,
            // which turns the log off.
            k.logFile = value.value_or("");
            return value.has_value();
        }
        if (name == "-noreply") {
            return Request(name, k.noReplyRequest);
        }
        if (name == "-nowrite") {
            return Request(name, k.noWriteRequest);
        }
        if (name == "-irq") {
            return Request(name, k.irqAfter);
        }
        if (name == "-ignoreclose" || name == "-noline") {
            (name == "-noline" ? k.noLine : k.ignoreClose) = true;
            return true;
        }
        if (name == "-delay" || name == "-crash" || name == "-badlen" || name == "-twice" ||
            name == "-early") {
            return Paired(name);
        }
        if (name == "-giveup") {
            const auto value = Value(name);
            const auto ms = value ? Number(*value, 0, 600000) : std::nullopt;
            if (ms) {
                k.giveUpMs = static_cast<std::uint32_t>(*ms);
            }
            // A missing value ends here too, and this message then replaces the one Value set.
            return ms || Fail("-giveup wants ms (0 to 600000)");
        }
        if (name == "-probe") {
            const auto value = Value(name);
            // Number works in signed 64 bits, so INT64_MAX is the highest handle value it can
            // take.
            const auto handle = value ? Number(*value, 0, INT64_MAX) : std::nullopt;
            if (handle) {
                k.probeHandle = static_cast<std::uint64_t>(*handle);
            }
            return handle || Fail("-probe needs a handle value");
        }
        return Fail("unknown option \"" + name + "\"");
    }

    // -delay N:ms, -crash N[:held], -badlen N[:len], -twice N[:ms], -early N:ms[:storm].
    bool Paired(const std::string& name)
    {
        const auto value = Value(name);
        if (!value) {
            return false;
        }
        // Each branch below checks both parts before it stores anything, and then sets all the
        // fields of its knob, so no half of a starting value survives. With twiceMs at 50
        // beforehand, "-twice 4" gives request 4 and 0 ms.
        const auto [first, second] = SplitColon(*value);
        const auto request = RequestNumber(first);
        EngineKnobs& k = options_.knobs;
        if (name == "-delay") {
            const auto ms = second ? Number(*second, 0, 600000) : std::nullopt;
            if (!request || !ms) {
                return Fail("-delay wants N:ms");
            }
            k.delayRequest = request;
            k.delayMs = static_cast<std::uint32_t>(*ms);
            return true;
        }
        if (name == "-early") {
            // The rest is split again: "2:50:storm" arrives here as "50:storm" and gives 50 ms
            // with the storm on. A missing rest becomes an empty text, which Number refuses.
            const auto [msText, storm] = SplitColon(second.value_or(""));
            const auto ms = Number(msText, 0, 600000);
            if (!request || !ms || (storm && *storm != "storm")) {
                return Fail("-early wants N:ms or N:ms:storm");
            }
            k.earlyRequest = request;
            k.earlyMs = static_cast<std::uint32_t>(*ms);
            k.earlyStorm = storm.has_value();
            return true;
        }
        if (name == "-twice") {
            const auto ms = second ? Number(*second, 0, 600000) : std::optional<std::int64_t>(0);
            if (!request || !ms) {
                return Fail("-twice wants N or N:ms");
            }
            k.twiceRequest = request;
            k.twiceMs = static_cast<std::uint32_t>(*ms);
            return true;
        }
        if (name == "-crash") {
            if (!request || (second && *second != "held")) {
                return Fail("-crash wants N or N:held");
            }
            k.crashRequest = request;
            k.crashHoldsMutex = second.has_value();
            return true;
        }
        // The range covers signed and unsigned 32-bit values, so a length can be written either
        // way: "-1" and "0xFFFFFFFF" both end up as -1 after the casts below.
        const auto length = second ? Number(*second, INT32_MIN, 0xFFFFFFFF) : std::nullopt;
        if (!request || (second && !length)) {
            return Fail("-badlen wants N or N:length");
        }
        k.badLengthRequest = request;
        // With no length given, any length from the starting knobs is cleared, so that "none"
        // keeps its own meaning.
        k.badLength = length ? std::optional<std::int32_t>(
                                   static_cast<std::int32_t>(static_cast<std::uint32_t>(*length)))
                             : std::nullopt;
        return true;
    }

    const std::vector<std::string>& arguments_;
    EngineOptions& options_;
    std::string& error_;
    std::size_t at_ = 0;
    std::set<std::string> seen_;
};

} // namespace

// The caller's knobs go in first and the arguments are applied over them, so the command line
// wins. The half-filled options of a failed parse are dropped here.
std::optional<EngineOptions> ParseEngineOptions(const std::vector<std::string>& arguments,
                                                EngineKnobs knobs, std::string& error)
{
    EngineOptions options;
    options.knobs = std::move(knobs);
    if (!Parser(arguments, options, error).Run()) {
        return std::nullopt;
    }
    return options;
}

// The comparison is exact, case included. The parser relies on null for an unknown name to refuse
// it.
const char* EngineChipPreset(const std::string& chip)
{
    if (chip == "fenwick") {
        return "16K";
    }
    if (chip == "ruskin") {
        return "32K";
    }
    if (chip == "ospry") {
        return "2K";
    }
    if (chip == "tambour") {
        return "4K";
    }
    return nullptr;
}

} // namespace zelmsim
