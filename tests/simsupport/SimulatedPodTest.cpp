// Helpers for tests on the simulated parallel-port pod.
#include "SimulatedPodTest.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <windows.h>

#include <tlhelp32.h> // after windows.h, which it needs

#include "FpgaBitstream.h"
#include "bitstreams/SimBitstreams.h"
#include "winsupport/Registry.h"
#include "winsupport/UniqueHandle.h"

namespace simtest {

// Keeps the present registry value and then sets the test's own. Without a key the value is
// deleted, so the code under test finds none at all rather than an empty one.
BitstreamKeyScope::BitstreamKeyScope(std::optional<std::string> key)
{
    {
        const auto existing =
            winsupport::OpenRegKey(HKEY_LOCAL_MACHINE, BitstreamKeySetting::kKeyPath);
        saved_ = winsupport::ReadRegString(existing.Get(), BitstreamKeySetting::kValueName);
    }
    // Creates the key if it is absent, so the value can be written on a machine that never had it.
    const auto settings =
        winsupport::CreateRegKey(HKEY_LOCAL_MACHINE, BitstreamKeySetting::kKeyPath);
    if (key) {
        winsupport::WriteRegString(settings.Get(), BitstreamKeySetting::kValueName, *key);
    } else {
        ::RegDeleteValueA(settings.Get(), BitstreamKeySetting::kValueName);
    }
}

// Puts back the saved value, or deletes it if there was none; the registry key itself stays.
// Nested scopes unwind correctly because they end in reverse order.
BitstreamKeyScope::~BitstreamKeyScope()
{
    const auto settings =
        winsupport::CreateRegKey(HKEY_LOCAL_MACHINE, BitstreamKeySetting::kKeyPath);
    if (saved_) {
        winsupport::WriteRegString(settings.Get(), BitstreamKeySetting::kValueName, *saved_);
    } else {
        ::RegDeleteValueA(settings.Get(), BitstreamKeySetting::kValueName);
    }
}

// A null value removes the variable for the life of the scope, which Windows treats differently
// from setting it to empty text.
EnvironmentScope::EnvironmentScope(std::string name, const char* value) : name_(std::move(name))
{
    char buffer[512];
    const DWORD length = ::GetEnvironmentVariableA(name_.c_str(), buffer, sizeof buffer);
    // On success the length leaves out the terminator; if the buffer is too small it is the size
    // needed, hence the upper bound. Up to 511 characters are saved. Zero means unset or empty,
    // and both are restored as unset.
    if (length > 0 && length < sizeof buffer) {
        saved_ = std::string(buffer, length);
    }
    ::SetEnvironmentVariableA(name_.c_str(), value);
}

EnvironmentScope::~EnvironmentScope()
{
    ::SetEnvironmentVariableA(name_.c_str(), saved_ ? saved_->c_str() : nullptr);
}

// The process id keeps test programs running side by side apart, the counter the folders within
// one process: the second folder of process 1234 is zelm-sim-1234-2.
TempFolder::TempFolder()
{
    char temp[MAX_PATH];
    ::GetTempPathA(sizeof temp, temp);
    static unsigned serial = 0;
    char name[64];
    std::snprintf(name, sizeof name, "zelm-sim-%lu-%u", ::GetCurrentProcessId(), ++serial);
    path_ = std::string(temp) + name;
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder()
{
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor; a file still held open may leave the folder behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Replaces a file of the same name. Binary mode keeps 0x0A bytes from being widened to two, and
// the stream closes on return, so the caller can open the path at once.
std::string TempFolder::Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const
{
    const std::string path = path_ + "\\" + name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::string ProgramFolder()
{
    char path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
    std::string folder(path, length);
    // Cuts at the last separator, so the result has none at its end.
    return folder.substr(0, folder.find_last_of("\\/"));
}

// Windows lists the threads of the whole system whatever process id is passed, so each entry's
// owner is compared. A result of 0 means the snapshot failed, as the calling thread itself would
// count.
std::size_t ThreadCount()
{
    winsupport::UniqueFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) {
        return 0;
    }
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    std::size_t count = 0;
    const DWORD self = ::GetCurrentProcessId();
    for (BOOL more = ::Thread32First(snapshot.Get(), &entry); more;
         more = ::Thread32Next(snapshot.Get(), &entry)) {
        count += entry.th32OwnerProcessID == self ? 1 : 0;
    }
    return count;
}

// Threads that are ending may still be listed for a moment, so this polls up to 100 times, 2 ms
// apart, until the count is down to the expected one. It does not wait for a count to rise, and
// returns the last count either way.
std::size_t ThreadCountSettled(std::size_t expected)
{
    std::size_t count = ThreadCount();
    for (int i = 0; i < 100 && count > expected; ++i) {
        ::Sleep(2);
        count = ThreadCount();
    }
    return count;
}

std::vector<zelmsim::PodEvent> EventsOf(const std::vector<zelmsim::PodEvent>& log,
                                        std::initializer_list<zelmsim::PodEventKind> kinds)
{
    std::vector<zelmsim::PodEvent> selected;
    for (const auto& event : log) {
        for (const auto kind : kinds) {
            if (event.kind == kind) {
                selected.push_back(event);
                // Stops at the first match, so a kind listed twice does not add the event twice.
                break;
            }
        }
    }
    return selected;
}

// Space 0x20, address 0x11 and value 0xCD give "W 20:0011=CD". The fixed two digits at the end are
// what Records relies on to mask a value.
std::string WriteRecordText(std::uint8_t space, std::uint16_t address, std::uint8_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "W %02X:%04X=%02X", space, address, value);
    return text;
}

std::string ReadRecordText(std::uint8_t space, std::uint16_t address, std::uint8_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "R %02X:%04X=%02X", space, address, value);
    return text;
}

// Keeps the log's order and drops events that are neither record writes nor reads.
std::vector<std::string> Records(const std::vector<zelmsim::PodEvent>& log)
{
    std::vector<std::string> records;
    for (const auto& event : log) {
        std::string text;
        if (event.kind == zelmsim::PodEventKind::WriteRecord) {
            text = WriteRecordText(event.space, event.address, event.value);
        } else if (event.kind == zelmsim::PodEventKind::ReadRecord) {
            text = ReadRecordText(event.space, event.address, event.value);
        } else {
            continue;
        }
        // The value is always the last two characters, so a concealed write reads "W 20:0011=**".
        if (event.concealed) {
            text.replace(text.size() - 2, 2, "**");
        }
        records.push_back(text);
    }
    return records;
}

std::vector<std::string> Violations(const std::vector<zelmsim::PodEvent>& log)
{
    std::vector<std::string> violations;
    for (const auto& event : log) {
        if (event.IsViolation()) {
            violations.push_back(event.Describe());
        }
    }
    return violations;
}

// One line for each event, the last one also ending in a newline.
std::string Dump(const std::vector<zelmsim::PodEvent>& log)
{
    std::string text;
    for (const auto& event : log) {
        text += event.Describe() + "\n";
    }
    return text;
}

// The simulation is built from the member, not the parameter, which has been moved from by then;
// settings_ must therefore stay declared before simulation_.
SimulatedPodTest::SimulatedPodTest(portkit::SimulationSettings settings)
    : settings_(std::move(settings)), simulation_(settings_),
      key_(std::string(zelmsim::kTestBitstreamKey))
{
}

} // namespace simtest
