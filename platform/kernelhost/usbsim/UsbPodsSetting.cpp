// The USB pods' part of the simulation setting, read from the registry and
// followed: pods plug and leave as USB_PODS changes, and knobs, chips, the
// state file and the log file follow their values.
#include "UsbPodsSetting.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "chip/ChipPreset.h"
#include "portkit/LogFileSink.h"
#include "winsupport/Registry.h"

namespace usbsim {

namespace {

// While the setting's key is missing the follower looks for it this often.
constexpr DWORD kLookForKeyEveryMs = 10;

// A value that does not fit a byte counts as missing instead of being cut: 0x181 gives nullopt,
// not 0x81.
std::optional<std::uint8_t> Byte(HKEY key, const char* name)
{
    const auto value = winsupport::ReadRegDword(key, name);
    if (!value || *value > 0xFF) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(*value);
}

bool Flag(HKEY key, const char* name)
{
    return winsupport::ReadRegDword(key, name).value_or(0) != 0;
}

// Strips spaces and tabs at both ends and keeps those inside: "  AB 1 " has its first at 2 and its
// last at 5, which gives the four characters "AB 1". A text of blanks gives an empty string.
std::string Trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

bool IsAsciiLetterOrDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool SameSerial(const std::string& a, const std::string& b)
{
    // The form of equal with both ends also compares the lengths, so "AB1" and "AB12" differ. The
    // casts are needed because toupper is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) ==
               std::toupper(static_cast<unsigned char>(y));
    });
}

// Starts from the defaults of UsbPodFaults. Knobs missing from the registry leave them, or read as
// off, as nullopt or as 0.
zelmsim::usb::UsbPodFaults ReadUsbKnobs(HKEY key)
{
    zelmsim::usb::UsbPodFaults faults;
    if (Flag(key, kKnobSilent)) {
        faults.silentEndpoints = {0x81, 0x86, 0x88};
    }
    if (const auto endpoint = Byte(key, kKnobSilentEndpoint)) {
        // Added to the three of USB_SILENT when both knobs are set, not put in their place.
        faults.silentEndpoints.push_back(*endpoint);
    }
    if (const auto endpoint = Byte(key, kKnobStallEndpoint)) {
        faults.stalledEndpoints.push_back(*endpoint);
    }
    faults.stalledRequest = Byte(key, kKnobStallRequest);
    if (const auto bytes = winsupport::ReadRegDword(key, kKnobShortReply)) {
        faults.shortReply = *bytes;
    }
    if (const auto bytes = winsupport::ReadRegDword(key, kKnobUnplugAfterBytes)) {
        faults.unplugAfterBytes = *bytes;
    }
    faults.reenumerateInFlight = Flag(key, kKnobReenumerateInFlight);
    faults.neverReenumerate = Flag(key, kKnobNeverReenumerate);
    if (const auto ms = winsupport::ReadRegDword(key, kKnobReenumerateDelayMs)) {
        faults.reenumerateDelay =
            static_cast<zelmsim::usb::Ticks>(*ms) * zelmsim::usb::kTicksPerMillisecond;
    }
    faults.remoteWakeup = Flag(key, kKnobRemoteWakeup);
    faults.firmwareRunning = Flag(key, kKnobVornFirmwareRunning);
    faults.logicVersion = Byte(key, kKnobLogicVersion);
    faults.statusByte12 = Byte(key, kKnobStatusByte12).value_or(0);
    faults.noEndpoint2 = Flag(key, kKnobNoEndpoint2);
    faults.endpoint82 = Flag(key, kKnobEndpoint82);
    faults.serialReply = winsupport::ReadRegBinary(key, kKnobSerialReply, 64);
    // A low word of 0 makes the whole value ignored. 0x04070409 gives 0x0409 and then 0x0407;
    // 0x00000409 gives 0x0409 alone.
    if (const auto list = winsupport::ReadRegDword(key, kKnobLanguages); list && (*list & 0xFFFF)) {
        faults.languages = {static_cast<std::uint16_t>(*list & 0xFFFF)};
        if (const auto second = static_cast<std::uint16_t>(*list >> 16); second != 0) {
            faults.languages.push_back(second);
        }
    }
    return faults;
}

} // namespace

