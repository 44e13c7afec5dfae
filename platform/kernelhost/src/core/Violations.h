// Broken rules found by the host: each names the rule, what it concerns and
// the place in the driver. They are printed at once and kept for the test.
#pragma once

#include <source_location>
#include <string>
#include <vector>

namespace kernelhost::core {

struct Violation {
    std::string rule;
    std::string detail;
    std::string place;

    std::string Text() const;
};

void ReportViolation(Violation violation);
std::vector<Violation> TakeViolations();

// "File.cpp:123 (Function)" for a place in the driver.
std::string FormatPlace(const std::source_location& place);

// "Module.exe+0x1234" for an address in code.
std::string CodeAddress(const void* address);

// Whether a place lies in the host's own sources.
bool IsHostPlace(const std::source_location& place) noexcept;

// The place of the driver's host call the current thread made last, for
// faults caught outside any host call; the host's own calls are not noted.
void NoteLastPlace(const std::source_location& place) noexcept;
std::string LastPlace();

// A driver routine the host calls (a dispatch, cancel or completion
// routine): the driver's host calls inside it are its places, so that a
// rule it breaks by what it returns or leaves held names its last line.
class RoutineScope {
public:
    explicit RoutineScope(const void* routine) noexcept;
    ~RoutineScope();
    RoutineScope(const RoutineScope&) = delete;
    RoutineScope& operator=(const RoutineScope&) = delete;

    // "the <what> at Module+0x12 (last at File.cpp:12 (Name))".
    std::string Where(const char* what) const;
    void Note(const std::source_location& place) noexcept;

private:
    const void* routine_;
    std::source_location last_;
    bool hasLast_ = false;
    RoutineScope* outer_;
};

} // namespace kernelhost::core
