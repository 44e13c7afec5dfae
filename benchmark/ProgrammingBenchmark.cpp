// The programming road's benchmark: what a user waits for, Program + Verify +
// Checksum of a whole chip, driven through the programming objects as a
// client drives them, on a simulated pod. Each run prints the wall time, the
// floor the protocol fixes (5 ms after each supervisory call's sequence, 1 ms
// after each busy poll, and the chip's own time when it runs in real time),
// the host overhead (wall - floor) / wall, the client's CPU time (user and
// kernel time of this process, which runs the client) as a share of the wall
// time, and the link operations per block;
// the acquire before them is set against its fixed waits the same way; and
// the wall time of Erase + Program + Verify. Then the minimum and median over
// the runs. It never fails on a time.
//
// Usage: ProgrammingBenchmark [--repeats N] [--real-time PERCENT] [--poll-open]
//                             [PORT] [CHIP]
//   PORT: the port to open ("LPT1", or the simulated USB pods "USB/AB12" and
//   "USB/X1"); CHIP: a simulated chip preset ("32K");
//   --repeats: 1 to 1000; --real-time: the chip's CHIP_REAL_TIME_PERCENT
//   knob, 0 (it answers at once) to 100;
//   --poll-open: a second thread asks the port IsPortOpen in a loop from the
//   Erase to the end, as a status display polling the link does; the link
//   operations of its tests are counted apart from the client's.
// Arguments it does not take end it with 2, naming them.
// It sets the simulation setting and the test keys for its runs and puts back
// what was there; the programming objects must be registered.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include <winsupport/Bstr.h>
#include <winsupport/ComPtr.h>

#include "CountingPodLink.h"
#include "IntelHexImage.h"
#include "Loftmere.h"
#include "SimulatedPodTest.h"
#include "SupervisoryKeyScope.h"
#include "UsbSimControl.h"
#include "bitstreams/SimBitstreams.h"
#include "chip/ChipPreset.h"
#include "chip/TargetChip.h"

namespace {

using loftmere_test::CountedPodLinks;
using loftmere_test::LinkCounters;
using loftmere_test::SupervisoryCallSeen;
using winsupport::Bstr;
using winsupport::ComPtr;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// The protocol's waits, in milliseconds.
constexpr double kAfterSequenceMs = 5;
constexpr double kAfterBusyPollMs = 1;
constexpr double kAcquireAttemptMs = 1 + 100 + 210; // mode "Reset"
// The simulated USB pods a "USB/..." port runs on: the older pod and the Vorn pod.
constexpr char kUsbPods[] = "F105:AB12,F107:X1";

struct Options {
    int repeats = 5;
    unsigned realTimePercent = 0;
    std::string port = "LPT1";
    std::string chip = "32K";
    bool pollOpen = false;
};

struct RunFigures {
    double wall = 0;  // seconds, Program + Verify + Checksum
    double cpu = 0;   // seconds of this process's CPU time over the same span
    double floor = 0; // seconds
    long calls = 0;
    long busyPolls = 0;
    double programOpsPerBlock = 0;
    double verifyOpsPerBlock = 0;
    long checksumOps = 0;
    double linkTime = 0; // seconds spent inside the link operations
    long operations = 0;
    double acquireWall = 0;
    double acquireFloor = 0;
    double erasedToVerified = 0; // seconds, Erase + Program + Verify
    long openPolls = 0;          // IsPortOpen calls of the polling thread
    long pollerLinkTests = 0;    // link operations those calls made, counted apart
    // Seconds during which the simulated USB driver and pods, which stand in
    // for the system and the device, had the program's work in hand (a call
    // or a pending transfer): part of the overhead, but not the program's.
    double simulatedStack = 0;

    double Overhead() const { return wall > 0 ? (wall - floor) / wall : 0; }
    double CpuShare() const { return wall > 0 ? cpu / wall : 0; }
    double ProgramOverhead() const { return wall > 0 ? (wall - floor - simulatedStack) / wall : 0; }
};

constexpr char kUsage[] =
    "usage: ProgrammingBenchmark [--repeats N] [--real-time PERCENT] [--poll-open] [PORT] "
    "[CHIP]\n"
    "  --repeats: runs, 1 to 1000 (default 5); --real-time: the share of each call's time\n"
    "  budget the chip takes, 0 to 100 (default 0); PORT: default LPT1; CHIP: default 32K\n";

// An argument the benchmark does not take, and why.
struct BadArgument {
    std::string reason;
};

// A whole number from `least` to `most`, written in digits alone.
unsigned WholeNumber(const std::string& option, const std::string& text, unsigned least,
                     unsigned most)
{
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) ||
        error != std::errc{} || stop != end || value < least || value > most) {
        throw BadArgument{option + " takes a whole number from " + std::to_string(least) + " to " +
                          std::to_string(most) + ", not \"" + text + "\""};
    }
    return value;
}

