// Runs the installer probe (KelvaneProbe.exe, the tests' stand-in for the
// product's setup program) with a chosen Windows version, token and newdev,
// and collects its result and debug output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DebugOutputListener.h"

namespace kelvane_test {

struct ProbeRun {
    // The probe's Windows version in its AppDefaults key; empty: the prefix's.
    std::string version = "winxp64";
    // The folder passed to fnKelvane; none: a null pointer.
    std::optional<std::string> folder;
    // Started with the Administrators group made deny-only.
    bool restrictedToken = false;
    // Started beside the newdev double, which answers per hardware id
    // ("id=answer;..."; see NewdevDouble.cpp).
    bool newdevDouble = false;
    std::string newdevAnswers;
};

struct ProbeOutcome {
    int result = 0;
    std::vector<std::string> transcript;
    // "id|INF path|flags" per call of the newdev double.
    std::vector<std::string> newdevCalls;
};

ProbeOutcome RunProbe(DebugOutputListener& listener, const ProbeRun& run);

} // namespace kelvane_test
