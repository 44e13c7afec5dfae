// Failure texts of the programming objects.
#include "StepFailure.h"

#include <cstdio>
#include <exception>
#include <new>

#include "ZelmException.h"

StepFailure CurrentException()
{
    try {
        // Rethrows the exception being handled to sort it by type; with none in flight, this ends
        // the process through std::terminate.
        throw;
    } catch (const CZelmException& e) {
        const std::string text = e.Text();
        // An empty text is replaced so that the reason is never blank, while the code is kept.
        return {text.empty() ? std::string("the pod link failed") : text, e.Code()};
    } catch (const std::bad_alloc&) {
        // Must stay ahead of std::exception, its base class, or the code would become E_FAIL.
        return {"out of memory", E_OUTOFMEMORY};
    } catch (const std::exception& e) {
        return {e.what(), E_FAIL};
    } catch (...) {
        return {"unexpected error", E_FAIL};
    }
}

std::string StepFailureText(const char* step, const std::string& said, const StepFailure& cause)
{
    std::string detail = said;
    if (!cause.reason.empty()) {
        // With step "Erase", nothing said and E_OUTOFMEMORY, the result is "Erase failed: out of
        // memory (0x8007000E)".
        detail += detail.empty() ? cause.reason : ": " + cause.reason;
    }
    std::string text;
    if (step) {
        text = std::string(step) + " failed" + (detail.empty() ? "" : ": " + detail);
    } else {
        text = detail.empty() ? "Failed" : detail;
    }
    char code[16];
    std::snprintf(code, sizeof code, " (0x%08lX)", static_cast<unsigned long>(cause.code));
    return text + code;
}