// The options, or nothing when the usage was asked for.
std::optional<Options> Parse(int argc, char** argv)
{
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto value = [&] {
            if (i + 1 >= argc) {
                throw BadArgument{argument + " needs a value"};
            }
            return std::string(argv[++i]);
        };
        if (argument == "--help" || argument == "-h") {
            return std::nullopt;
        } else if (argument == "--repeats") {
            options.repeats = static_cast<int>(WholeNumber(argument, value(), 1, 1000));
        } else if (argument == "--real-time") {
            // Past its budget the chip would no longer answer in time.
            options.realTimePercent = WholeNumber(argument, value(), 0, 100);
        } else if (argument == "--poll-open") {
            options.pollOpen = true;
        } else if (argument.rfind("-", 0) == 0) {
            throw BadArgument{"unknown option " + argument};
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.size() > 2) {
        throw BadArgument{"a port and a chip at most, not also \"" + positional[2] + "\""};
    }
    if (!positional.empty()) {
        options.port = positional[0];
    }
    if (positional.size() > 1) {
        options.chip = positional[1];
    }
    return options;
}

Bytes Image(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>((i * 7 + i / 64 * 13 + 1) & 0xFF);
    }
    return bytes;
}

long Sum16(const Bytes& bytes)
{
    return static_cast<long>(std::accumulate(bytes.begin(), bytes.end(), 0u) & 0xFFFF);
}

double Seconds(Clock::duration elapsed)
{
    return std::chrono::duration<double>(elapsed).count();
}

// User and kernel time this process has used, in seconds.
double ProcessCpuSeconds()
{
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        return 0;
    }
    const auto ticks = [](const FILETIME& t) {
        return static_cast<double>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) / 1e7; // 100 ns units
}

// The floor of the calls from `first` on: each call waits 5 ms and 1 ms per
// busy poll, or takes the chip's own time when that is longer.
double FloorSeconds(const std::vector<SupervisoryCallSeen>& calls, std::size_t first,
                    unsigned realTimePercent)
{
    double ms = 0;
    for (std::size_t i = first; i < calls.size(); ++i) {
        const double waits = kAfterSequenceMs + kAfterBusyPollMs * calls[i].busyPolls;
        const double chip =
            zelmsim::TargetChip::BudgetMs(calls[i].function) * realTimePercent / 100.0;
        ms += std::max(waits, chip);
    }
    return ms / 1000;
}

long BusyPolls(const std::vector<SupervisoryCallSeen>& calls, std::size_t first)
{
    long polls = 0;
    for (std::size_t i = first; i < calls.size(); ++i) {
        polls += calls[i].busyPolls;
    }
    return polls;
}

template <typename Interface> ComPtr<Interface> Create(REFCLSID clsid)
{
    ComPtr<Interface> object;
    ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(Interface), object.PutVoid());
    return object;
}

template <typename Interface> std::string LastError(Interface* object)
{
    Bstr text;
    object->GetLastError(text.Put());
    return text.ToString();
}

// A failed step: what failed, and the object's own text.
struct Failure {
    std::string what;
};

// A failed step throws with the object's last error, read after the call.
template <typename Interface> void Check(HRESULT hr, const char* step, Interface* object)
{
    if (FAILED(hr)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
        throw Failure{std::string(step) + " failed with " + code + ": " + LastError(object)};
    }
}

// Asks the port IsPortOpen in a loop on a thread of its own while it lives.
class OpenPoller {
public:
    explicit OpenPoller(IProgrammerPort* port) : port_(port), thread_([this] { Poll(); }) {}
    ~OpenPoller()
    {
        stop_ = true;
        thread_.join();
    }
    OpenPoller(const OpenPoller&) = delete;
    OpenPoller& operator=(const OpenPoller&) = delete;

    long Polls() const { return polls_; }

private:
    void Poll()
    {
        // The objects aggregate the free-threaded marshaler: called directly.
        const HRESULT initialized = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        while (!stop_) {
            LONG open = 0;
            port_->IsPortOpen(&open);
            ++polls_;
        }
        if (SUCCEEDED(initialized)) {
            ::CoUninitialize();
        }
    }

    IProgrammerPort* port_;
    std::atomic<bool> stop_{false};
    std::atomic<long> polls_{0};
    std::thread thread_;
};

