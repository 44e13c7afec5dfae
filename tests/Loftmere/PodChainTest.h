// The device engine on the real chain: Tarnwick.dll (registered in the test
// prefix) opens "LPT1" on the simulated parallel-port pod, whose target chip
// is set by the simulation setting. The pod and chip live in Tarnwick.dll's
// own copy of the port kit, so the test sees them through the state and log
// files the setting names.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "IceDeviceOpsEngine.h"
#include "IceHighWayProxy.h"
#include "SimulatedPodTest.h"
#include "SupervisoryKeyScope.h"
#include "bitstreams/SimBitstreams.h"
#include "chip/ChipPreset.h"
#include "chip/TargetChip.h"

// A clock that moves only when a call waits.
class CountingClock final : public CallClock {
public:
    void WaitUntil(Duration deadline) override { now_ = std::max(now_, deadline); }
    Duration Now() override { return now_; }

private:
    Duration now_{};
};

class PodChainTest : public ::testing::Test {
protected:
    using Bytes = std::vector<unsigned char>;

    void SetUp() override
    {
        ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    void TearDown() override
    {
        Close();
        simulation_.reset();
        ::CoUninitialize();
    }

    // The simulation for `preset`; new state and log files in the test's folder.
    portkit::SimulationSettings Settings(const std::string& preset)
    {
        portkit::SimulationSettings settings;
        settings.chip.preset = preset;
        const std::string serial = std::to_string(++files_);
        settings.stateFile = folder_.Path() + "\\chip-state-" + serial + ".txt";
        settings.logFile = folder_.Path() + "\\pod-log-" + serial + ".txt";
        return settings;
    }

    // Opens LPT1 through Tarnwick.dll on a fresh chip, acquires it (unless
    // `acquire` is false) and attaches a new engine to the link.
    void Open(const portkit::SimulationSettings& settings, bool acquire = true)
    {
        Close();
        simulation_.reset();
        settings_ = settings;
        simulation_.emplace(settings_);
        link_ = std::make_unique<IceHighWayProxy>();
        ASSERT_NE(link_->Interface(), nullptr) << "is Tarnwick.dll registered?";
        ASSERT_EQ(link_->SetIceInterface(std::string("LPT1"), simtest::ProgramFolder()), S_OK);
        if (acquire) {
            ASSERT_EQ(Acquire(), 0x01) << "the chip did not acquire";
        }
        engine_ = std::make_unique<IceDeviceOpsEngine>();
        engine_->Attach(nullptr, nullptr, link_.get());
    }
    void Open(const std::string& preset) { Open(Settings(preset)); }

    // Changes the knobs of the open chain; Tarnwick.dll's kit takes them
    // within a few milliseconds.
    void Knobs(const portkit::SimulationSettings& settings)
    {
        settings_ = settings;
        simulation_->Update(settings_);
        ::Sleep(20);
    }

    // Releases the engine and closes the link (the state file is then current).
    void Close()
    {
        engine_.reset();
        link_.reset();
    }

    // One acquire attempt in mode "Reset" without its waits; the target status.
    unsigned char Acquire()
    {
        IceHighWayProxy& link = *link_;
        link.Write(0x00, 0x132, 1);
        Bytes preamble;
        const unsigned char bytes[] = {0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x8F, 0xFF};
        for (unsigned short i = 0; i < 8; ++i) {
            link.QueueWriteCmd(preamble, 0x30, i, bytes[i]);
        }
        link.WriteCmdSequence(preamble);
        unsigned char r = link.Read(0x00, 0x130) & 0xF7;
        link.Write(0x00, 0x130, r);
        r |= 0x02;
        link.Write(0x00, 0x130, r);
        link.Write(0x00, 0x131, 1);
        link.Write(0x00, 0x181, 0x35);
        link.Write(0x00, 0x182, 0x0C);
        link.Write(0x00, 0x183, 0x00);
        link.Write(0x00, 0x184, 0);
        r |= 0x20;
        link.Write(0x00, 0x130, r);
        r |= 0x08;
        link.Write(0x00, 0x130, r);
        link.Write(0x00, 0x131, 0);
        const unsigned char t = link.Read(0x00, 0x130);
        link.Write(0x00, 0x130, t | 1);
        const unsigned char status = link.Read(0x10, 0x00FF);
        link.Write(0x00, 0x130, t);
        return status;
    }

    zelmsim::ChipState State() const
    {
        const auto state = portkit::ReadChipStateFile(settings_.stateFile);
        EXPECT_TRUE(state) << "no chip state in " << settings_.stateFile;
        return state.value_or(zelmsim::ChipState{});
    }
    std::vector<std::string> LogLines() const { return portkit::ReadLogFile(settings_.logFile); }
    // The chip's call lines only, for runs whose whole log is long.
    std::vector<std::string> CallLines() const
    {
        return portkit::ReadLogFile(settings_.logFile, " call ");
    }

    // The engine's calls stop waiting in real time: the chip counts its busy
    // time in status reads, so a long table of calls costs only link time.
    void CountTimeOnly() { engine_->SetClock(&countingClock_); }

    IceDeviceOpsEngine& Engine() { return *engine_; }
    IceHighWayProxy& Link() { return *link_; }
    portkit::SimulationSettings& Current() { return settings_; }

private:
    simtest::TempFolder folder_;
    simtest::BitstreamKeyScope bitstreamKey_{std::string(zelmsim::kTestBitstreamKey)};
    simtest::SupervisoryKeyScope keys_;
    portkit::SimulationSettings settings_;
    std::optional<portkit::SimulationScope> simulation_;
    std::unique_ptr<IceHighWayProxy> link_;
    std::unique_ptr<IceDeviceOpsEngine> engine_;
    CountingClock countingClock_;
    int files_ = 0;
};
