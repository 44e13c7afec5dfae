// The supervisory key setting for a test.
#include "SupervisoryKeyScope.h"

#include <windows.h>

#include "SupervisoryKeys.h"
#include "winsupport/Registry.h"

namespace simtest {

namespace {

void Store(const std::optional<std::vector<std::uint8_t>>& bytes)
{
    const auto key = winsupport::CreateRegKey(HKEY_LOCAL_MACHINE, SupervisoryKeySetting::kKeyPath);
    // An empty vector still counts as present and is written as a zero-length value; only nullopt
    // deletes the value.
    if (bytes) {
        ::RegSetValueExA(key.Get(), SupervisoryKeySetting::kValueName, 0, REG_BINARY, bytes->data(),
                         static_cast<DWORD>(bytes->size()));
    } else {
        ::RegDeleteValueA(key.Get(), SupervisoryKeySetting::kValueName);
    }
}

} // namespace

SupervisoryKeyScope::SupervisoryKeyScope(std::optional<std::vector<std::uint8_t>> bytes)
{
    const auto key = winsupport::OpenRegKey(HKEY_LOCAL_MACHINE, SupervisoryKeySetting::kKeyPath);
    // Has to come before Store, which replaces the value: read afterwards, saved_ would hold the
    // test's bytes and the destructor would put those back.
    saved_ = winsupport::ReadRegBinary(key.Get(), SupervisoryKeySetting::kValueName);
    Store(bytes);
}

SupervisoryKeyScope::~SupervisoryKeyScope()
{
    // An empty saved_ deletes the value; nested scopes must end in reverse order.
    Store(saved_);
}

} // namespace simtest
