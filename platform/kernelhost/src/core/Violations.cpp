// Broken rules found by the host.
#include "core/Violations.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace kernelhost::core {

namespace {

// Collects the rules a driver breaks and remembers where in the driver the current thread last
// called the host. ReportViolation prints each finding and adds it to one shared list under a
// mutex; TakeViolations empties that list. NoteLastPlace keeps the place per thread and hands it
// to the innermost RoutineScope, whose Where can then name a line.
std::mutex& ViolationsMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The caller holds ViolationsMutex for as long as it uses the list.
std::vector<Violation>& Found()
{
    static std::vector<Violation> found;
    return found;
}

thread_local std::source_location tLastPlace;
thread_local bool tHasLastPlace = false;
thread_local RoutineScope* tRoutine = nullptr;

} // namespace

std::string Violation::Text() const
{
    std::string text = "kernel host: " + rule;
    if (!detail.empty()) {
        text += ": " + detail;
    }
    if (!place.empty()) {
        text += " at " + place;
    }
    return text;
}

void ReportViolation(Violation violation)
{
    std::fprintf(stderr, "%s\n", violation.Text().c_str());
    std::fflush(stderr);
    std::lock_guard lock(ViolationsMutex());
    Found().push_back(std::move(violation));
}

std::vector<Violation> TakeViolations()
{
    std::lock_guard lock(ViolationsMutex());
    std::vector<Violation> taken;
    taken.swap(Found());
    return taken;
}

std::string FormatPlace(const std::source_location& place)
{
    std::string file = place.file_name();
    const auto slash = file.find_last_of("/\\");
    if (slash != std::string::npos) {
        file.erase(0, slash + 1);
    }
    // "NTSTATUS Scope::Name(PIRP, ...)" reads as "Name".
    std::string function = place.function_name();
    // The parameters go first, because the search for the last colon or space would otherwise stop
    // inside them.
    function = function.substr(0, function.find('('));
    const auto last = function.find_last_of(": ");
    if (last != std::string::npos) {
        function.erase(0, last + 1);
    }
    return file + ":" + std::to_string(place.line()) + " (" + function + ")";
}

bool IsHostPlace(const std::source_location& place) noexcept
{
    // The host's own calls of kernel routines (the bus, the managers) are
    // no place in the driver: reports name the driver's line instead.
    static constexpr char kHostDir[] = KERNELHOST_SOURCE_DIR;
    // The size less one leaves out the terminator, so this tests for a prefix, not for equality.
    return std::strncmp(place.file_name(), kHostDir, sizeof kHostDir - 1) == 0;
}

void NoteLastPlace(const std::source_location& place) noexcept
{
    // A host call leaves the earlier driver place standing.
    if (IsHostPlace(place)) {
        return;
    }
    tLastPlace = place;
    tHasLastPlace = true;
    if (tRoutine) {
        tRoutine->Note(place);
    }
}

// Scopes nest per thread: outer_ takes the enclosing scope before the body replaces tRoutine, and
// the destructor puts it back, so scopes must end in reverse order.
RoutineScope::RoutineScope(const void* routine) noexcept : routine_(routine), outer_(tRoutine)
{
    tRoutine = this;
}

RoutineScope::~RoutineScope()
{
    tRoutine = outer_;
}

void RoutineScope::Note(const std::source_location& place) noexcept
{
    last_ = place;
    hasLast_ = true;
}

std::string RoutineScope::Where(const char* what) const
{
    std::string text = std::string("the ") + what + " at " + CodeAddress(routine_);
    if (hasLast_) {
        text += " (its last host call at " + FormatPlace(last_) + ")";
    }
    return text;
}

std::string LastPlace()
{
    return tHasLastPlace ? FormatPlace(tLastPlace) : std::string("no host call yet");
}

} // namespace kernelhost::core
