// Helpers for tests that run the pod link on the simulated parallel-port pod:
// the bitstream key setting for one test, the simulation setting (see
// portkit::SimulationScope), install folders and process thread counts.
// SimulatedPodTest puts a pod on LPT1 with the test key set and puts both
// settings back afterwards; COM-level tests derive from it as well. The pods
// and their log live in the module that opened the port: a test that loads
// Tarnwick.dll sets the pods' knobs here, but reads no log through portkit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pod/PodEvent.h"
#include "portkit/Simulation.h"

namespace simtest {

// Sets the bitstream key setting for a scope (nullopt: removes it) and puts
// back what was there.
class BitstreamKeyScope {
public:
    explicit BitstreamKeyScope(std::optional<std::string> key);
    ~BitstreamKeyScope();
    BitstreamKeyScope(const BitstreamKeyScope&) = delete;
    BitstreamKeyScope& operator=(const BitstreamKeyScope&) = delete;

private:
    std::optional<std::string> saved_;
};

// Sets an environment variable of this process for a scope.
class EnvironmentScope {
public:
    EnvironmentScope(std::string name, const char* value);
    ~EnvironmentScope();
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// A new empty folder under the temporary folder, removed with its files.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const noexcept { return path_; }
    std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;

private:
    std::string path_;
};

// The running test program's folder; the build copies the shipped test
// bitstreams there, so it serves as an install folder.
std::string ProgramFolder();

// Threads of this process now.
std::size_t ThreadCount();
// The thread count once it has come down to `expected`, or after 200 ms
// (a thread that has ended can linger a moment in the process's list).
std::size_t ThreadCountSettled(std::size_t expected);

// The log entries of the given kinds, in order.
std::vector<zelmsim::PodEvent> EventsOf(const std::vector<zelmsim::PodEvent>& log,
                                        std::initializer_list<zelmsim::PodEventKind> kinds);
// The records the pods applied, as "W 10:00F7=00" / "R 00:0122=39" lines
// ("W 20:00F8=**" for a byte the chip conceals).
std::vector<std::string> Records(const std::vector<zelmsim::PodEvent>& log);
std::vector<std::string> Violations(const std::vector<zelmsim::PodEvent>& log);
// The whole log, one line per entry, for failure messages.
std::string Dump(const std::vector<zelmsim::PodEvent>& log);

std::string WriteRecordText(std::uint8_t space, std::uint16_t address, std::uint8_t value);
std::string ReadRecordText(std::uint8_t space, std::uint16_t address, std::uint8_t value);

class SimulatedPodTest : public ::testing::Test {
protected:
    explicit SimulatedPodTest(portkit::SimulationSettings settings = {});

    // Changes knobs while links stay open.
    void SetKnobs(const portkit::SimulationSettings& settings) { simulation_.Update(settings); }

    portkit::SimulationSettings settings_;
    portkit::SimulationScope simulation_;
    BitstreamKeyScope key_;
};

} // namespace simtest