// Reads "kind:serial" entries parted by commas. Entries that are malformed, of an unknown kind or
// repeated are skipped and the rest kept in order, which matters because ApplyLocked uses the
// position as the port number in the log.
PodList ParseUsbPods(const std::string& text)
{
    PodList pods;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without a further comma, find gives npos and min makes that the text's end; start then
        // lies past the end and the loop stops. An empty text makes one pass with an empty entry,
        // which has no colon.
        const std::size_t end = std::min(text.find(',', start), text.size());
        const std::string entry = Trimmed(text.substr(start, end - start));
        start = end + 1;
        const auto colon = entry.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string kind = Trimmed(entry.substr(0, colon));
        for (char& c : kind) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        const std::string serial = Trimmed(entry.substr(colon + 1));
        // One to eight ASCII letters or digits. The serial keeps the case it was written in; only
        // the comparison for repeats ignores it.
        const bool serialOk = !serial.empty() && serial.size() <= 8 &&
                              std::all_of(serial.begin(), serial.end(), IsAsciiLetterOrDigit);
        const auto podKind = zelmsim::usb::ParsePodKind(kind);
        // Port names are "USB/" and the serial in capitals: "ab12" after
        // "AB12" would list the same port twice.
        const bool repeated = std::any_of(pods.begin(), pods.end(), [&](const auto& pod) {
            return SameSerial(pod.second, serial);
        });
        if (podKind && serialOk && !repeated) {
            pods.emplace_back(*podKind, serial);
        }
    }
    return pods;
}

UsbPodsSetting ReadUsbPodsSetting()
{
    UsbPodsSetting setting;
    const auto key = winsupport::OpenRegKey(HKEY_CURRENT_USER, portkit::kSimulationKey);
    if (!key) {
        // Without the key the setting is the default one, which names no pods, so applying it
        // unplugs those there are.
        return setting;
    }
    setting.pods = ParseUsbPods(winsupport::ReadRegString(key.Get(), kUsbPods).value_or(""));
    setting.usb = ReadUsbKnobs(key.Get());
    setting.pod = portkit::ReadPodKnobs();
    setting.chip = portkit::ReadChipKnobs();
    setting.failPipeStart = Byte(key.Get(), kKnobFailPipeStart);
    setting.stateFile = winsupport::ReadRegString(key.Get(), portkit::kStateFile).value_or("");
    setting.logFile = portkit::ReadLogFileSetting(key.Get());
    return setting;
}

SettingFollower::SettingFollower(SimulatedDeviceAccess& simulation)
    : simulation_(simulation), stop_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      changed_(::CreateEventA(nullptr, FALSE, FALSE, nullptr))
{
    // Checked before the thread is started, so the exception leaves no running thread behind.
    if (!stop_ || !changed_) {
        throw std::runtime_error("no events for the simulation setting's follower");
    }
    // Applied on the constructing thread first, so that the setting is in force when the
    // constructor returns and does not depend on when the watcher gets to run.
    Apply();
    watcher_ = std::thread([this] { Watch(); });
}

SettingFollower::~SettingFollower()
{
    ::SetEvent(stop_.Get());
    // Joined before the sink is taken away, as the watcher could otherwise set one again.
    watcher_.join();
    simulation_.Bench().Log().SetSink(nullptr);
}

// Waits for the registry to say the setting changed, rather than reading it
// over and over: each look costs dozens of registry calls.
void SettingFollower::Watch()
{
    // The parent key is watched, subtree included: the setting's own key may
    // be deleted and made again.
    std::string parent = portkit::kSimulationKey;
    // Cuts the last part of the path: "A\B\C" becomes "A\B".
    parent.erase(parent.rfind('\\'));
    for (;;) {
        // Armed before the look, so that a change during it is not missed.
        const auto key = winsupport::OpenRegKey(HKEY_CURRENT_USER, parent);
        // A notification fires once, so it is armed anew in each pass. The key stays open until
        // the pass ends, because the watch belongs to it. If the parent cannot be opened or
        // watched, the wait below falls back to a short timeout.
        const bool watching =
            key && ::RegNotifyChangeKeyValue(key.Get(), TRUE,
                                             REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                             changed_.Get(), TRUE) == ERROR_SUCCESS;
        CatchUp();
        const HANDLE events[] = {stop_.Get(), changed_.Get()};
        // The stop event comes first because the lowest signalled index is returned, so a stop
        // wins over a change. A change and a timeout both lead to another look.
        if (::WaitForMultipleObjects(2, events, FALSE, watching ? INFINITE : kLookForKeyEveryMs) ==
            WAIT_OBJECT_0) {
            return;
        }
    }
}

