// The simulation setting in the registry, and the test side of the kit:
// knobs, the log, the counters and direct access to the simulated pods.
#include "portkit/Simulation.h"
#include "portkit/LogFileSink.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include <windows.h>

#include "KitState.h"
#include "SupervisoryKeys.h"
#include "winsupport/Registry.h"

namespace portkit {

namespace {

using detail::KitState;

// Nullopt keeps "no such value" apart from a stored 0, so each caller picks its own fallback with
// value_or or passes the absence on.
std::optional<std::uint32_t> Dword(HKEY key, const char* name)
{
    if (auto value = winsupport::ReadRegDword(key, name)) {
        return static_cast<std::uint32_t>(*value);
    }
    return std::nullopt;
}

// An absent value and a stored 0 both read as false; any other number is true.
bool Flag(HKEY key, const char* name)
{
    return Dword(key, name).value_or(0) != 0;
}

// False is expressed by writing nothing, which Flag reads back as false. This works only on a
// freshly cleared key: over old values, a stored 1 would survive a change to false.
void PutFlag(HKEY key, const char* name, bool value)
{
    if (value) {
        winsupport::WriteRegDword(key, name, 1);
    }
}

// Leaves out a value equal to `standard`, so the reader has to fall back to that same number for
// the setting to survive the round trip. Like PutFlag, it never removes an older value and relies
// on the key having been cleared.
void PutCount(HKEY key, const char* name, std::uint32_t value, std::uint32_t standard)
{
    if (value != standard) {
        winsupport::WriteRegDword(key, name, value);
    }
}

// Unlike PutCount, this writes a 0 too, because a present 0 differs from no value: error bank 0
// names a bank, an absent one names none.
template <typename T> void PutOptional(HKEY key, const char* name, std::optional<T> value)
{
    if (value) {
        winsupport::WriteRegDword(key, name, *value);
    }
}

// A number above `limit` is dropped, not truncated: with limit 0xFF, 0x1FF gives nullopt where a
// plain cast to a byte would give 0xFF. `limit` must itself fit in T.
template <typename T>
std::optional<T> Narrow(std::optional<std::uint32_t> value, std::uint32_t limit)
{
    if (!value || *value > limit) {
        return std::nullopt;
    }
    return static_cast<T>(*value);
}

// Starts from default-constructed settings and overlays what the key holds. It fills chip.keys but
// leaves chip.faults.keys alone; ReadChipSetup sets that one after choosing between the key
// sources.
ChipSettings ReadChipSettings(HKEY k)
{
    ChipSettings chip;
    chip.preset = winsupport::ReadRegString(k, kTargetChip).value_or("");
    chip.resetSerial = Dword(k, kKnobChipResetSerial).value_or(0);
    // Bytes that are missing or do not parse leave chip.keys as constructed, so ChipKeysFor can
    // turn to the supervisory keys instead.
    if (const auto bytes = winsupport::ReadRegBinary(k, kKnobChipKeys)) {
        if (const auto keys = ParseSupervisoryKeys(*bytes)) {
            chip.keys = zelmsim::ChipKeys{keys->key1, keys->key2, keys->protectKey2};
        }
    }
    auto& f = chip.faults;
    f.absent = Flag(k, kKnobChipAbsent);
    f.needsPodPower = Flag(k, kKnobChipNeedsPodPower);
    f.pallet = Flag(k, kKnobChipPallet);
    // The fallback is the field's own default, read before the assignment replaces it;
    // WriteChipSettings compares with the same default when it decides whether to write.
    f.acquireThreshold = Dword(k, kKnobChipAcquireThreshold).value_or(f.acquireThreshold);
    f.startAcquired = Flag(k, kKnobChipStartAcquired);
    // An out-of-range pattern such as 0x100 ends up as 0, just like a missing one.
    f.ramPattern = Narrow<std::uint8_t>(Dword(k, kKnobChipRamPattern), 0xFF).value_or(0);
    // Stored inverted: the registry names the lax case, so a missing value means strict timing.
    f.strictTiming = !Flag(k, kKnobChipLaxTiming);
    // Here an out-of-range number means no error byte at all, since there is no value_or to
    // replace the nullopt.
    f.errorByte = Narrow<std::uint8_t>(Dword(k, kKnobChipErrorByte), 0xFF);
    f.errorFunction = Narrow<std::uint8_t>(Dword(k, kKnobChipErrorFunction), 0xFF);
    f.errorBank = Dword(k, kKnobChipErrorBank);
    f.errorBlock = Dword(k, kKnobChipErrorBlock);
    f.neverFinishFunctions = Dword(k, kKnobChipNeverFinishFunctions).value_or(0);
    f.neverFinishTables = Dword(k, kKnobChipNeverFinishTables).value_or(0);
    f.finishAtRead = Dword(k, kKnobChipFinishAtRead).value_or(f.finishAtRead);
    f.finishFunction = Narrow<std::uint8_t>(Dword(k, kKnobChipFinishFunction), 0xFF);
    f.realTimePercent = Dword(k, kKnobChipRealTimePercent).value_or(0);
    f.badReadAddress = Dword(k, kKnobChipBadReadAddress);
    return chip;
}

zelmsim::PodFaults ReadPodFaults(HKEY k)
{
    zelmsim::PodFaults pod;
    pod.silentAfterBytes = Dword(k, kKnobSilentAfterBytes);
    pod.readStrobesUnanswered = Flag(k, kKnobReadStrobesUnanswered);
    pod.ackDelayReads = Dword(k, kKnobAckDelayReads).value_or(pod.ackDelayReads);
    pod.linkTestReads22 = Flag(k, kKnobLinkTestReads22);
    // A bit index within a byte, 0 to 7. A stored 8 or more is ignored and the field stays as
    // constructed.
    if (auto bit = Dword(k, kKnobLinkTestStuckBit); bit && *bit < 8) {
        pod.linkTestStuckBit = static_cast<std::uint8_t>(*bit);
    }
    pod.linkTestStuckHigh = Flag(k, kKnobLinkTestStuckHigh);
    pod.interruptLow = Flag(k, kKnobInterruptLow);
    pod.nInitDelayReads = Dword(k, kKnobNInitDelayReads).value_or(pod.nInitDelayReads);
    pod.nInitNeverLow = Flag(k, kKnobNInitNeverLow);
    pod.nInitNeverHigh = Flag(k, kKnobNInitNeverHigh);
    pod.doneNeverRises = Flag(k, kKnobDoneNeverRises);
    pod.doneEarlyAt = Dword(k, kKnobDoneEarlyAt);
    pod.doneExtraStrobes = Dword(k, kKnobDoneExtraStrobes).value_or(0);
    return pod;
}

// Mirrors ReadChipSettings value by value; a knob added to one needs its partner in the other. It
// expects a key without older chip values, because settings at their standard are skipped, not
// erased.
void WriteChipSettings(HKEY k, const ChipSettings& chip)
{
    if (!chip.preset.empty()) {
        winsupport::WriteRegString(k, kTargetChip, chip.preset);
    }
    PutCount(k, kKnobChipResetSerial, chip.resetSerial, 0);
    if (chip.keys) {
        // Three bytes in the order key1, key2, protectKey2, the form that ReadChipSettings passes
        // to ParseSupervisoryKeys.
        const BYTE keys[] = {chip.keys->key1, chip.keys->key2, chip.keys->protectKey2};
        ::RegSetValueExA(k, kKnobChipKeys, 0, REG_BINARY, keys, sizeof keys);
    }
    const zelmsim::ChipFaults standard;
    const auto& f = chip.faults;
    PutFlag(k, kKnobChipAbsent, f.absent);
    PutFlag(k, kKnobChipNeedsPodPower, f.needsPodPower);
    PutFlag(k, kKnobChipPallet, f.pallet);
    PutCount(k, kKnobChipAcquireThreshold, f.acquireThreshold, standard.acquireThreshold);
    PutFlag(k, kKnobChipStartAcquired, f.startAcquired);
    PutCount(k, kKnobChipRamPattern, f.ramPattern, standard.ramPattern);
    // The same inversion as on reading: a value is written only when strict timing is off.
    PutFlag(k, kKnobChipLaxTiming, !f.strictTiming);
    PutOptional(k, kKnobChipErrorByte, f.errorByte);
    PutOptional(k, kKnobChipErrorFunction, f.errorFunction);
    PutOptional(k, kKnobChipErrorBank, f.errorBank);
    PutOptional(k, kKnobChipErrorBlock, f.errorBlock);
    PutCount(k, kKnobChipNeverFinishFunctions, f.neverFinishFunctions, 0);
    PutCount(k, kKnobChipNeverFinishTables, f.neverFinishTables, 0);
    PutCount(k, kKnobChipFinishAtRead, f.finishAtRead, standard.finishAtRead);
    PutOptional(k, kKnobChipFinishFunction, f.finishFunction);
    PutCount(k, kKnobChipRealTimePercent, f.realTimePercent, 0);
    PutOptional(k, kKnobChipBadReadAddress, f.badReadAddress);
}

// A serial no other scope of this or another process is likely to use.
std::uint32_t NewChipSerial()
{
    static std::uint32_t counter = 0;
    // The low bit is forced on so that the serial is never 0, the number that PutCount leaves
    // unwritten and that an absent value reads as.
    return (::GetTickCount() ^ (::GetCurrentProcessId() << 12) ^ ++counter) | 1u;
}

} // namespace

// Splits the list at every character that is not a letter or digit and compares each token without
// regard to case. With "lpt1, LPT3" and portIndex 2, LPT1 fails, the empty token between comma and
// space fails, and LPT3 matches.
bool SimulationSettings::Attached(int portIndex) const
{
    std::string token;
    // Port index 0 stands for LPT1. The exact length of 4 keeps LPT10 from passing as LPT1.
    auto matches = [&] {
        return token.size() == 4 && token.compare(0, 3, "LPT") == 0 &&
               token[3] == static_cast<char>('1' + portIndex);
    };
    // The added space ends the last token; without it a name at the very end of the list would
    // never be compared.
    for (const char c : parallelPortPods + " ") {
        // The cast matters: std::isalnum and std::toupper are undefined for negative char values,
        // which non-ASCII text can produce.
        if (std::isalnum(static_cast<unsigned char>(c))) {
            token += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            continue;
        }
        if (matches()) {
            return true;
        }
        token.clear();
    }
    return false;
}

// Keys set for the chip itself win over the supervisory keys; nullopt means that neither source
// gave any.
std::optional<zelmsim::ChipKeys> ChipKeysFor(const ChipSettings& chip)
{
    if (chip.keys) {
        return chip.keys;
    }
    if (const auto keys = ReadSupervisoryKeys()) {
        return zelmsim::ChipKeys{keys->key1, keys->key2, keys->protectKey2};
    }
    return std::nullopt;
}

// Reads the pod values straight from the registry on every call and, unlike
// ReadSimulationSettings, does not ask for a port list first.
zelmsim::PodFaults ReadPodKnobs()
{
    const auto key = winsupport::OpenRegKey(HKEY_CURRENT_USER, kSimulationKey);
    return ReadPodFaults(key.Get());
}

ChipSettings ReadChipKnobs()
{
    const auto key = winsupport::OpenRegKey(HKEY_CURRENT_USER, kSimulationKey);
    return ReadChipSettings(key.Get());
}

ChipSetup ReadChipSetup()
{
    const auto key = winsupport::OpenRegKey(HKEY_CURRENT_USER, kSimulationKey);
    const ChipSettings chip = ReadChipSettings(key.Get());
    ChipSetup setup{chip.faults, winsupport::ReadRegString(key.Get(), kStateFile).value_or("")};
    // Done last because `setup` was built from a copy of chip.faults, in which the keys had not
    // been chosen yet.
    setup.faults.keys = ChipKeysFor(chip);
    return setup;
}

// Nullopt means no simulation is set up: the key or its port list is missing, or the list is
// blank. All other values are optional and fall back one by one.
std::optional<SimulationSettings> ReadSimulationSettings()
{
    const auto key = winsupport::OpenRegKey(HKEY_CURRENT_USER, kSimulationKey);
    if (!key) {
        return std::nullopt;
    }
    const auto ports = winsupport::ReadRegString(key.Get(), kParallelPortPods);
    // A list made only of separators, such as " ; ", counts as blank. Names are not checked here;
    // one that is no LPT port simply never matches in Attached.
    if (!ports || ports->find_first_not_of(" \t,;") == std::string::npos) {
        return std::nullopt;
    }
    SimulationSettings settings;
    settings.parallelPortPods = *ports;
    HKEY k = key.Get();
    settings.pod = ReadPodFaults(k);
    auto& kit = settings.kit;
    kit.driverAbsent = Flag(k, kKnobDriverAbsent);
    kit.openFailures = Dword(k, kKnobOpenFailures).value_or(0);
    kit.startFails = Flag(k, kKnobStartFails);
    kit.failingRoutines = Dword(k, kKnobFailingRoutines).value_or(0);
    kit.settingFails = Flag(k, kKnobSettingFails);
    kit.holdRoutines = Flag(k, kKnobHoldRoutines);
    settings.chip = ReadChipSettings(k);
    settings.stateFile = winsupport::ReadRegString(k, kStateFile).value_or("");
    settings.logFile = ReadLogFileSetting(k);
    return settings;
}

// Both results are ignored, so calling this when the key does not exist does no harm.
void ClearSimulationSettings()
{
    ::RegDeleteTreeA(HKEY_CURRENT_USER, kSimulationKey);
    ::RegDeleteKeyA(HKEY_CURRENT_USER, kSimulationKey);
}

// False means that the key or the port list could not be written; the previous settings are
// already gone by then. Failures of the later values are not reported. This changes only the
// registry, and Update follows it with ApplySimulationSettings.
bool WriteSimulationSettings(const SimulationSettings& settings)
{
    // Must come first: the Put helpers skip standard values, so leftovers of earlier settings
    // would otherwise mix with the new ones.
    ClearSimulationSettings();
    const auto key = winsupport::CreateRegKey(HKEY_CURRENT_USER, kSimulationKey);
    if (!key ||
        !winsupport::WriteRegString(key.Get(), kParallelPortPods, settings.parallelPortPods)) {
        return false;
    }
    HKEY k = key.Get();
    // Default-constructed for comparison only, so the numbers left out here are the ones
    // ReadPodFaults falls back to from its own default object.
    const zelmsim::PodFaults standard;
    const auto& pod = settings.pod;
    PutOptional(k, kKnobSilentAfterBytes, pod.silentAfterBytes);
    PutFlag(k, kKnobReadStrobesUnanswered, pod.readStrobesUnanswered);
    PutCount(k, kKnobAckDelayReads, pod.ackDelayReads, standard.ackDelayReads);
    PutFlag(k, kKnobLinkTestReads22, pod.linkTestReads22);
    if (pod.linkTestStuckBit) {
        winsupport::WriteRegDword(k, kKnobLinkTestStuckBit, *pod.linkTestStuckBit);
    }
    PutFlag(k, kKnobLinkTestStuckHigh, pod.linkTestStuckHigh);
    PutFlag(k, kKnobInterruptLow, pod.interruptLow);
    PutCount(k, kKnobNInitDelayReads, pod.nInitDelayReads, standard.nInitDelayReads);
    PutFlag(k, kKnobNInitNeverLow, pod.nInitNeverLow);
    PutFlag(k, kKnobNInitNeverHigh, pod.nInitNeverHigh);
    PutFlag(k, kKnobDoneNeverRises, pod.doneNeverRises);
    PutOptional(k, kKnobDoneEarlyAt, pod.doneEarlyAt);
    PutCount(k, kKnobDoneExtraStrobes, pod.doneExtraStrobes, standard.doneExtraStrobes);
    const auto& kit = settings.kit;
    PutFlag(k, kKnobDriverAbsent, kit.driverAbsent);
    PutCount(k, kKnobOpenFailures, kit.openFailures, 0);
    PutFlag(k, kKnobStartFails, kit.startFails);
    PutCount(k, kKnobFailingRoutines, kit.failingRoutines, 0);
    PutFlag(k, kKnobSettingFails, kit.settingFails);
    PutFlag(k, kKnobHoldRoutines, kit.holdRoutines);
    WriteChipSettings(k, settings.chip);
    if (!settings.stateFile.empty()) {
        winsupport::WriteRegString(k, kStateFile, settings.stateFile);
    }
    if (!settings.logFile.empty()) {
        winsupport::WriteRegString(k, kLogFile, settings.logFile);
    }
    return true;
}

void ApplySimulationSettings()
{
    KitState::Instance().Refresh(true);
}

void ResetSimulatedPods()
{
    KitState::Instance().Reset();
}

std::vector<zelmsim::PodEvent> SimulationLog()
{
    KitState::Instance().KeepLog();
    return KitState::Instance().Log().Snapshot();
}

void ClearSimulationLog()
{
    KitState::Instance().Log().Clear();
    KitState::Instance().KeepLog();
}

// The flush and the wait come before the open, so that what they bring to the file is there when
// it is read. Nullopt comes from a file that cannot be opened, or from ParseChipState.
std::optional<zelmsim::ChipState> ReadChipStateFile(const std::string& path)
{
    KitState::Instance().FlushStateFiles();
    detail::ChipStateFile::WaitUntilCurrent(path);
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return zelmsim::ParseChipState(text.str());
}

// The file is opened in binary mode, so the carriage return of a CRLF ending stays in the line and
// is removed by hand. Blank lines are kept; a file that cannot be opened gives an empty list, just
// as an empty file does.
std::vector<std::string> ReadLogFile(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream file(path, std::ios::binary);
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// Keeps only the lines that contain `part`, matched case-sensitively, in file order.
std::vector<std::string> ReadLogFile(const std::string& path, std::string_view part)
{
    std::vector<std::string> lines;
    std::ifstream file(path, std::ios::binary);
    for (std::string line; std::getline(file, line);) {
        if (line.find(part) != std::string::npos) {
            if (line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(line);
        }
    }
    return lines;
}

PortCounters SimulatedPortCounters(int portIndex)
{
    // Looks only for a port that already exists; without one the caller gets default counters.
    const auto port = KitState::Instance().ExistingPort(portIndex);
    if (!port) {
        return {};
    }
    // The two counters are loaded one after the other, so an access in between may show in the
    // second and not in the first.
    return {port->accesses.load(), port->statusReads.load()};
}

// `use` runs while the port's mutex is held, so it must not wait for a thread that needs that
// mutex, nor keep the pod reference for later. It is not called at all when there is no port.
void WithSimulatedPod(int portIndex, const std::function<void(zelmsim::ParallelPortPod&)>& use)
{
    const auto port = KitState::Instance().Port(portIndex);
    if (!port) {
        return;
    }
    std::lock_guard hold(port->mutex);
    use(port->pod);
}

// Saves the values under the key, puts the scope's own settings in their place and then resets the
// pods. Values are kept as raw type and bytes, so the destructor can restore even those this code
// does not know.
SimulationScope::SimulationScope(std::optional<SimulationSettings> settings)
{
    if (const auto key = winsupport::OpenRegKey(HKEY_CURRENT_USER, kSimulationKey)) {
        std::vector<SavedValue> values;
        for (DWORD i = 0;; ++i) {
            char name[256];
            DWORD nameLength = sizeof name;
            DWORD type = 0;
            DWORD size = 0;
            // The first call passes no data buffer and only learns the size; the second fetches
            // the bytes. The loop ends when the enumeration has no further value to give.
            if (::RegEnumValueA(key.Get(), i, name, &nameLength, nullptr, &type, nullptr, &size) !=
                ERROR_SUCCESS) {
                break;
            }
            SavedValue value{name, type, std::vector<std::uint8_t>(size)};
            // The length goes in as the buffer size and comes back as the name's length without
            // its terminator. Left at 5 after a five-letter name, it would make the buffer look
            // too small for the second call.
            nameLength = sizeof name;
            ::RegEnumValueA(key.Get(), i, name, &nameLength, nullptr, &type, value.data.data(),
                            &size);
            value.data.resize(size);
            values.push_back(std::move(value));
        }
        // Set even when the key held no values, so that the destructor can tell an empty key,
        // which it creates again, from one that did not exist.
        saved_ = std::move(values);
    }
    if (settings) {
        chipSerial_ = NewChipSerial();
        // Replaces whatever serial the caller passed; Update puts the same one back, so it stays
        // constant for the life of the scope.
        settings->chip.resetSerial = chipSerial_;
        WriteSimulationSettings(*settings);
    } else {
        // No settings means a scope without simulation, even if the registry had one set up
        // before.
        ClearSimulationSettings();
    }
    // Comes last, here and in the destructor, so that the reset finds the registry already in its
    // new state.
    ResetSimulatedPods();
}

// Clears first, so that values added during the scope do not remain among the restored ones.
// Nested scopes must end in reverse order, since each puts back what it found.
SimulationScope::~SimulationScope()
{
    ClearSimulationSettings();
    if (saved_) {
        if (const auto key = winsupport::CreateRegKey(HKEY_CURRENT_USER, kSimulationKey)) {
            for (const auto& value : *saved_) {
                ::RegSetValueExA(key.Get(), value.name.c_str(), 0, value.type, value.data.data(),
                                 static_cast<DWORD>(value.data.size()));
            }
        }
    }
    ResetSimulatedPods();
}

// Works on a copy to keep the scope's serial in place, and applies the settings without the pod
// reset that the constructor does. The saved values are untouched, so the destructor still
// restores the state from before the scope.
void SimulationScope::Update(const SimulationSettings& settings)
{
    SimulationSettings updated = settings;
    updated.chip.resetSerial = chipSerial_;
    WriteSimulationSettings(updated);
    ApplySimulationSettings();
}

} // namespace portkit
