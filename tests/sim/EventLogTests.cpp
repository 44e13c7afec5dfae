// The bench's event log: it keeps nothing unless asked, and then only the
// newest entries; its sink sees every entry either way.
#include <stdexcept>

#include <gtest/gtest.h>

#include "pod/PodEvent.h"

namespace {

using zelmsim::EventLog;
using zelmsim::PodEvent;
using zelmsim::PodEventKind;
using zelmsim::PortLog;

// The address counts up from 0, so it tells which entries a log has kept.
void AddWrites(EventLog& log, int count)
{
    const PortLog port(log, 0);
    for (int i = 0; i < count; ++i) {
        port.Add(
            PodEvent::Record(PodEventKind::WriteRecord, 0x10, static_cast<std::uint16_t>(i), 0x5A));
    }
}

TEST(EventLog, KeepsNothingUnlessAskedYetTheSinkSeesEverything)
{
    EventLog log;
    std::size_t sunk = 0;
    log.SetSink([&](const PodEvent&) { ++sunk; });
    AddWrites(log, 5000);
    EXPECT_EQ(log.Kept(), 0u);
    EXPECT_EQ(sunk, 5000u);
    EXPECT_THROW(log.Snapshot(), std::logic_error) << "a log nobody asked for is not read";
}

TEST(EventLog, KeepsTheNewestEntriesAskedFor)
{
    // With 25 entries and room for 10, addresses 15 to 24 remain and 15 entries count as dropped.
    const struct {
        const char* name;
        std::size_t capacity;
        int added;
        std::size_t kept;
        std::uint16_t oldest;
    } cases[] = {
        {"within the capacity", 10, 7, 7, 0},
        {"exactly full", 10, 10, 10, 0},
        {"past it", 10, 25, 10, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventLog log(c.capacity);
        AddWrites(log, c.added);
        const auto events = log.Snapshot();
        ASSERT_EQ(events.size(), c.kept);
        EXPECT_EQ(events.front().address, c.oldest);
        EXPECT_EQ(events.back().address, c.added - 1);
        EXPECT_EQ(log.Dropped(), static_cast<std::size_t>(c.added) - c.kept);
    }

    // The three writes before KeepNewest are not kept. Of the six after it, with addresses 0 to 5,
    // the last four remain, and shrinking to two leaves 4 and 5. A capacity of 0 empties the log.
    EventLog log;
    AddWrites(log, 3);
    log.KeepNewest(4);
    AddWrites(log, 6);
    EXPECT_EQ(log.Snapshot().size(), 4u) << "kept from the asking on";
    log.KeepNewest(2);
    EXPECT_EQ(log.Snapshot().back().address, 5) << "a smaller capacity keeps the newest";
    EXPECT_EQ(log.Kept(), 2u);
    // Zero turns keeping off again and also discards the entries already held.
    log.KeepNewest(0);
    EXPECT_EQ(log.Kept(), 0u);
}

TEST(EventLog, NamedPortsDescribeThemselvesByTheirName)
{
    EventLog log(10);
    // Ports count from 0, so port 1 describes itself as LPT2 unless a name is given, which then
    // replaces that text.
    PortLog(log, 1).Add(PodEvent::Record(PodEventKind::WriteRecord, 0x00, 0x0122, 0x5A));
    PortLog(log, 1, "USB/AB12").Add(PodEvent::Record(PodEventKind::ReadRecord, 0x00, 0x0122, 0x5A));
    const auto events = log.Snapshot();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Describe(), "LPT2 write 0x00:0x0122=0x5A");
    EXPECT_EQ(events[1].Describe(), "USB/AB12 read 0x00:0x0122=0x5A");
}

} // namespace