void SettingFollower::CatchUp()
{
    // Read under the lock: a setting read before an Apply must not undo
    // what that Apply took.
    std::lock_guard lock(mutex_);
    const UsbPodsSetting setting = ReadUsbPodsSetting();
    // The watch covers the parent's whole subtree, so it also wakes for changes that leave this
    // setting as it was; those stop here.
    if (setting != applied_) {
        ApplyLocked(setting);
    }
}

void SettingFollower::Apply()
{
    {
        std::lock_guard lock(mutex_);
        ApplyLocked(ReadUsbPodsSetting());
    }
    // Called after the lock is released, so that CatchUp on the watcher thread is not held up
    // meanwhile.
    simulation_.Bench().Settle();
}

// Call with mutex_ held. Pods no longer named are unplugged first, then the named ones are plugged
// and given their chips.
void SettingFollower::ApplyLocked(const UsbPodsSetting& setting)
{
    PodBench& bench = simulation_.Bench();
    const std::vector<std::string> plugged = bench.Serials();
    for (const std::string& serial : plugged) {
        // Compared with case, unlike in ParseUsbPods: if "AB12" is rewritten as "ab12", the old
        // pod is unplugged and a new one plugged.
        const bool named = std::any_of(setting.pods.begin(), setting.pods.end(),
                                       [&](const auto& pod) { return pod.second == serial; });
        if (!named) {
            bench.Unplug(serial);
        }
    }
    *stateFile_ = setting.stateFile;
    UseLogFile(setting.logFile);
    zelmsim::ChipFaults chipFaults = setting.chip.faults;
    chipFaults.keys = portkit::ChipKeysFor(setting.chip);
    const zelmsim::ChipPreset* preset = zelmsim::FindChipPreset(setting.chip.preset);
    for (std::size_t port = 0; port < setting.pods.size(); ++port) {
        const auto& [kind, serial] = setting.pods[port];
        // Runs for pods already plugged as well, with the knobs as they are now.
        bench.Plug(kind, serial, setting.usb, setting.pod);
        ChipRecord& record = chips_[serial];
        // A chip is kept while its preset and resetSerial stay the same. A changed resetSerial
        // alone is enough for a new chip; a new pod's record is empty and gets one too. With an
        // unknown preset name, replacing means attaching no chip.
        const bool replace = !preset || !record.chip || record.preset != preset->name ||
                             record.resetSerial != setting.chip.resetSerial;
        if (!replace) {
            bench.Pod(serial)->WithModel(
                [&](zelmsim::PodModel&) { record.chip->SetFaults(chipFaults); });
            continue;
        }
        std::unique_ptr<zelmsim::TargetChip> chip;
        if (preset) {
            chip = std::make_unique<zelmsim::TargetChip>(
                *preset,
                zelmsim::PortLog(bench.Log(), static_cast<int>(port),
                                 zelmsim::usb::UsbPod::PortName(serial)),
                chipFaults);
            // The pointer is captured, not the path, so a new state file written through
            // stateFile_ also reaches chips attached earlier. An empty path writes nothing.
            chip->SetStateListener([file = stateFile_](const zelmsim::TargetChip& target) {
                if (!file->empty()) {
                    portkit::WriteChipStateFile(*file, target);
                }
            });
        }
        // Recorded before the move, after which chip.get() would be null. The record does not own
        // the chip; the bench takes it over in the next line.
        record = {chip.get(), preset ? preset->name : "", setting.chip.resetSerial};
        bench.AttachChip(serial, std::move(chip));
    }
    bench.FailPipeStartsOn(setting.failPipeStart);
    applied_ = setting;
}

void SettingFollower::UseLogFile(const std::string& path)
{
    // Runs with each applied setting, so an unchanged path must return early instead of making a
    // new sink.
    if (path == logFile_) {
        return;
    }
    logFile_ = path;
    if (path.empty()) {
        simulation_.Bench().Log().SetSink(nullptr);
        return;
    }
    // The parallel-port pods and other processes add to the same file.
    simulation_.Bench().Log().SetSink(portkit::LogFileSink(path));
}

} // namespace usbsim
