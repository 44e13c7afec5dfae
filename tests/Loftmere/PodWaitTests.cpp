// The waits the pod protocol asks for, in real time: the recording pod link
// stamps each transfer on the performance counter, and no wait between two
// transfers may come out shorter than asked, however the platform's sleep
// rounds: 5 ms from a supervisory call's sequence to its first poll, 1 ms
// from each poll to the next, and the fixed waits of an acquire attempt.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "IceDeviceOpsEngine.h"
#include "IceHighWayProxy.h"
#include "IceProgrammerHardware.h"
#include "ProgrammingObjectMocks.h"
#include "RecordingPodLink.h"
#include "SupervisoryKeyScope.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
using ::testing::_;

std::string Ms(std::chrono::nanoseconds gap)
{
    return std::to_string(std::chrono::duration<double, std::milli>(gap).count()) + " ms";
}

// The gap from the end of transfer `i - 1` to the start of transfer `i`.
std::chrono::nanoseconds GapBefore(const RecordingPodLink& pod, std::size_t i)
{
    return pod.began.at(i) - pod.ended.at(i - 1);
}

TEST(PodWaits, EachCallsFirstPollComesFiveMillisecondsAfterItsSequenceAndEachNextOneMillisecond)
{
    simtest::SupervisoryKeyScope keys;
    RecordingPodLink pod;
    IceDeviceOpsEngine engine;
    {
        IceHighWayProxy transport(pod.Interface());
        engine.Attach(nullptr, nullptr, &transport);
    }
    // Each call still runs at its first three polls.
    pod.status = [](int, int read) { return static_cast<std::uint8_t>(read <= 3 ? 0x08 : 0x00); };
    Bytes data(64, 0x5A);
    long status = 0;
    long xa = 0;
    Bytes table;
    for (long block = 0; block < 6; ++block) {
        ASSERT_EQ(engine.WriteBlock(data, block, &status), S_OK);
        ASSERT_EQ(engine.ReadBlock(data, block, &status), S_OK);
    }
    ASSERT_EQ(engine.TableRead(&xa, table, 0, &status), S_OK);
    ASSERT_EQ(engine.EraseAll(&status), S_OK);

    int calls = 0;
    int polls = 0;
    bool first = false;
    for (std::size_t i = 0; i < pod.transfers.size(); ++i) {
        if (pod.transfers[i] == "SEQ 92") {
            ++calls;
            first = true;
        } else if (pod.transfers[i] == "R 00:0100") {
            ++polls;
            ASSERT_EQ(pod.transfers.at(i - 1), first ? "SEQ 92" : "R 00:0100");
            const auto least = first ? 5ms : 1ms;
            EXPECT_GE(GapBefore(pod, i), least)
                << "poll " << polls << " came " << Ms(GapBefore(pod, i)) << " after "
                << (first ? "its sequence" : "the poll before");
            first = false;
        }
    }
    EXPECT_EQ(calls, 14);
    EXPECT_EQ(polls, 14 * 4);
}

// The pod programmer's hardware on the recording link, owned by a scripted
// Programmer in the given acquire mode.
class AcquireWaits : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        const std::wstring mode(GetParam(), GetParam() + std::strlen(GetParam()));
        ON_CALL(owner_, GetPort(_)).WillByDefault([this](IUnknown** out) {
            return HandOut(&port_, out);
        });
        ON_CALL(port_, GetTransport(_)).WillByDefault([this](IUnknown** out) {
            return HandOut(pod_.Interface(), out);
        });
        ON_CALL(owner_, GetAcquireMode(_)).WillByDefault([mode](BSTR* out) {
            *out = ::SysAllocString(mode.c_str());
            return S_OK;
        });
        ON_CALL(owner_, GetChipType(_)).WillByDefault([](BSTR* out) {
            *out = ::SysAllocString(L"FENWICK");
            return S_OK;
        });
        pod_.registers[0x00FF] = 0x01; // the target answers the status read
        hardware_ = std::make_unique<IceProgrammerHardware>();
        hardware_->Attach(&owner_);
    }
    void TearDown() override { hardware_.reset(); }

    RecordingPodLink pod_;
    ::testing::NiceMock<MockProgrammerPort> port_;
    ::testing::NiceMock<MockProgrammer> owner_;
    std::unique_ptr<IceProgrammerHardware> hardware_;
};

TEST_P(AcquireWaits, AnAttemptWaitsAfterItsStartItsPowerOrResetStepAndBeforeTheStatus)
{
    const bool powerCycle = std::string(GetParam()) == "Power";
    pod_.transfers.clear();
    ASSERT_EQ(hardware_->AcquireAttempt(0), S_OK);
    const auto& t = pod_.transfers;

    const auto preamble = std::find(t.begin(), t.end(), "SEQ 32");
    ASSERT_NE(preamble, t.end());
    const auto started = static_cast<std::size_t>(preamble - t.begin());
    ASSERT_EQ(t.at(started - 1), "W 00:0132=01");
    EXPECT_GE(GapBefore(pod_, started), 1ms) << Ms(GapBefore(pod_, started));

    // The status read: 0x130, 0x130 with bit 0 set, then the target's register.
    const auto status = std::find(t.begin(), t.end(), "R 10:00FF");
    ASSERT_NE(status, t.end());
    const auto settled = static_cast<std::size_t>(status - t.begin()) - 2;
    ASSERT_EQ(t.at(settled), "R 00:0130");
    EXPECT_GE(GapBefore(pod_, settled), 210ms) << Ms(GapBefore(pod_, settled));

    // Power on again after the power cycle, or the reset line released.
    const auto stepped = settled - 1;
    EXPECT_EQ(t.at(stepped).substr(0, 9), powerCycle ? "W 00:0130" : "W 00:0131");
    EXPECT_GE(GapBefore(pod_, stepped), powerCycle ? 400ms : 100ms) << Ms(GapBefore(pod_, stepped));
}

INSTANTIATE_TEST_SUITE_P(Modes, AcquireWaits, ::testing::Values("Reset", "Power"));

} // namespace
