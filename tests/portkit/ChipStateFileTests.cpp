// The chip's state file: the first change written at once, later ones at most
// every write period while the chip keeps changing, the latest state once the
// chip is quiet or on a flush, and the event that readers wait on; and the
// kit's port, which writes it on its register accesses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <windows.h>

#include "ChipStateFile.h"
#include "KitState.h"
#include "chip/ChipState.h"

namespace {

using portkit::detail::ChipStateFile;
constexpr ULONGLONG kStart = 100'000;
constexpr std::uint16_t kWindowRegister = 0x181; // the state file shows it

std::string TempPath(const char* name)
{
    char folder[MAX_PATH];
    ::GetTempPathA(sizeof folder, folder);
    return std::string(folder) + "zelm-state-" + std::to_string(::GetCurrentProcessId()) + "-" +
           name + ".txt";
}

std::optional<zelmsim::ChipState> StateOnDisk(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return zelmsim::ParseChipState(text.str());
}

class StateFile : public ::testing::Test {
protected:
    ~StateFile() override
    {
        ::DeleteFileA(path_.c_str());
        ::DeleteFileA(other_.c_str());
    }

    // What the kit does on a register access outside a routine.
    void Tick(ULONGLONG now)
    {
        if (file_.Due(now)) {
            file_.Flush(&chip_, now);
        }
    }
    // The chip changes (acquire window register = value) and tells the file.
    void Change(std::uint8_t value, ULONGLONG now)
    {
        chip_.PodRegisterWritten(kWindowRegister, value);
        file_.Changed(chip_, now);
    }
    // The window register as the file on disk shows it (-1: no state there).
    static int OnDisk(const std::string& path)
    {
        const auto state = StateOnDisk(path);
        if (!state) {
            return -1;
        }
        const auto found = state->podRegisters.find(kWindowRegister);
        return found == state->podRegisters.end() ? 0 : found->second;
    }
    // Whether a reader would read at once.
    static bool ReaderWouldNotWait(const std::string& path) { return ChipStateFile::IsCurrent(path); }

    zelmsim::EventLog log_;
    zelmsim::TargetChip chip_{*zelmsim::FindChipPreset("2K"), zelmsim::PortLog(log_, 0)};
    const std::string path_ = TempPath("a");
    const std::string other_ = TempPath("b");
    ChipStateFile file_;
};

TEST_F(StateFile, WritesTheFirstChangeAtOnceAndThenAtMostOncePerPeriodWhileChangesGoOn)
{
    file_.SetPath(path_, &chip_, kStart);
    Change(1, kStart);
    EXPECT_EQ(OnDisk(path_), 1);
    EXPECT_FALSE(file_.Waiting());

    int writes = 0;
    int last = 1;
    // A change every 5 ms for almost a second, ticks between them: writes at
    // 250, 500 and 750 ms only.
    for (ULONGLONG t = 5; t < 1000; t += 5) {
        Change(static_cast<std::uint8_t>(t / 5 + 1), kStart + t);
        Tick(kStart + t + 2);
        const int shown = OnDisk(path_);
        if (shown != last) {
            ++writes;
            last = shown;
            EXPECT_EQ(shown, static_cast<int>(t / 5 + 1)) << "a write shows the latest state";
        }
    }
    EXPECT_EQ(writes, 3);
    EXPECT_TRUE(file_.Waiting());
}

TEST_F(StateFile, WritesTheLatestStateOnceTheChipHasBeenQuietOrOnAFlush)
{
    file_.SetPath(path_, &chip_, kStart);
    Change(1, kStart);
    Change(2, kStart + 10);
    Tick(kStart + 10 + ChipStateFile::kQuietMs - 1);
    EXPECT_EQ(OnDisk(path_), 1) << "not quiet long enough";
    Tick(kStart + 10 + ChipStateFile::kQuietMs);
    EXPECT_EQ(OnDisk(path_), 2);
    EXPECT_TRUE(ReaderWouldNotWait(path_));

    Change(3, kStart + 100);
    file_.Flush(&chip_, kStart + 101);
    EXPECT_EQ(OnDisk(path_), 3);
    EXPECT_FALSE(file_.Waiting());

    // A new path: what waits goes to the old file first, the new one starts afresh.
    Change(4, kStart + 110);
    file_.SetPath(other_, &chip_, kStart + 111);
    EXPECT_EQ(OnDisk(path_), 4);
    EXPECT_EQ(OnDisk(other_), -1);
    Change(5, kStart + 112);
    EXPECT_EQ(OnDisk(other_), 5);
}

TEST_F(StateFile, AReaderWaitsWhileAChangeWaitsAndNotForAFileNobodyWrites)
{
    EXPECT_TRUE(ReaderWouldNotWait(TempPath("nobody")));
    file_.SetPath(path_, &chip_, kStart);
    Change(1, kStart);
    Change(2, kStart + 1);
    ASSERT_TRUE(file_.Waiting());

    EXPECT_FALSE(ReaderWouldNotWait(path_));
    std::atomic<bool> flushing{false};
    bool returnedBeforeTheFlush = false;
    bool current = false;
    int seen = -1;
    std::thread reader([&] {
        current = ChipStateFile::WaitUntilCurrent(path_);
        returnedBeforeTheFlush = !flushing;
        seen = OnDisk(path_);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the reader waits meanwhile
    flushing = true;
    file_.Flush(&chip_, kStart + 2);
    reader.join();
    EXPECT_FALSE(returnedBeforeTheFlush) << "the reader did not wait";
    EXPECT_TRUE(current) << "the reader gave up instead of seeing the flush";
    EXPECT_EQ(seen, 2);
}

// A state the port writes while a call runs is not the last word: the halt
// that follows reaches the file too.
TEST(SimulatedPortState, AStateWrittenWhileTheTargetRanIsFollowedByTheHalt)
{
    const std::string path = TempPath("port");
    zelmsim::EventLog log;
    {
        portkit::detail::SimulatedPort port(0, log);
        std::lock_guard hold(port.mutex);
        portkit::SimulationSettings settings;
        settings.chip.preset = "2K";
        settings.chip.faults.startAcquired = true;
        settings.stateFile = path;
        port.Configure(settings, zelmsim::ChipKeys{1, 2, 3});
        zelmsim::PodModel& model = port.pod.Model();
        model.Write(0x00, kWindowRegister, 1); // written at once
        model.Write(0x00, kWindowRegister, 2); // waits
        for (std::uint16_t i = 0; i < 5; ++i) {
            model.Write(0x30, i, 0x30); // the entry of the supervisory program
        }
        model.Write(0x10, 0x00FF, 0x12); // run: a call starts
        ::Sleep(ChipStateFile::kQuietMs + 20);
        port.TickState(); // what waits is due: written while the call runs
        ASSERT_TRUE(StateOnDisk(path));
        EXPECT_TRUE(StateOnDisk(path)->running);
        model.Write(0x10, 0x00FF, 0x13); // halt
        port.FlushState();               // as when the link closes
        ASSERT_TRUE(StateOnDisk(path));
        EXPECT_FALSE(StateOnDisk(path)->running);
        EXPECT_EQ(StateOnDisk(path)->podRegisters[kWindowRegister], 2);
    }
    ::DeleteFileA(path.c_str());
}

} // namespace
