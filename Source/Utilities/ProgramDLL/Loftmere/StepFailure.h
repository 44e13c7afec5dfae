// Why a step of the programming objects failed, as their last errors say it:
// what the pod link's exception (or another) was, and the text that ends in
// the code.
#pragma once

#include <string>

#include <windows.h>

struct StepFailure {
    std::string reason;
    HRESULT code = E_FAIL;
};

// The exception being handled (call it only inside a catch block).
StepFailure CurrentException();

// "<step> failed: <said>: <reason> (0x...)", leaving out what is not known;
// without a step "<said>: <reason> (0x...)".
std::string StepFailureText(const char* step, const std::string& said, const StepFailure& cause);
