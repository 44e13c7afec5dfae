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

// The place of the host call the current thread made last, for faults
// caught outside any host call.
void NoteLastPlace(const std::source_location& place) noexcept;
std::string LastPlace();

} // namespace kernelhost::core
