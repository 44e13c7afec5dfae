// A test with a kernel host of its own: every broken rule the host finds
// fails the test with its message, unless the test took it first.
#pragma once

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernelhost/Host.h"
#include "usb/TestDevice.h"

namespace hosttest {

class HostFixture : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const std::string& violation : host.TakeViolations()) {
            ADD_FAILURE() << violation;
        }
    }

    // The broken rules found so far; the test then expects them.
    std::vector<std::string> Violations() { return host.TakeViolations(); }

    // A test device that lives as long as the host's bus.
    zelmsim::usb::TestDevice& NewDevice() { return devices_.emplace_back(); }

private:
    std::list<zelmsim::usb::TestDevice> devices_;

protected:
    kernelhost::Host host;
};

inline bool Mentions(const std::vector<std::string>& violations, const std::string& rule,
                     const std::string& place = {})
{
    return std::any_of(violations.begin(), violations.end(), [&](const std::string& text) {
        return text.find(rule) != std::string::npos &&
               (place.empty() || text.find(place) != std::string::npos);
    });
}

inline std::string Joined(const std::vector<std::string>& texts)
{
    std::string joined;
    for (const std::string& text : texts) {
        joined += text + "\n";
    }
    return joined.empty() ? "(none)" : joined;
}

} // namespace hosttest
