// The error-propagation family and the scope guard: what each passes on, how
// often it evaluates its argument, and when a guard runs.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "winsupport/ErrorPropagation.h"
#include "winsupport/ScopeExit.h"

namespace {

using winsupport::HResultError;
using winsupport::ScopeExit;
using winsupport::ThrowIfFailed;

// Runs RETURN_IF_FAILED over `code`, counting evaluations; S_FALSE + 1 means
// the macro let the code pass and the function ran on.
HRESULT PassOn(HRESULT code, int& evaluations)
{
    RETURN_IF_FAILED((++evaluations, code));
    return S_FALSE + 1;
}

TEST(ErrorPropagation, ReturnIfFailedReturnsFailuresOnlyAndEvaluatesOnce)
{
    struct Case {
        HRESULT code;
        HRESULT returned;
    };
    const Case cases[] = {
        {S_OK, S_FALSE + 1},
        {S_FALSE, S_FALSE + 1}, // success with information is no failure
        {E_FAIL, E_FAIL},
        {E_OUTOFMEMORY, E_OUTOFMEMORY},
        {HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code);
        int evaluations = 0;
        EXPECT_EQ(PassOn(c.code, evaluations), c.returned);
        EXPECT_EQ(evaluations, 1);
    }
}

HRESULT RefuseWhen(bool condition)
{
    RETURN_HR_IF(E_INVALIDARG, condition);
    return S_OK;
}

HRESULT LastErrorWhen(bool failed, DWORD error)
{
    ::SetLastError(error);
    RETURN_LAST_ERROR_IF(failed);
    return S_OK;
}

TEST(ErrorPropagation, ReturnHrIfAndLastErrorReturnOnlyWhenTheConditionHolds)
{
    EXPECT_EQ(RefuseWhen(true), E_INVALIDARG);
    EXPECT_EQ(RefuseWhen(false), S_OK);
    EXPECT_EQ(LastErrorWhen(true, ERROR_FILE_NOT_FOUND), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // A failed call that set no error still fails.
    EXPECT_EQ(LastErrorWhen(true, ERROR_SUCCESS), E_FAIL);
    EXPECT_EQ(LastErrorWhen(false, ERROR_FILE_NOT_FOUND), S_OK);
}

// A layer's own exception type, constructed as the family constructs it.
struct LinkFailure {
    LinkFailure(HRESULT c, std::string t) : code(c), text(std::move(t)) {}
    HRESULT code;
    std::string text;
};

TEST(ErrorPropagation, ThrowIfFailedThrowsTheGivenTypeWithCodeAndText)
{
    EXPECT_NO_THROW(ThrowIfFailed(S_OK, "open"));
    EXPECT_NO_THROW(ThrowIfFailed(S_FALSE, "open"));
    try {
        ThrowIfFailed(E_ACCESSDENIED, "open");
        ADD_FAILURE() << "no exception";
    } catch (const HResultError& e) {
        EXPECT_EQ(e.Code(), E_ACCESSDENIED);
        EXPECT_EQ(e.Text(), "open");
    }
    try {
        ThrowIfFailed<LinkFailure>(E_FAIL, "read range");
        ADD_FAILURE() << "no exception";
    } catch (const LinkFailure& e) {
        EXPECT_EQ(e.code, E_FAIL);
        EXPECT_EQ(e.text, "read range");
    }
}

TEST(ScopeExit, RunsOnEveryWayOutUnlessReleased)
{
    int runs = 0;
    {
        ScopeExit guard([&]() noexcept { ++runs; });
    }
    EXPECT_EQ(runs, 1);

    try {
        ScopeExit guard([&]() noexcept { ++runs; });
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(runs, 2);

    {
        ScopeExit guard([&]() noexcept { ++runs; });
        guard.Release();
    }
    EXPECT_EQ(runs, 2);
}

} // namespace
