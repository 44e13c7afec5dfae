// Shared pieces of the parallel-port link tests: opening LPT1 through the
// factory on the simulated pod, and reading routine calls from the pod log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IceTransport.h"
#include "SimulatedPodTest.h"
#include "bitstreams/SimBitstreams.h"
#include "lpt/LptTransportFactory.h"

namespace lpttest {

using Bytes = std::vector<std::uint8_t>;
using zelmsim::PodEvent;
using zelmsim::PodEventKind;

// One call of a kit routine as the log shows it.
struct RoutineCall {
    int routine;
    std::uint32_t inputLength;
    bool operator==(const RoutineCall&) const = default;
};

inline std::vector<RoutineCall> RoutineCalls(const std::vector<PodEvent>& log)
{
    std::vector<RoutineCall> calls;
    for (const auto& e : log) {
        if (e.kind == PodEventKind::KitRoutineEnded) {
            calls.push_back({e.routine, e.count});
        }
    }
    return calls;
}

inline void PrintTo(const RoutineCall& call, std::ostream* os)
{
    *os << "routine " << call.routine << " (" << call.inputLength << " bytes)";
}

// Every handshake routine left the control register at its rest value, 4.
inline void ExpectControlAtRest(const std::vector<PodEvent>& log)
{
    for (const auto& e : log) {
        if (e.kind == PodEventKind::KitRoutineEnded && e.routine >= 2) {
            EXPECT_EQ(e.value, 4) << e.Describe();
        }
    }
}

inline Bytes Prepared()
{
    return zelmsim::PreparedBitstream(zelmsim::BitstreamKind::Trowel);
}

inline void Poke(std::uint8_t space, std::uint16_t address, std::uint8_t value)
{
    portkit::WithSimulatedPod(
        0, [&](zelmsim::ParallelPortPod& pod) { pod.Model().Write(space, address, value); });
}

// The integrity test's traffic: 0x39 and its read, then the walking one.
inline std::vector<std::string> IntegrityTraffic()
{
    using simtest::ReadRecordText;
    using simtest::WriteRecordText;
    std::vector<std::string> records{WriteRecordText(0, 0x122, 0x39),
                                     ReadRecordText(0, 0x122, 0x39)};
    for (int bit = 0; bit < 8; ++bit) {
        const auto v = static_cast<std::uint8_t>(1 << bit);
        records.push_back(WriteRecordText(0, 0x122, v));
        records.push_back(ReadRecordText(0, 0x122, v));
    }
    return records;
}

// A test with LPT1 opened through the factory on a simulated pod.
class OpenLinkTest : public simtest::SimulatedPodTest {
protected:
    explicit OpenLinkTest(portkit::SimulationSettings settings = {})
        : SimulatedPodTest(std::move(settings))
    {
    }

    void SetUp() override
    {
        ASSERT_EQ(CLptTransportFactory().Create("LPT1", simtest::ProgramFolder(), link_), S_OK)
            << simtest::Dump(portkit::SimulationLog());
        portkit::ClearSimulationLog();
    }

    std::unique_ptr<CIceTransport> link_;
};

} // namespace lpttest