// One connect, acquire, calibrate and erase, then the timed Program + Verify +
// Checksum, on a fresh chip.
RunFigures Run(const Options& options, const zelmsim::ChipPreset& preset,
               const std::string& hexPath, const Bytes& image)
{
    portkit::SimulationSettings settings;
    if (options.port.rfind("LPT", 0) == 0) {
        settings.parallelPortPods = options.port;
    }
    settings.chip.preset = preset.name;
    settings.chip.faults.realTimePercent = options.realTimePercent;
    portkit::SimulationScope simulation(settings); // a fresh chip each run
    std::optional<usbsim::UsbPodsScope> usbPods;
    if (options.port.rfind("USB/", 0) == 0) {
        usbPods.emplace(kUsbPods);
        usbsim::SettleSimulation(); // pods of an earlier run back on the bus
    }

    LinkCounters counters;
    // The figures are the client's operations: the poller's link tests
    // between them are counted apart.
    counters.countedThread = ::GetCurrentThreadId();
    CountedPodLinks links(counters);
    if (!links.Ready()) {
        throw Failure{"the pod link server (Tarnwick.dll) is not registered"};
    }
    auto port = Create<IProgrammerPort>(CLSID_ProgrammerPort);
    auto device = Create<IProgramDevice>(CLSID_ProgramDevice);
    auto programmer = Create<IProgrammer>(CLSID_Programmer);
    if (!port || !device || !programmer) {
        throw Failure{"the programming objects (Loftmere.dll) are not registered"};
    }

    RunFigures figures;
    port->SetDirectory(Bstr(simtest::ProgramFolder()).Get());
    Check(port->OpenPort(Bstr(options.port).Get()), "OpenPort", port.Get());
    Check(programmer->SetPort(port.Get()), "SetPort", programmer.Get());
    programmer->SetAcquireMode(Bstr(std::string("Reset")).Get());
    programmer->SetChipType(Bstr(std::string("FENWICK")).Get());
    const long preamblesBefore = counters.acquirePreambles;
    auto started = Clock::now();
    Check(programmer->AcquireChip(), "AcquireChip", programmer.Get());
    figures.acquireWall = Seconds(Clock::now() - started);
    figures.acquireFloor = (counters.acquirePreambles - preamblesBefore) * kAcquireAttemptMs / 1000;

    Check(device->SetProgrammer(programmer.Get()), "SetProgrammer", device.Get());
    Check(device->SetHexFile(Bstr(hexPath).Get()), "SetHexFile", device.Get());
    Check(device->Calibrate(), "Calibrate", device.Get());
    std::optional<OpenPoller> poller;
    if (options.pollOpen) {
        poller.emplace(port.Get());
    }
    const auto erasing = Clock::now();
    Check(device->Erase(), "Erase", device.Get());

    const long blocks = static_cast<long>(preset.Blocks());
    const std::size_t firstCall = counters.calls.size();
    const long before = counters.operations;
    const auto linkTimeBefore = counters.linkTime;
    const auto stackBefore = usbsim::SimulationBusySeconds();
    const double cpuBefore = ProcessCpuSeconds();
    started = Clock::now();
    Check(device->Program(), "Program", device.Get());
    const long programmed = counters.operations;
    const HRESULT verified = device->Verify();
    Check(verified, "Verify", device.Get());
    figures.erasedToVerified = Seconds(Clock::now() - erasing);
    const long afterVerify = counters.operations;
    long sum = -1;
    Check(device->Checksum(blocks, &sum), "Checksum", device.Get());
    figures.wall = Seconds(Clock::now() - started);
    figures.cpu = ProcessCpuSeconds() - cpuBefore;
    if (poller) {
        figures.openPolls = poller->Polls();
        poller.reset();
        figures.pollerLinkTests = counters.otherThreadOperations;
    }
    if (const auto stackAfter = usbsim::SimulationBusySeconds(); stackAfter && stackBefore) {
        figures.simulatedStack = *stackAfter - *stackBefore;
    }

    if (verified != S_OK || sum != Sum16(image)) {
        throw Failure{"the chip does not hold the image: " + LastError(device.Get())};
    }
    figures.floor = FloorSeconds(counters.calls, firstCall, options.realTimePercent);
    figures.calls = static_cast<long>(counters.calls.size() - firstCall);
    figures.busyPolls = BusyPolls(counters.calls, firstCall);
    figures.programOpsPerBlock = static_cast<double>(programmed - before) / blocks;
    figures.verifyOpsPerBlock = static_cast<double>(afterVerify - programmed) / blocks;
    figures.checksumOps = counters.operations - afterVerify;
    figures.operations = counters.operations - before;
    figures.linkTime = Seconds(counters.linkTime - linkTimeBefore);
    return figures;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void PrintSummary(const char* name, double wall, double overhead, double cpuShare,
                  std::optional<double> programOverhead)
{
    std::printf("%-8s wall %.3f s, host overhead %.1f %%, client CPU %.1f %% of wall", name,
                wall, overhead * 100, cpuShare * 100);
    if (programOverhead) {
        std::printf(", without the simulated USB stack %.1f %%", *programOverhead * 100);
    }
    std::printf("\n");
}

int Benchmark(const Options& options)
{
    const zelmsim::ChipPreset* preset = zelmsim::FindChipPreset(options.chip);
    if (!preset) {
        std::fprintf(stderr, "benchmark: no simulated chip \"%s\"\n", options.chip.c_str());
        return 2;
    }
    simtest::SupervisoryKeyScope keys;
    simtest::BitstreamKeyScope bitstreamKey{std::string(zelmsim::kTestBitstreamKey)};
    simtest::TempFolder folder;
    const Bytes image = Image(preset->flashSize);
    const std::string hexPath = folder.Path() + "\\image.hex";
    {
        std::ofstream out(hexPath);
        IntelHexImage hex;
        hex.WriteImage(out, image, Bytes(preset->Blocks() / 4, 0xFF), preset->flashSize, 0xFF);
    }

    std::printf("Program + Verify + Checksum of the %s chip (%u blocks) on %s, chip real time "
                "%u %%, %d run(s)%s\n",
                preset->name.c_str(), preset->Blocks(), options.port.c_str(),
                options.realTimePercent, options.repeats,
                options.pollOpen ? ", a thread polling IsPortOpen" : "");
    std::vector<double> walls;
    std::vector<double> erasedToVerified;
    std::vector<double> overheads;
    std::vector<double> cpuShares;
    std::vector<double> programOverheads; // USB ports only
    for (int run = 1; run <= options.repeats; ++run) {
        RunFigures f;
        try {
            f = Run(options, *preset, hexPath, image);
        } catch (const Failure& failure) {
            std::fprintf(stderr, "benchmark: run %d: %s\n", run, failure.what.c_str());
            return 1;
        }
        std::printf("run %d: wall %.3f s, floor %.3f s (%ld calls, %ld busy polls), host "
                    "overhead %.1f %%\n"
                    "       client CPU %.3f s, %.1f %% of wall\n"
                    "       link operations per block: Program %.1f, Verify %.1f (Checksum %ld "
                    "in all); time inside them %.3f s (%.1f us each)\n"
                    "       acquire: wall %.3f s, floor %.3f s\n"
                    "       Erase + Program + Verify: wall %.3f s (%ld IsPortOpen polls, %ld link "
                    "operations of theirs)\n",
                    run, f.wall, f.floor, f.calls, f.busyPolls, f.Overhead() * 100, f.cpu,
                    f.CpuShare() * 100,
                    f.programOpsPerBlock, f.verifyOpsPerBlock, f.checksumOps, f.linkTime,
                    f.operations ? f.linkTime * 1e6 / f.operations : 0.0, f.acquireWall,
                    f.acquireFloor, f.erasedToVerified, f.openPolls, f.pollerLinkTests);
        if (f.simulatedStack > 0) {
            std::printf("       inside the simulated USB driver and pods %.3f s; host overhead "
                        "without them %.1f %%\n",
                        f.simulatedStack, f.ProgramOverhead() * 100);
            programOverheads.push_back(f.ProgramOverhead());
        }
        std::fflush(stdout);
        walls.push_back(f.wall);
        erasedToVerified.push_back(f.erasedToVerified);
        overheads.push_back(f.Overhead());
        cpuShares.push_back(f.CpuShare());
    }
    const bool usb = !programOverheads.empty();
    PrintSummary(
        "minimum:", *std::min_element(walls.begin(), walls.end()),
        *std::min_element(overheads.begin(), overheads.end()),
        *std::min_element(cpuShares.begin(), cpuShares.end()),
        usb ? std::optional(*std::min_element(programOverheads.begin(), programOverheads.end()))
            : std::nullopt);
    PrintSummary("median:", Median(walls), Median(overheads), Median(cpuShares),
                 usb ? std::optional(Median(programOverheads)) : std::nullopt);
    std::printf("Erase + Program + Verify: minimum %.3f s, median %.3f s\n",
                *std::min_element(erasedToVerified.begin(), erasedToVerified.end()),
                Median(erasedToVerified));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<Options> options;
    try {
        options = Parse(argc, argv);
    } catch (const BadArgument& bad) {
        std::fprintf(stderr, "benchmark: %s (--help prints the usage)\n", bad.reason.c_str());
        return 2;
    }
    if (!options) {
        std::printf("%s", kUsage);
        return 0;
    }
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        std::fprintf(stderr, "benchmark: COM did not start\n");
        return 1;
    }
    const int result = Benchmark(*options);
    ::CoUninitialize();
    return result;
}
