// A client's whole run through the registered programming objects on the
// simulated parallel-port pod with a simulated chip, on a single-threaded
// apartment as in the application: one run per catalogue chip (which also
// prints the time and link operations of Program + Verify + Checksum), the
// faults that were mended, then the failures a user can meet, each under the
// simulation knob that causes it. Acquire attempts wait in real time (at
// least 311 ms each), so most cases use the 2K chip.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <optional>
#include <random>
#include <thread>

#include <winsupport/UniqueHandle.h>
#include <winsupport/Utf8.h>
#include <winsupport/Variant.h>
#include <winsupport/VariantArrays.h>

#include "CountingPodLink.h"
#include "EveryMethod.h"
#include "IntelHexImage.h"
#include "LoftmereTestSupport.h"
#include "SimulatedPodTest.h"
#include "SupervisoryKeyScope.h"
#include "UsbSimControl.h"

using winsupport::Variant;

namespace {

using namespace loftmere_test;
using Bytes = std::vector<unsigned char>;

struct Chip {
    const char* preset;
    const char* siliconId; // after the revision fix-ups
    long blocks;
    long banks;
};
const Chip kCatalogue[] = {
    {"16K", "51 01 04 10", 256, 1},   {"16K-2BANKS", "52 02 02 17", 256, 2},
    {"32K", "53 03 04 11", 512, 4},   {"2K", "54 10 01 12", 32, 1},
    {"F0-8K", "62 02 25 00", 128, 1}, {"F0-16K-X88", "63 05 12 00", 256, 1},
};

Bytes Image(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>((i * 7 + i / 64 * 13 + 1) & 0xFF);
    }
    return bytes;
}

// Two bits per block, lowest block lowest: block 4 read- and write-protected
// (code 1), block 5 write-protected (2), block 11 read-protected (0), and the
// last block read-protected (1). Three blocks cannot be read back.
Bytes Protection(long blocks)
{
    Bytes bytes(static_cast<size_t>(blocks / 4), 0xFF);
    bytes[1] = 0xF9;
    bytes[2] = 0x3F;
    bytes.back() = 0x7F;
    return bytes;
}
constexpr long kReadProtectedBlocks = 3;
bool ReadProtected(long block, long blocks)
{
    return block == 4 || block == 11 || block == blocks - 1;
}

unsigned Sum16(const Bytes& bytes)
{
    return std::accumulate(bytes.begin(), bytes.end(), 0u) & 0xFFFF;
}

std::string HexText(std::initializer_list<unsigned> bytes)
{
    std::string text;
    for (unsigned b : bytes) {
        char part[4];
        std::snprintf(part, sizeof part, "%02X", b);
        text += part;
    }
    return text;
}

template <typename T> std::vector<T> Elements(const VARIANT& v)
{
    std::vector<T> out;
    SAFEARRAY* array = v.parray;
    if (!(v.vt & VT_ARRAY) || !array) {
        return out;
    }
    LONG lower = 0;
    LONG upper = -1;
    ::SafeArrayGetLBound(array, 1, &lower);
    ::SafeArrayGetUBound(array, 1, &upper);
    out.resize(static_cast<size_t>(upper - lower + 1));
    winsupport::SafeArrayDataLock lock(array);
    if (!out.empty() && lock.Locked()) {
        std::memcpy(out.data(), lock.Data(), out.size() * sizeof(T));
    }
    return out;
}

portkit::SimulationSettings ChipSettings(const std::string& preset, const std::string& stateFile)
{
    portkit::SimulationSettings settings;
    settings.chip.preset = preset;
    settings.stateFile = stateFile;
    return settings;
}

// One chip on LPT1, its state file, the key setting and a client's objects.
class ChipOnPod : public simtest::SimulatedPodTest {
protected:
    explicit ChipOnPod(const std::string& preset,
                       const std::function<void(portkit::SimulationSettings&)>& knobs = {},
                       DWORD apartment = COINIT_APARTMENTTHREADED)
        : simtest::SimulatedPodTest(WithKnobs(ChipSettings(preset, StateFilePath()), knobs)),
          apartment_(apartment)
    {
    }

    static portkit::SimulationSettings
    WithKnobs(portkit::SimulationSettings settings,
              const std::function<void(portkit::SimulationSettings&)>& knobs)
    {
        if (knobs) {
            knobs(settings);
        }
        return settings;
    }

    static std::string StateFilePath()
    {
        char temp[MAX_PATH];
        ::GetTempPathA(sizeof temp, temp);
        char path[MAX_PATH + 64];
        std::snprintf(path, sizeof path, "%szelm-loftmere-chip-%lu.txt", temp,
                      ::GetCurrentProcessId());
        return path;
    }

    void SetUp() override
    {
        ASSERT_EQ(S_OK, ::CoInitializeEx(nullptr, apartment_));
        // Class objects are registered per apartment: only once COM is set up.
        links_.emplace(counters_);
        ASSERT_TRUE(links_->Ready());
        objects_ = std::make_unique<ProgrammingObjects>();
        objects_->SetReport(&sink_);
    }
    void TearDown() override
    {
        objects_.reset();
        links_.reset();
        EXPECT_EQ(0, sink_.ExtraReferences());
        ::DeleteFileA(StateFilePath().c_str());
        ::CoUninitialize();
    }

    // One knob while the pod runs. Written as a single value: rewriting the
    // whole setting would let the pod's module read it half-written.
    static void SetKnob(const char* name, DWORD value)
    {
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueA(HKEY_CURRENT_USER, portkit::kSimulationKey, name,
                                                   REG_DWORD, &value, sizeof value));
        ::Sleep(20); // the pod's module takes new knobs within a few milliseconds
    }
    static void ClearKnob(const char* name)
    {
        ::RegDeleteKeyValueA(HKEY_CURRENT_USER, portkit::kSimulationKey, name);
        ::Sleep(20);
    }

    zelmsim::ChipState State()
    {
        const auto state = portkit::ReadChipStateFile(StateFilePath());
        EXPECT_TRUE(state.has_value());
        return state.value_or(zelmsim::ChipState{});
    }

    std::string AcquireWindow()
    {
        const zelmsim::ChipState state = State();
        const auto at = [&](std::uint16_t reg) {
            const auto found = state.podRegisters.find(reg);
            return found == state.podRegisters.end() ? 0u : unsigned{found->second};
        };
        return HexText({at(0x181), at(0x182), at(0x183)});
    }

    HRESULT ConnectAndAcquire(const std::string& portName = "LPT1")
    {
        HRESULT hr = objects_->Connect(folder_, portName);
        if (SUCCEEDED(hr)) {
            objects_->programmer->SetAcquireMode(Bstr(std::string("Reset")).Get());
            objects_->programmer->SetChipType(Bstr(std::string("FENWICK")).Get());
            hr = objects_->programmer->AcquireChip();
        }
        return hr;
    }

    // Writes a HEX file of the image; its path.
    std::string WriteHexFile(const std::string& name, const Bytes& flash, const Bytes& protection)
    {
        const std::string path = temp_.Path() + "\\" + name;
        std::ofstream out(winsupport::Utf8Path(path));
        IntelHexImage image;
        EXPECT_EQ(S_OK, image.WriteImage(out, flash, protection,
                                         static_cast<uint32_t>(flash.size()), 0xFF));
        return path;
    }

    // Writes a HEX file of the image and loads it.
    HRESULT Load(const Bytes& flash, const Bytes& protection)
    {
        hexPath_ = WriteHexFile("image.hex", flash, protection);
        return device()->SetHexFile(Bstr(hexPath_).Get());
    }

    IProgramDevice* device() { return objects_->device.Get(); }
    std::string DeviceText() { return LastError(device()); }
    std::string SiliconId(HRESULT& hr)
    {
        Bstr id;
        hr = device()->ReadSiliconId(id.Put());
        return id.ToString();
    }

    const DWORD apartment_;
    simtest::SupervisoryKeyScope keys_;
    LinkCounters counters_;
    std::optional<CountedPodLinks> links_;
    RecordingSink sink_;
    std::unique_ptr<ProgrammingObjects> objects_;
    simtest::TempFolder temp_;
    std::string hexPath_;
    const std::string folder_ = simtest::ProgramFolder();
};

// --- Every catalogue chip, the whole run ---------------------------------------

class CatalogueChip : public ChipOnPod, public ::testing::WithParamInterface<Chip> {
protected:
    CatalogueChip() : ChipOnPod(GetParam().preset) {}
};

TEST_P(CatalogueChip, ProgramVerifyProtectChecksumAndReadBack)
{
    const Chip& chip = GetParam();
    const long size = chip.blocks * 64;
    const Bytes image = Image(static_cast<size_t>(size));
    const Bytes protection = Protection(chip.blocks);

    objects_->port->SetDirectory(Bstr(folder_).Get());
    ASSERT_EQ(S_OK, objects_->port->OpenPort(Bstr(std::string("LPT1")).Get()));
    EXPECT_EQ("DoDisplayReport ProgrammerPort::OpenPort | LPT1", sink_.calls.at(0));
    sink_.calls.clear();
    ASSERT_EQ(S_OK, objects_->programmer->SetPort(objects_->port.Get()));
    EXPECT_EQ((std::vector<std::string>{"SetBusy 1", "SetBusy 0"}), sink_.calls);
    Variant capabilities;
    ASSERT_EQ(S_OK, objects_->programmer->GetProgrammerCapabilities(capabilities.Get()));
    EXPECT_EQ((Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}),
              Elements<unsigned char>(*capabilities.Get()));

    ASSERT_EQ(S_OK, objects_->programmer->SetAcquireMode(Bstr(std::string("Reset")).Get()));
    ASSERT_EQ(S_OK, objects_->programmer->SetChipType(Bstr(std::string("FENWICK")).Get()));
    ASSERT_EQ(S_OK, objects_->programmer->AcquireChip());
    EXPECT_EQ("350C00", AcquireWindow());

    ASSERT_EQ(S_OK, device()->SetProgrammer(objects_->programmer.Get()));
    ASSERT_EQ(S_OK, Load(image, protection)) << DeviceText();
    ASSERT_EQ(S_OK, device()->Calibrate());
    HRESULT hr = E_FAIL;
    EXPECT_EQ(chip.siliconId, SiliconId(hr));
    EXPECT_EQ(S_OK, hr);

    ASSERT_EQ(S_OK, device()->Erase());
    // Program + Verify + Checksum, timed and counted in link operations.
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    const long before = counters_.operations;
    ASSERT_EQ(S_OK, device()->Program()) << DeviceText();
    const long programmed = counters_.operations;
    EXPECT_EQ(chip.blocks, counters_.blockWrites);
    char verified[160];
    std::snprintf(verified, sizeof verified,
                  "Verified %ld UN-PROTECTED blocks of %ld blocks; Device checksum 0x%04X matches "
                  "HEX file",
                  chip.blocks, chip.blocks, Sum16(image));
    EXPECT_EQ(S_OK, device()->Verify());
    EXPECT_EQ(verified, DeviceText());
    const long verifiedOps = counters_.operations;
    long sum = -1;
    EXPECT_EQ(S_OK, device()->Checksum(chip.blocks, &sum));
    EXPECT_EQ(static_cast<long>(Sum16(image)), sum);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("[ figures  ] %s: Program + Verify + Checksum of %ld blocks in %.2f s; link "
                "operations per 64-byte block: Program %.1f, Verify %.1f, all %.1f (Checksum "
                "%ld in all)\n",
                chip.preset, chip.blocks, seconds,
                static_cast<double>(programmed - before) / chip.blocks,
                static_cast<double>(verifiedOps - programmed) / chip.blocks,
                static_cast<double>(counters_.operations - before) / chip.blocks,
                counters_.operations - verifiedOps);

    ASSERT_EQ(S_OK, device()->Protect());
    EXPECT_EQ(kReadProtectedBlocks, device()->Verify()) << DeviceText();
    std::snprintf(verified, sizeof verified,
                  "Verified %ld UN-PROTECTED blocks of %ld blocks; Device checksum 0x%04X matches "
                  "HEX file",
                  chip.blocks - kReadProtectedBlocks, chip.blocks, Sum16(image));
    EXPECT_EQ(verified, DeviceText());

    long checksum = -1;
    EXPECT_EQ(S_OK, device()->Checksum(chip.blocks, &checksum));
    EXPECT_EQ(static_cast<long>(Sum16(image)), checksum);

    Variant cells;
    Variant readProtection;
    ASSERT_EQ(S_OK, device()->ReadProgram(0, chip.blocks, cells.Get(), readProtection.Get()));
    EXPECT_EQ(VT_ARRAY | VT_I2, cells->vt);
    EXPECT_EQ(VT_ARRAY | VT_UI1, readProtection->vt);
    const auto read = Elements<std::uint16_t>(*cells.Get());
    ASSERT_EQ(static_cast<size_t>(size), read.size());
    for (long block = 0; block < chip.blocks; ++block) {
        const std::uint16_t first = read[static_cast<size_t>(block * 64)];
        if (ReadProtected(block, chip.blocks)) {
            EXPECT_NE(0, first >> 8) << "block " << block;
            continue;
        }
        for (long i = block * 64; i < block * 64 + 64; ++i) {
            ASSERT_EQ(image[static_cast<size_t>(i)], read[static_cast<size_t>(i)]) << "byte " << i;
        }
    }
    EXPECT_EQ(protection, Elements<unsigned char>(*readProtection.Get()));

    const zelmsim::ChipState state = State();
    EXPECT_EQ(static_cast<std::uint32_t>(chip.banks), state.banks);
    EXPECT_EQ(image, state.Flash());
    EXPECT_EQ(protection, state.Protection());

    // A read error on a block that nothing protects is no protected block.
    const long middle = chip.blocks / 2;
    SetKnob(portkit::kKnobChipErrorFunction, 0x01);
    SetKnob(portkit::kKnobChipErrorBlock, static_cast<DWORD>(middle));
    SetKnob(portkit::kKnobChipErrorByte, 0xE5);
    EXPECT_EQ(static_cast<HRESULT>(0x8003001A), device()->Verify());
    EXPECT_NE(std::string::npos, DeviceText().find("first: block " + std::to_string(middle) + ","))
        << DeviceText();
}

INSTANTIATE_TEST_SUITE_P(Catalogue, CatalogueChip, ::testing::ValuesIn(kCatalogue),
                         [](const ::testing::TestParamInfo<Chip>& info) {
                             std::string name = info.param.preset;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

// --- The faults mended, on the 2K chip (32 blocks) ------------------------------

constexpr long k2KBlocks = 32;
const Bytes kNoProtection(k2KBlocks / 4, 0xFF);

std::string Text(const char* format, long a, long b = 0, long c = 0, long d = 0)
{
    char text[400];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

class SmallChip : public ChipOnPod {
protected:
    explicit SmallChip(const std::function<void(portkit::SimulationSettings&)>& knobs = {},
                       DWORD apartment = COINIT_APARTMENTTHREADED)
        : ChipOnPod("2K", knobs, apartment)
    {
    }

    // Connects, acquires, loads `image` and programs it as the application does.
    void ProgramImage(const Bytes& image, const std::string& portName = "LPT1")
    {
        ASSERT_EQ(S_OK, ConnectAndAcquire(portName)) << LastError(objects_->port.Get());
        ASSERT_EQ(S_OK, Load(image, kNoProtection)) << DeviceText();
        ASSERT_EQ(S_OK, device()->Calibrate());
        ASSERT_EQ(S_OK, device()->Erase());
        ASSERT_EQ(S_OK, device()->Program()) << DeviceText();
    }

    // A new Deviceops, which knows no chip yet, with `image` loaded again.
    void Rewire(const Bytes& image)
    {
        ASSERT_EQ(S_OK, device()->SetProgrammer(objects_->programmer.Get()));
        ASSERT_EQ(S_OK, Load(image, kNoProtection)) << DeviceText();
    }

    const Bytes image_ = Image(k2KBlocks * 64);
};

using MendedFaults = SmallChip;

TEST_F(MendedFaults, AHexFileNamedOutsideTheSystemCodePageLoadsAndPrograms)
{
    ASSERT_EQ(S_OK, ConnectAndAcquire()) << LastError(objects_->port.Get());
    const std::string path = WriteHexFile("Прошивка 例.hex", image_, kNoProtection);
    ASSERT_EQ(S_OK, device()->SetHexFile(Bstr(path).Get())) << DeviceText();
    ASSERT_EQ(S_OK, device()->Calibrate());
    ASSERT_EQ(S_OK, device()->Erase());
    ASSERT_EQ(S_OK, device()->Program()) << DeviceText();
    EXPECT_EQ(image_, State().Flash());

    // The name comes back whole in the text of a failure.
    const std::string missing = temp_.Path() + "\\Нет файла 例.hex";
    EXPECT_EQ(static_cast<HRESULT>(0x8003001D), device()->SetHexFile(Bstr(missing).Get()));
    EXPECT_EQ("Can't open HEX file " + missing, DeviceText());
}

// A client in a multithreaded apartment (a service, a .NET console program),
// with the chip on "LPT2" and on the simulated Vorn pod "USB/X1".
class MultithreadedPods : public SmallChip {
protected:
    MultithreadedPods()
        : SmallChip([](portkit::SimulationSettings& s) { s.parallelPortPods = "LPT2"; },
                    COINIT_MULTITHREADED)
    {
    }
    void SetUp() override
    {
        SmallChip::SetUp();
        usbsim::SettleSimulation(); // the Vorn pod on the bus before the ports are listed
    }
    void TearDown() override
    {
        SmallChip::TearDown();
        for (const std::string& violation : usbsim::SimulationViolations()) {
            ADD_FAILURE() << violation;
        }
    }

    usbsim::UsbPodsScope usbPods_{"F107:X1"};
};

// It gets what a single-threaded client gets: the objects, and the device
// operations they make, are called directly there, so every result reaches
// it (through a proxy, results behind pointers without [out] were lost, and
// Verify blamed the chip).
class MultithreadedClient : public MultithreadedPods,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(MultithreadedClient, ProgramsVerifiesAndChecksumsAsAnApartmentClientDoes)
{
    APTTYPE type = APTTYPE_STA;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    ASSERT_EQ(S_OK, ::CoGetApartmentType(&type, &qualifier));
    ASSERT_EQ(APTTYPE_MTA, type);

    ProgramImage(image_, GetParam());
    EXPECT_EQ(S_OK, device()->Verify()) << DeviceText();
    EXPECT_EQ(Text("Verified %ld UN-PROTECTED blocks of %ld blocks; Device checksum 0x%04lX "
                   "matches HEX file",
                   k2KBlocks, k2KBlocks, static_cast<long>(Sum16(image_))),
              DeviceText());
    long sum = -1;
    EXPECT_EQ(S_OK, device()->Checksum(k2KBlocks, &sum)) << DeviceText();
    EXPECT_EQ(static_cast<long>(Sum16(image_)), sum);

    // The device operations themselves, reached as the program device holds them.
    ComPtr<IUnknown> held;
    ASSERT_EQ(S_OK, device()->GetDeviceops(held.Put()));
    ComPtr<IDeviceops> deviceops;
    ASSERT_EQ(S_OK, held->QueryInterface(IID_IDeviceops, deviceops.PutVoid()));
    long result = -1;
    EXPECT_EQ(S_OK, deviceops->Checksum(k2KBlocks, &result));
    EXPECT_EQ(static_cast<long>(Sum16(image_)), result);
    EXPECT_EQ(1, deviceops->GetFlashBanks(&result) == S_OK ? result : -1);
}

// The Vorn pod leaves after a run: every method of every object, through the
// virtual table, answers with a code; none lets the pod link's exception out.
using PodThatLeft = MultithreadedPods;

TEST_F(PodThatLeft, EveryMethodAnswersWithACode)
{
    ProgramImage(image_, "USB/X1");
    ComPtr<IUnknown> held;
    ASSERT_EQ(S_OK, device()->GetDeviceops(held.Put()));
    ComPtr<IDeviceops> deviceops;
    ASSERT_EQ(S_OK, held->QueryInterface(IID_IDeviceops, deviceops.PutVoid()));

    usbPods_.SetPods("");
    usbsim::SettleSimulation();
    const auto answers = CallEvery(deviceops.Get(), EveryDeviceopsMethod());
    for (const char* name : {"ReadBlock", "TableRead", "Checksum", "Calibrate0", "Calibrate1",
                             "EraseAll", "ReadSupervisory", "ReadRam", "ReadIO", "Run", "Stop"}) {
        EXPECT_TRUE(FAILED(answers.at(name))) << name;
    }
    CallEvery(device(), EveryProgramDeviceMethod());
    CallEvery(objects_->programmer.Get(), EveryProgrammerMethod());
    CallEvery(objects_->port.Get(), EveryPortMethod());
}

INSTANTIATE_TEST_SUITE_P(Ports, MultithreadedClient, ::testing::Values("LPT2", "USB/X1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "LPT2" ? "LPT2" : "UsbX1";
                         });

TEST_F(MendedFaults, OperationsReadTheChipBeforeTheyUseItsGeometry)
{
    ProgramImage(image_);

    // Verify as the first call of a fresh wiring: the chip's 32 blocks, not
    // the default 256.
    Rewire(image_);
    EXPECT_EQ(S_OK, device()->Verify()) << DeviceText();
    EXPECT_EQ(Text("Verified %ld UN-PROTECTED blocks of %ld blocks; Device checksum 0x%04lX "
                   "matches HEX file",
                   k2KBlocks, k2KBlocks, static_cast<long>(Sum16(image_))),
              DeviceText());

    // An image larger than the chip is refused before anything is written.
    Rewire(Image(2 * k2KBlocks * 64));
    const long writes = counters_.blockWrites;
    EXPECT_TRUE(FAILED(device()->Program()));
    EXPECT_NE(std::string::npos, DeviceText().find("more than the device's 2048 bytes"))
        << DeviceText();
    EXPECT_EQ(writes, counters_.blockWrites);
    EXPECT_EQ(image_, State().Flash());
}

TEST_F(MendedFaults, ReadProgramReadsExactlyTheBlocksAskedForOrFails)
{
    ProgramImage(image_);

    Variant cells;
    Variant protection;
    ASSERT_EQ(S_OK, device()->ReadProgram(10, 5, cells.Get(), protection.Get())) << DeviceText();
    const auto read = Elements<std::uint16_t>(*cells.Get());
    ASSERT_EQ(static_cast<size_t>(15 * 64), read.size());
    for (size_t i = 0; i < read.size(); ++i) {
        if (i < 10 * 64) {
            ASSERT_NE(0, read[i] >> 8) << "cell " << i << " was not read";
        } else {
            ASSERT_EQ(image_[i], read[i]) << "cell " << i;
        }
    }
    EXPECT_EQ(kNoProtection, Elements<unsigned char>(*protection.Get()));

    Variant untouched;
    EXPECT_EQ(E_INVALIDARG, device()->ReadProgram(30, 5, untouched.Get(), protection.Get()));
    EXPECT_EQ(VT_EMPTY, untouched->vt);

    // The chip refuses the supervisory read of the protection bytes: that is
    // a failure, not a page of protection code 0.
    SetKnob(portkit::kKnobChipErrorFunction, 0x10); // the filter first
    SetKnob(portkit::kKnobChipErrorByte, 5);
    EXPECT_EQ(static_cast<HRESULT>(0x8003000A),
              device()->ReadProgram(0, k2KBlocks, untouched.Get(), protection.Get()));
    EXPECT_EQ("Read protection of bank 0 failed: error byte 0x05 (0x8003000A)", DeviceText());
    EXPECT_EQ(VT_EMPTY, untouched->vt);
}

TEST_F(MendedFaults, ReadProgramLetsTheOldArraysOfAScriptsVariablesGo)
{
    ASSERT_EQ(S_OK, ConnectAndAcquire());
    // Each variable holds an array with a counted object in it, as a
    // script's variables hold the arrays of the call before.
    RecordingSink held;
    Variant cells;
    Variant protection;
    for (Variant* variable : {&cells, &protection}) {
        (*variable)->vt = VT_ARRAY | VT_UNKNOWN;
        (*variable)->parray = ::SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
        LONG first = 0;
        ASSERT_EQ(S_OK, ::SafeArrayPutElement((*variable)->parray, &first, &held));
    }
    ASSERT_EQ(2, held.ExtraReferences());
    EXPECT_EQ(S_OK,
              CallByName(device(), L"ReadProgram",
                         {Long(0), Long(k2KBlocks), ByRef(cells.Get()), ByRef(protection.Get())}))
        << DeviceText();
    EXPECT_EQ(VT_ARRAY | VT_I2, cells->vt);
    EXPECT_EQ(VT_ARRAY | VT_UI1, protection->vt);
    EXPECT_EQ(static_cast<size_t>(k2KBlocks * 64), Elements<std::uint16_t>(*cells.Get()).size());
    EXPECT_EQ(0, held.ExtraReferences()) << "the variables' old arrays were not freed";
}

// --- Block reads that fail never verify -------------------------------------------

struct ReadErrorChip {
    const char* preset;
    long blocks;
};

class ReadErrors : public ChipOnPod, public ::testing::WithParamInterface<ReadErrorChip> {
protected:
    ReadErrors() : ChipOnPod(GetParam().preset) {}
};

TEST_P(ReadErrors, AFailingBlockReadFailsTheVerifyAndNamesTheBlock)
{
    // The chip holds the image with two bytes swapped: the same 16-bit sum,
    // so only the block reads can tell.
    const long blocks = GetParam().blocks;
    const Bytes image = Image(static_cast<size_t>(blocks * 64));
    Bytes swapped = image;
    std::swap(swapped[130], swapped[131]);
    const Bytes noProtection(static_cast<size_t>(blocks / 4), 0xFF);
    ASSERT_EQ(S_OK, ConnectAndAcquire());
    ASSERT_EQ(S_OK, Load(swapped, noProtection));
    ASSERT_EQ(S_OK, device()->Calibrate());
    HRESULT hr = E_FAIL;
    SiliconId(hr); // sets the chip's timings, as the application does before it erases
    ASSERT_EQ(S_OK, hr);
    ASSERT_EQ(S_OK, device()->Erase());
    ASSERT_EQ(S_OK, device()->Program()) << DeviceText();
    ASSERT_EQ(S_OK, Load(image, noProtection));
    ASSERT_EQ(static_cast<HRESULT>(0x8003001A), device()->Verify());

    // The error byte of every read, or of one block's: 0xE5 (block) and even
    // 0xEA (read-protected), for the first, a middle and the last block. On
    // family 0 any failed read reads as status 1.
    ASSERT_EQ(S_OK, Load(swapped, noProtection));
    SetKnob(portkit::kKnobChipErrorFunction, 0x01); // the filter first
    for (const DWORD errorByte : {0xE5u, 0xEAu}) {
        for (const long block : {-1L, 0L, blocks / 2, blocks - 1}) {
            SCOPED_TRACE("error byte " + std::to_string(errorByte) + ", block " +
                         std::to_string(block));
            if (block < 0) {
                ClearKnob(portkit::kKnobChipErrorBlock);
            } else {
                SetKnob(portkit::kKnobChipErrorBlock, static_cast<DWORD>(block));
            }
            SetKnob(portkit::kKnobChipErrorByte, errorByte);
            EXPECT_EQ(static_cast<HRESULT>(0x8003001A), device()->Verify());
            const long first = block < 0 ? 0 : block;
            EXPECT_NE(std::string::npos,
                      DeviceText().find("first: block " + std::to_string(first) + ","))
                << DeviceText();
            SetKnob(portkit::kKnobChipErrorByte, 0);
        }
    }
    ClearKnob(portkit::kKnobChipErrorBlock);
    EXPECT_EQ(S_OK, device()->Verify()) << DeviceText();
}

INSTANTIATE_TEST_SUITE_P(Families, ReadErrors,
                         ::testing::Values(ReadErrorChip{"2K", 32}, ReadErrorChip{"F0-4K", 64}),
                         [](const ::testing::TestParamInfo<ReadErrorChip>& info) {
                             return std::string(info.param.preset[0] == 'F' ? "Family0" : "Newer");
                         });

// --- Several threads of one client ---------------------------------------------
// The objects aggregate the free-threaded marshaler, so a pointer passed to
// another thread reaches the object itself. Each call either runs whole or is
// refused at once as busy; nothing a test thread sees is checked there (the
// checks are not thread-safe): it records, and the test checks after join.

// What one call of a thread gave: its code, and its error object's text.
struct CallSeen {
    std::string call;
    HRESULT hr = S_OK;
    std::string description;
};

std::string ErrorDescription()
{
    ComPtr<IErrorInfo> error;
    Bstr description;
    if (::GetErrorInfo(0, error.Put()) == S_OK && error) {
        error->GetDescription(description.Put());
    }
    return description.ToString();
}

CallSeen Seen(const std::string& call, HRESULT hr)
{
    return {call, hr, FAILED(hr) ? ErrorDescription() : std::string()};
}

// A refusal: the busy code, and a text that says so and names the object.
void ExpectRefusedAsBusy(const CallSeen& seen, const std::string& object)
{
    EXPECT_EQ(static_cast<HRESULT>(0x80030030), seen.hr) << seen.call << ": " << seen.description;
    EXPECT_NE(std::string::npos, seen.description.find("the " + object + " is busy: "))
        << seen.call << ": " << seen.description;
}

// Runs `body` on a thread of its own apartment; joins it.
template <typename Body> void OnThread(DWORD apartment, Body&& body)
{
    std::thread thread([&] {
        const HRESULT initialized = ::CoInitializeEx(nullptr, apartment);
        body();
        if (SUCCEEDED(initialized)) {
            ::CoUninitialize();
        }
    });
    thread.join();
}

// A call that another thread's operation keeps refusing is called again, as
// a client that is told "busy" does: a minute at most.
template <typename Call> HRESULT UntilNotBusy(Call&& call)
{
    HRESULT hr = call();
    for (int tries = 0; hr == static_cast<HRESULT>(0x80030030) && tries < 60000; ++tries) {
        ::Sleep(1);
        hr = call();
    }
    return hr;
}

using SeveralThreads = SmallChip;

TEST_F(SeveralThreads, ARewiringThreadNeverBreaksTheOperationsOfAnother)
{
    ASSERT_EQ(S_OK, ConnectAndAcquire()) << LastError(objects_->port.Get());
    ASSERT_EQ(S_OK, Load(image_, kNoProtection)) << DeviceText();
    ASSERT_EQ(S_OK, device()->Calibrate()) << DeviceText();
    ASSERT_EQ(S_OK, device()->Erase()) << DeviceText();

    // One thread asks for the programmer and binds it again, over and over,
    // while this one programs and reads back; both use the one ProgramDevice.
    // Each of these operations reads the chip's id and timings first, so a
    // rewiring that falls between two of them changes nothing they see.
    IProgramDevice* device = this->device();
    IProgrammer* programmer = objects_->programmer.Get();
    std::atomic<bool> programmed{false};
    std::vector<CallSeen> rewirings;
    long handedOut = 0;
    std::thread rewirer([&] {
        const HRESULT initialized = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        while (!programmed) {
            IUnknown* given = nullptr;
            if (device->GetProgrammer(&given) == S_OK && given) {
                ++handedOut;
                given->Release();
            }
            rewirings.push_back(Seen("SetProgrammer", device->SetProgrammer(programmer)));
            ::Sleep(2);
        }
        if (SUCCEEDED(initialized)) {
            ::CoUninitialize();
        }
    });
    std::vector<CallSeen> steps;
    steps.push_back(Seen("Program", UntilNotBusy([&] { return device->Program(); })));
    for (int round = 0; round < 3; ++round) {
        steps.push_back(Seen("Verify", UntilNotBusy([&] { return device->Verify(); })));
        long checksum = -1;
        steps.push_back(
            Seen("Checksum", UntilNotBusy([&] { return device->Checksum(k2KBlocks, &checksum); })));
        steps.push_back(Seen("Checksum " + std::to_string(checksum),
                             checksum == static_cast<long>(Sum16(image_)) ? S_OK : E_FAIL));
    }
    programmed = true;
    rewirer.join();

    for (const CallSeen& step : steps) {
        EXPECT_EQ(S_OK, step.hr) << step.call << ": " << step.description;
    }
    EXPECT_EQ(image_, State().Flash());
    EXPECT_EQ(static_cast<long>(rewirings.size()), handedOut);
    for (const CallSeen& rewiring : rewirings) {
        if (rewiring.hr != S_OK) {
            ExpectRefusedAsBusy(rewiring, "ProgramDevice");
        }
    }
    // The wiring made on the other thread's apartment is replaced here.
    ASSERT_EQ(S_OK, device->SetProgrammer(programmer));
    EXPECT_EQ(S_OK, device->Verify()) << DeviceText();
}

TEST_F(SeveralThreads, FourThreadsSharingOneDeviceEachRunWholeOrAreRefused)
{
    ProgramImage(image_);
    IProgramDevice* device = this->device();
    const long sum = static_cast<long>(Sum16(image_));

    constexpr int kThreads = 4;
    std::vector<std::vector<CallSeen>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const HRESULT initialized = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int round = 0; round < 3; ++round) {
                seen[t].push_back(Seen("Calibrate", device->Calibrate()));
                Bstr id;
                const HRESULT read = device->ReadSiliconId(id.Put());
                seen[t].push_back(Seen(read == S_OK && id.ToString() != "54 10 01 12"
                                           ? "ReadSiliconId gave " + id.ToString()
                                           : "ReadSiliconId",
                                       read));
                long checksum = -1;
                const HRESULT summed = device->Checksum(k2KBlocks, &checksum);
                seen[t].push_back(Seen(summed == S_OK && checksum != sum
                                           ? "Checksum gave " + std::to_string(checksum)
                                           : "Checksum",
                                       summed));
                seen[t].push_back(Seen("Verify", device->Verify()));
            }
            if (SUCCEEDED(initialized)) {
                ::CoUninitialize();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    long passed = 0;
    for (const std::vector<CallSeen>& calls : seen) {
        for (const CallSeen& call : calls) {
            if (call.hr == S_OK) {
                // A call that ran did so whole: its answer is the chip's.
                EXPECT_TRUE(call.call.find(" gave ") == std::string::npos) << call.call;
                ++passed;
            } else {
                ExpectRefusedAsBusy(call, "ProgramDevice");
            }
        }
    }
    // Every refusal met a call that ran, and that one passed.
    EXPECT_GT(passed, 0);
    EXPECT_EQ(S_OK, device->Verify()) << DeviceText();
    EXPECT_EQ(image_, State().Flash());
}

TEST_F(SeveralThreads, RewiringTheSameProgrammerKeepsTheLoadedImage)
{
    ASSERT_EQ(S_OK, ConnectAndAcquire()) << LastError(objects_->port.Get());
    ASSERT_EQ(S_OK, Load(image_, kNoProtection)) << DeviceText();
    ASSERT_EQ(S_OK, device()->SetProgrammer(objects_->programmer.Get()));
    ASSERT_EQ(S_OK, device()->SetProgrammer(objects_->programmer.Get()));
    ASSERT_EQ(S_OK, device()->Calibrate()) << DeviceText();
    ASSERT_EQ(S_OK, device()->Erase()) << DeviceText();
    EXPECT_EQ(S_OK, device()->Program()) << DeviceText();
    EXPECT_EQ(S_OK, device()->Verify()) << DeviceText();
    EXPECT_EQ(image_, State().Flash());

    // A file named later is the image from then on, also across a rewiring.
    const Bytes other = Image(k2KBlocks * 64 / 2);
    ASSERT_EQ(S_OK, Load(other, kNoProtection)) << DeviceText();
    ASSERT_EQ(S_OK, device()->SetProgrammer(objects_->programmer.Get()));
    ASSERT_EQ(S_OK, device()->Calibrate()) << DeviceText();
    ASSERT_EQ(S_OK, device()->Erase()) << DeviceText();
    EXPECT_EQ(S_OK, device()->Program()) << DeviceText();
    Bytes expected(k2KBlocks * 64, 0xFF);
    std::copy(other.begin(), other.end(), expected.begin());
    EXPECT_EQ(expected, State().Flash());
}

// The Deviceops the ProgramDevice holds, and the pod link the port lends:
// each with a reference of the caller's.
ComPtr<IDeviceops> DeviceopsOf(ProgrammingObjects& o)
{
    ComPtr<IUnknown> held;
    ComPtr<IDeviceops> deviceops;
    if (o.device->GetDeviceops(held.Put()) == S_OK && held) {
        held->QueryInterface(IID_IDeviceops, deviceops.PutVoid());
    }
    return deviceops;
}

ComPtr<IIceHighWay> LinkOf(ProgrammingObjects& o)
{
    ComPtr<IUnknown> held;
    ComPtr<IIceHighWay> link;
    if (o.port->GetTransport(held.Put()) == S_OK && held) {
        held->QueryInterface(IID_IIceHighWay, link.PutVoid());
    }
    return link;
}

// Calls `use` with a block of 64 `value` bytes in a byte-array VARIANT.
template <typename Use> HRESULT WithBlock(unsigned char value, Use&& use)
{
    Variant block;
    EXPECT_EQ(S_OK, winsupport::StoreByteArray(block.Get(), Bytes(64, value)));
    return use(block.Get());
}

// What another thread may call while a Program runs: the calls that would
// change what it uses or work the same chip are refused at once as busy,
// whichever of the objects they reach (also the Deviceops the ProgramDevice
// hands out, and the pod link the port hands out); the status calls and the
// port list answer.
struct CallDuringProgram {
    const char* name;
    HRESULT (*call)(ProgrammingObjects& objects);
    const char* refusedBy; // the object whose text says busy; null: it answers S_OK
};

const CallDuringProgram kCallsDuringProgram[] = {
    {"ClosePort", [](ProgrammingObjects& o) { return o.port->ClosePort(); },
     "pod link of this ProgrammerPort"},
    {"OpenPort",
     [](ProgrammingObjects& o) { return o.port->OpenPort(Bstr(std::string("LPT1")).Get()); },
     "pod link of this ProgrammerPort"},
    {"SetPort", [](ProgrammingObjects& o) { return o.programmer->SetPort(o.port.Get()); },
     "pod link of this Programmer"},
    {"AcquireChip", [](ProgrammingObjects& o) { return o.programmer->AcquireChip(); },
     "pod link of this Programmer"},
    {"PowerOff", [](ProgrammingObjects& o) { return o.programmer->PowerOff(); },
     "pod link of this Programmer"},
    {"SetChipType",
     [](ProgrammingObjects& o) {
         return o.programmer->SetChipType(Bstr(std::string("PALLET")).Get());
     },
     "pod link of this Programmer"},
    {"SetProgrammer",
     [](ProgrammingObjects& o) { return o.device->SetProgrammer(o.programmer.Get()); },
     "ProgramDevice"},
    {"Deviceops EraseAll",
     [](ProgrammingObjects& o) {
         LONG result = -1;
         return DeviceopsOf(o)->EraseAll(&result);
     },
     "pod link of this Deviceops"},
    {"Deviceops WriteBlock",
     [](ProgrammingObjects& o) {
         LONG result = -1;
         return WithBlock(0x00, [&](VARIANT* block) {
             return DeviceopsOf(o)->WriteBlock(block, 20, &result);
         });
     },
     "pod link of this Deviceops"},
    {"Deviceops SetDevice", [](ProgrammingObjects& o) { return DeviceopsOf(o)->SetDevice(0x10, 0x03); },
     "pod link of this Deviceops"},
    {"Deviceops SetCom",
     [](ProgrammingObjects& o) {
         return DeviceopsOf(o)->SetCom(o.device.Get(), o.port.Get(), LinkOf(o).Get());
     },
     "pod link of this Deviceops"},
    {"Deviceops WriteRam",
     [](ProgrammingObjects& o) {
         return WithBlock(0x5A, [&](VARIANT* block) {
             return DeviceopsOf(o)->WriteRam(0xF8, 8, block);
         });
     },
     "pod link of this Deviceops"},
    {"pod link CloseIceInterface", [](ProgrammingObjects& o) { return LinkOf(o)->CloseIceInterface(); },
     "pod link"},
    {"pod link Write", [](ProgrammingObjects& o) { return LinkOf(o)->Write(0x00, 0x130, 0x00); },
     "pod link"},
    {"pod link IsLinkOpen", [](ProgrammingObjects& o) { return LinkOf(o)->IsLinkOpen(); }, nullptr},
    {"Deviceops GetFlashBanks",
     [](ProgrammingObjects& o) {
         LONG banks = -1;
         return DeviceopsOf(o)->GetFlashBanks(&banks);
     },
     "pod link of this Deviceops"},
    {"IsPortOpen",
     [](ProgrammingObjects& o) {
         LONG open = 0;
         const HRESULT hr = o.port->IsPortOpen(&open);
         return open == 1 ? hr : E_UNEXPECTED;
     },
     nullptr},
    {"SetHexFile",
     [](ProgrammingObjects& o) { return o.device->SetHexFile(Bstr(std::string("x.hex")).Get()); },
     "ProgramDevice"},
    {"Erase", [](ProgrammingObjects& o) { return o.device->Erase(); }, "ProgramDevice"},
    {"GetPorts",
     [](ProgrammingObjects& o) {
         Variant ports;
         return o.port->GetPorts(ports.Get());
     },
     nullptr},
    {"GetPower",
     [](ProgrammingObjects& o) {
         LONG power = -1;
         return o.programmer->GetPower(&power);
     },
     nullptr},
    {"GetProgrammerCapabilities",
     [](ProgrammingObjects& o) {
         Variant capabilities;
         return o.programmer->GetProgrammerCapabilities(capabilities.Get());
     },
     nullptr},
    {"GetProgramButtonState",
     [](ProgrammingObjects& o) {
         LONG state = -1;
         return o.programmer->GetProgramButtonState(&state);
     },
     nullptr},
    {"GetAcquireMode",
     [](ProgrammingObjects& o) {
         Bstr mode;
         return o.programmer->GetAcquireMode(mode.Put());
     },
     nullptr},
    {"GetLastError",
     [](ProgrammingObjects& o) {
         Bstr text;
         return o.device->GetLastError(text.Put());
     },
     nullptr},
    {"GetProgrammer",
     [](ProgrammingObjects& o) {
         IUnknown* programmer = nullptr;
         const HRESULT hr = o.device->GetProgrammer(&programmer);
         if (programmer) {
             programmer->Release();
         }
         return hr;
     },
     nullptr},
};

TEST_F(SeveralThreads, WhileAProgramRunsOtherThreadsAreRefusedChangesButAnsweredStatus)
{
    ASSERT_EQ(S_OK, ConnectAndAcquire()) << LastError(objects_->port.Get());
    ASSERT_EQ(S_OK, Load(image_, kNoProtection)) << DeviceText();
    ASSERT_EQ(S_OK, device()->Calibrate()) << DeviceText();
    ASSERT_EQ(S_OK, device()->Erase()) << DeviceText();

    // Called from inside the Program, before its sixth block goes out.
    std::vector<CallSeen> seen;
    counters_.beforeBlockWrite = [&](long block) {
        if (block != 5) {
            return;
        }
        OnThread(COINIT_MULTITHREADED, [&] {
            for (const CallDuringProgram& entry : kCallsDuringProgram) {
                seen.push_back(Seen(entry.name, entry.call(*objects_)));
            }
        });
    };
    EXPECT_EQ(S_OK, device()->Program()) << DeviceText();
    counters_.beforeBlockWrite = nullptr;
    EXPECT_EQ(S_OK, device()->Verify()) << DeviceText();
    EXPECT_EQ(image_, State().Flash());

    ASSERT_EQ(std::size(kCallsDuringProgram), seen.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        if (kCallsDuringProgram[i].refusedBy) {
            ExpectRefusedAsBusy(seen[i], kCallsDuringProgram[i].refusedBy);
            EXPECT_NE(std::string::npos, seen[i].description.find("Program is running"))
                << seen[i].description;
        } else {
            EXPECT_EQ(S_OK, seen[i].hr) << seen[i].call << ": " << seen[i].description;
        }
    }
}

// A report sink that keeps the thread binding it until it is let go.
class HeldSink : public RecordingSink {
public:
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override
    {
        entered_ = true;
        ::WaitForSingleObject(release_.Get(), 10000);
        return RecordingSink::GetIDsOfNames(riid, names, count, lcid, ids);
    }
    bool Entered() const { return entered_; }
    void LetGo() { ::SetEvent(release_.Get()); }

private:
    std::atomic<bool> entered_{false};
    winsupport::UniqueKernelHandle release_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// A ProgramDevice call refused by the Programmer it calls, which another
// thread holds, says so: its text is the Programmer's, not one that blames
// the caller's own call.
TEST_F(SeveralThreads, ARefusalByACalledObjectKeepsThatObjectsText)
{
    ASSERT_EQ(S_OK, ConnectAndAcquire()) << LastError(objects_->port.Get());
    HeldSink held;
    IProgrammer* programmer = objects_->programmer.Get();
    std::thread binder([&] {
        const HRESULT initialized = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        programmer->SetReport(&held);
        if (SUCCEEDED(initialized)) {
            ::CoUninitialize();
        }
    });
    for (int waited = 0; waited < 5000 && !held.Entered(); ++waited) {
        ::Sleep(1);
    }
    const CallSeen powerOn = Seen("PowerOn", device()->PowerOn());
    held.LetGo();
    binder.join();
    ExpectRefusedAsBusy(powerOn, "Programmer");
    EXPECT_NE(std::string::npos, powerOn.description.find("SetReport is running"))
        << powerOn.description;
    ASSERT_EQ(S_OK, programmer->SetReport(&sink_));
}

// Once the Program has ended, the Deviceops and the pod link answer another
// thread again: a refusal lasts as long as the operation.
TEST_F(SeveralThreads, DeviceopsAndPodLinkAnswerOtherThreadsOnceTheOperationEnds)
{
    ProgramImage(image_);
    std::vector<CallSeen> seen;
    long sum = -1;
    OnThread(COINIT_MULTITHREADED, [&] {
        seen.push_back(Seen("Deviceops Checksum", DeviceopsOf(*objects_)->Checksum(k2KBlocks, &sum)));
        unsigned char status = 0;
        seen.push_back(Seen("pod link Read", LinkOf(*objects_)->Read(0x00, 0x100, &status)));
    });
    for (const CallSeen& call : seen) {
        EXPECT_EQ(S_OK, call.hr) << call.call << ": " << call.description;
    }
    EXPECT_EQ(static_cast<long>(Sum16(image_)), sum);
}

// A thread polling the status while an operation runs puts no traffic on the
// link, so it neither slows nor disturbs it: the port answers IsPortOpen from
// the link's own report (no link test), the programmer its power from what it
// knows.
TEST_F(SeveralThreads, PollingStatusDuringAnOperationPutsNoTrafficOnTheLink)
{
    ASSERT_EQ(S_OK, ConnectAndAcquire()) << LastError(objects_->port.Get());
    ASSERT_EQ(S_OK, Load(image_, kNoProtection)) << DeviceText();
    ASSERT_EQ(S_OK, device()->Calibrate()) << DeviceText();
    ASSERT_EQ(S_OK, device()->Erase()) << DeviceText();
    LONG power = -1;
    ASSERT_EQ(S_OK, objects_->programmer->GetPower(&power));

    IProgrammerPort* port = objects_->port.Get();
    IProgrammer* programmer = objects_->programmer.Get();
    std::atomic<bool> stop{false};
    std::atomic<long> polls{0};
    std::atomic<long> wrongAnswers{0};
    std::thread poller([&] {
        const HRESULT initialized = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        while (!stop) {
            LONG open = 0;
            LONG polled = -1;
            if (port->IsPortOpen(&open) != S_OK || open != 1 ||
                programmer->GetPower(&polled) != S_OK || polled != power) {
                ++wrongAnswers;
            }
            ++polls;
        }
        if (SUCCEEDED(initialized)) {
            ::CoUninitialize();
        }
    });
    // Inside the Program: link traffic while the poller answers 20 times.
    const auto traffic = [&] { return counters_.operations.load(); };
    long pollsDuring = 0;
    long trafficDuring = -1;
    counters_.beforeBlockWrite = [&](long block) {
        if (block != 5) {
            return;
        }
        const long trafficBefore = traffic();
        const long first = polls;
        for (int waited = 0; waited < 5000 && polls < first + 20; ++waited) {
            ::Sleep(1);
        }
        pollsDuring = polls - first;
        trafficDuring = traffic() - trafficBefore;
    };
    EXPECT_EQ(S_OK, device()->Program()) << DeviceText();
    counters_.beforeBlockWrite = nullptr;
    stop = true;
    poller.join();

    EXPECT_GE(pollsDuring, 20);
    EXPECT_EQ(0, trafficDuring);
    EXPECT_EQ(0, wrongAnswers);
    EXPECT_EQ(image_, State().Flash());
}

// Seeded rounds of several threads calling the objects on one link at random,
// as independent clients do: the ProgramDevice's operations, the Programmer's
// settings, the Deviceops it hands out (another chip's geometry and timings,
// bytes into the target RAM the chip's calls answer in), the port's status and
// the link itself. Each call runs whole or is refused as busy, so every chip
// operation that runs passes with the chip's own result, and no failure text
// blames chip or file for another caller's work.
struct RandomCall {
    const char* name;
    // E_UNEXPECTED: ran, but with an answer that is not the chip's.
    HRESULT (*call)(ProgrammingObjects& objects, const std::string& hexPath);
    bool mustPass; // a chip operation: passes unless refused as busy
};

const RandomCall kRandomCalls[] = {
    {"Verify", [](ProgrammingObjects& o, const std::string&) { return o.device->Verify(); }, true},
    {"Checksum",
     [](ProgrammingObjects& o, const std::string&) {
         long sum = -1;
         const HRESULT hr = o.device->Checksum(k2KBlocks, &sum);
         return hr == S_OK && sum != static_cast<long>(Sum16(Image(k2KBlocks * 64))) ? E_UNEXPECTED
                                                                                    : hr;
     },
     true},
    {"ReadSiliconId",
     [](ProgrammingObjects& o, const std::string&) {
         Bstr id;
         const HRESULT hr = o.device->ReadSiliconId(id.Put());
         return hr == S_OK && id.ToString() != "54 10 01 12" ? E_UNEXPECTED : hr;
     },
     true},
    {"ReadProgram",
     [](ProgrammingObjects& o, const std::string&) {
         Variant cells;
         Variant protection;
         return o.device->ReadProgram(0, k2KBlocks, cells.Get(), protection.Get());
     },
     true},
    {"Calibrate", [](ProgrammingObjects& o, const std::string&) { return o.device->Calibrate(); },
     true},
    {"SetHexFile",
     [](ProgrammingObjects& o, const std::string& hexPath) {
         return o.device->SetHexFile(Bstr(hexPath).Get());
     },
     true},
    {"SetChipType",
     [](ProgrammingObjects& o, const std::string&) {
         return o.programmer->SetChipType(Bstr(std::string("FENWICK")).Get());
     },
     false},
    {"GetPower",
     [](ProgrammingObjects& o, const std::string&) {
         LONG power = -1;
         return o.programmer->GetPower(&power);
     },
     false},
    {"Deviceops SetDevice", // the 16K chip: 256 blocks
     [](ProgrammingObjects& o, const std::string&) { return DeviceopsOf(o)->SetDevice(0x10, 0x01); },
     false},
    {"Deviceops SetParameters",
     [](ProgrammingObjects& o, const std::string&) {
         return DeviceopsOf(o)->SetParameters(1, 2, 3);
     },
     false},
    {"Deviceops WriteRam",
     [](ProgrammingObjects& o, const std::string&) {
         return WithBlock(0x5A, [&](VARIANT* block) {
             return DeviceopsOf(o)->WriteRam(0xF8, 8, block);
         });
     },
     false},
    {"Deviceops TableRead",
     [](ProgrammingObjects& o, const std::string&) {
         LONG xa = 0;
         LONG result = 0;
         Variant table;
         return DeviceopsOf(o)->TableRead(&xa, table.Get(), 0, &result);
     },
     false},
    {"IsPortOpen",
     [](ProgrammingObjects& o, const std::string&) {
         LONG open = 0;
         return o.port->IsPortOpen(&open);
     },
     false},
    {"pod link Read",
     [](ProgrammingObjects& o, const std::string&) {
         unsigned char value = 0;
         return LinkOf(o)->Read(0x00, 0x100, &value);
     },
     false},
    {"pod link WriteRange", // where a chip's call leaves its error byte
     [](ProgrammingObjects& o, const std::string&) {
         return WithBlock(0x5A, [&](VARIANT* block) {
             return LinkOf(o)->WriteRange(0x20, 0xF8, block);
         });
     },
     false},
};

TEST_F(SeveralThreads, SeededRandomCallsOfAllObjectsOnOneLinkNeverReachIntoAnOperation)
{
    ProgramImage(image_);
    constexpr int kThreads = 4;
    constexpr int kCallsPerThread = 16;
    for (unsigned round = 1; round <= 2; ++round) {
        std::vector<std::vector<CallSeen>> seen(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const HRESULT initialized = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                std::mt19937 random(round * 100 + static_cast<unsigned>(t));
                std::uniform_int_distribution<size_t> pick(0, std::size(kRandomCalls) - 1);
                for (int i = 0; i < kCallsPerThread; ++i) {
                    const RandomCall& entry = kRandomCalls[pick(random)];
                    const HRESULT hr = entry.call(*objects_, hexPath_);
                    CallSeen call = Seen(entry.name, hr);
                    if (entry.mustPass && FAILED(hr) && hr != static_cast<HRESULT>(0x80030030)) {
                        call.description += " / last error: " + LastError(objects_->device.Get());
                    }
                    seen[static_cast<size_t>(t)].push_back(std::move(call));
                }
                if (SUCCEEDED(initialized)) {
                    ::CoUninitialize();
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        long ran = 0;
        for (int t = 0; t < kThreads; ++t) {
            for (const CallSeen& call : seen[static_cast<size_t>(t)]) {
                SCOPED_TRACE("round " + std::to_string(round) + ", thread " + std::to_string(t));
                const auto entry = std::find_if(std::begin(kRandomCalls), std::end(kRandomCalls),
                                                [&](const RandomCall& c) { return call.call == c.name; });
                if (call.hr == static_cast<HRESULT>(0x80030030)) {
                    EXPECT_NE(std::string::npos, call.description.find(" is busy: "))
                        << call.call << ": " << call.description;
                } else if (entry->mustPass) {
                    EXPECT_EQ(S_OK, call.hr) << call.call << ": " << call.description;
                    ++ran;
                }
            }
        }
        EXPECT_GT(ran, 0);
    }
    // Whatever ran between the operations, each of them saw the chip whole.
    EXPECT_EQ(S_OK, device()->Verify()) << DeviceText();
    EXPECT_EQ(image_, State().Flash());
}

// A parallel port that one object holds open is refused to the others of the
// process, whichever thread asks: one link per pod, one hand on the chip.
class OnePortManyObjects : public SmallChip {
protected:
    OnePortManyObjects()
        : SmallChip([](portkit::SimulationSettings& s) { s.parallelPortPods = "LPT2"; })
    {
    }
};

TEST_F(OnePortManyObjects, OnlyOneObjectOpensTheParallelPortAndItProgramsTheChip)
{
    constexpr int kOthers = 3;
    std::vector<std::unique_ptr<ProgrammingObjects>> others;
    for (int i = 0; i < kOthers; ++i) {
        others.push_back(std::make_unique<ProgrammingObjects>());
    }
    ASSERT_EQ(S_OK, objects_->Connect(folder_, "LPT2")) << LastError(objects_->port.Get());
    std::vector<HRESULT> opened(kOthers, S_OK);
    std::vector<std::string> texts(kOthers);
    for (int i = 0; i < kOthers; ++i) {
        OnThread(COINIT_MULTITHREADED, [&] {
            IProgrammerPort* port = others[static_cast<size_t>(i)]->port.Get();
            port->SetDirectory(Bstr(folder_).Get());
            opened[static_cast<size_t>(i)] = port->OpenPort(Bstr(std::string("LPT2")).Get());
            texts[static_cast<size_t>(i)] = LastError(port);
        });
    }
    for (int i = 0; i < kOthers; ++i) {
        EXPECT_EQ(E_FAIL, opened[static_cast<size_t>(i)]);
        EXPECT_EQ("can't open port LPT2: the pod is in use by another link, of this program or "
                  "another (0xC0045A16)",
                  texts[static_cast<size_t>(i)]);
    }

    // The one that holds it programs the chip alone.
    objects_->programmer->SetAcquireMode(Bstr(std::string("Reset")).Get());
    ASSERT_EQ(S_OK, objects_->programmer->AcquireChip());
    ASSERT_EQ(S_OK, Load(image_, kNoProtection)) << DeviceText();
    ASSERT_EQ(S_OK, device()->Calibrate()) << DeviceText();
    ASSERT_EQ(S_OK, device()->Erase()) << DeviceText();
    ASSERT_EQ(S_OK, device()->Program()) << DeviceText();
    EXPECT_EQ(S_OK, device()->Verify()) << DeviceText();
    EXPECT_EQ(image_, State().Flash());

    // Closed, the port is free for the next object.
    EXPECT_EQ(S_OK, objects_->port->ClosePort());
    EXPECT_EQ(S_OK, others[0]->port->OpenPort(Bstr(std::string("LPT2")).Get()))
        << LastError(others[0]->port.Get());
    others.clear();
}

// --- One table of the failures a user can meet ------------------------------------

class FailureTable;
struct Failure {
    const char* name;
    // Knobs from the start, before the pod is opened.
    void (*knobs)(portkit::SimulationSettings&);
    void (FailureTable::*run)();
};

class FailureTable : public SmallChip, public ::testing::WithParamInterface<Failure> {
public:
    FailureTable() : SmallChip(GetParam().knobs) {}

    void SilentPodAtBlock7Write()
    {
        counters_.beforeBlockWrite = [this](long block) {
            if (block == 7) {
                SetKnob(portkit::kKnobSilentAfterBytes, 0);
            }
        };
        ASSERT_EQ(S_OK, ConnectAndAcquire());
        ASSERT_EQ(S_OK, Load(image_, kNoProtection));
        ASSERT_EQ(S_OK, device()->Calibrate());
        ASSERT_EQ(S_OK, device()->Erase());
        EXPECT_EQ(static_cast<HRESULT>(0x80030016), device()->Program());
        // After "Programming failed: " the application shows this reason.
        EXPECT_EQ(0u, DeviceText().find("Write block 7: parallel-port pod: ")) << DeviceText();
        EXPECT_TRUE(EndsWithPodLinkCode(DeviceText())) << DeviceText();
        Bytes expected(image_.size(), 0xFF);
        std::copy(image_.begin(), image_.begin() + 7 * 64, expected.begin());
        EXPECT_EQ(expected, State().Flash());
    }

    static bool EndsWithPodLinkCode(const std::string& text)
    {
        const std::string code = " (0xC0045A0";
        return text.size() > code.size() + 2 &&
               text.compare(text.size() - code.size() - 2, code.size(), code) == 0;
    }

    void SilentPodAtSiliconId()
    {
        ASSERT_EQ(S_OK, ConnectAndAcquire());
        SetKnob(portkit::kKnobSilentAfterBytes, 0);
        HRESULT hr = S_OK;
        EXPECT_EQ("00 00 00 00", SiliconId(hr));
        EXPECT_EQ(static_cast<HRESULT>(0x80030018), hr);
    }

    void TableReadNeverFinishes()
    {
        ASSERT_EQ(S_OK, ConnectAndAcquire());
        SetKnob(portkit::kKnobChipNeverFinishTables, 1); // table 0
        HRESULT hr = S_OK;
        EXPECT_EQ("FF FF FF FF", SiliconId(hr));
        EXPECT_EQ(E_FAIL, hr);
    }

    void ErrorByteAtBlock5()
    {
        ASSERT_EQ(S_OK, ConnectAndAcquire());
        ASSERT_EQ(S_OK, Load(image_, kNoProtection));
        ASSERT_EQ(S_OK, device()->Calibrate());
        ASSERT_EQ(S_OK, device()->Erase());
        EXPECT_EQ(static_cast<HRESULT>(0x80030012), device()->Program());
        EXPECT_EQ("Write block 5: error byte 0x05 (0x80030012)", DeviceText());
        Bytes expected(image_.size(), 0xFF);
        std::copy(image_.begin(), image_.begin() + 5 * 64, expected.begin());
        EXPECT_EQ(expected, State().Flash());
    }

    // A failing step names itself, and what it knows of where and why: a
    // failure must not leave an earlier step's success text as the reason.
    void FailingOperationsNameThemselves()
    {
        ProgramImage(image_);
        ASSERT_EQ(S_OK, device()->Verify());
        SetKnob(portkit::kKnobChipErrorByte, 5);
        const struct {
            HRESULT (STDMETHODCALLTYPE IProgramDevice::*call)();
            const char* text;
        } operations[] = {
            {&IProgramDevice::Calibrate, "Calibrate failed: error byte 0x05 (0x8003000E)"},
            {&IProgramDevice::Erase, "Erase failed: error byte 0x05 (0x8003000B)"},
            {&IProgramDevice::Protect, "Protect failed: bank 0: error byte 0x05 (0x8003000C)"},
        };
        for (const auto& operation : operations) {
            EXPECT_TRUE(FAILED((device()->*operation.call)())) << operation.text;
            EXPECT_EQ(operation.text, DeviceText());
        }
    }

    // The steps of a Program after the write, each failing as a chip or pod
    // can make it fail: the reason names the step, the block or bank where
    // it is known, and the code.
    void VerifyProtectAndChecksumSayWhatFailed()
    {
        ProgramImage(image_);
        const struct {
            const char* knob;
            DWORD value;
            HRESULT (STDMETHODCALLTYPE IProgramDevice::*call)();
            HRESULT answer;
            const char* text;
        } steps[] = {
            {portkit::kKnobChipNeverFinishFunctions, 1u << 1, &IProgramDevice::Verify, E_FAIL,
             "Verify failed: Read block 0 failed: the chip did not answer (0x80004005)"},
            {portkit::kKnobChipNeverFinishFunctions, 1u << 4, &IProgramDevice::Protect,
             static_cast<HRESULT>(0x8003000C),
             "Protect failed: bank 0: the chip did not answer (0x8003000C)"},
            {portkit::kKnobChipErrorFunction, 0x04, &IProgramDevice::Protect,
             static_cast<HRESULT>(0x8003000C),
             "Protect failed: bank 0: error byte 0x05 (0x8003000C)"},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.text);
            SetKnob(step.knob, step.value);
            if (step.knob == std::string(portkit::kKnobChipErrorFunction)) {
                SetKnob(portkit::kKnobChipErrorByte, 5);
            }
            EXPECT_EQ(step.answer, (device()->*step.call)());
            EXPECT_EQ(step.text, DeviceText());
            SetKnob(portkit::kKnobChipErrorByte, 0);
            SetKnob(step.knob, 0);
        }

        // The checksum call never finishes: no sum, and the Checksum says so.
        SetKnob(portkit::kKnobChipNeverFinishFunctions, 1u << 7);
        long checksum = -1;
        EXPECT_EQ(E_FAIL, device()->Checksum(k2KBlocks, &checksum));
        EXPECT_EQ("Checksum failed: Device checksum could not be read: the chip did not answer "
                  "(0x80004005)",
                  DeviceText());
        SetKnob(portkit::kKnobChipNeverFinishFunctions, 0);

        // One block's read fails with an error byte.
        SetKnob(portkit::kKnobChipErrorFunction, 0x01);
        SetKnob(portkit::kKnobChipErrorBlock, 5);
        SetKnob(portkit::kKnobChipErrorByte, 0xE5);
        EXPECT_EQ(static_cast<HRESULT>(0x8003001A), device()->Verify());
        EXPECT_EQ("Verify failed: 1 block(s) could not be read; first: block 5, read status 0xE5 "
                  "(0x8003001A)",
                  DeviceText());
        SetKnob(portkit::kKnobChipErrorByte, 0);

        // The pod falls silent in the middle of the Verify.
        SetKnob(portkit::kKnobSilentAfterBytes, 3000);
        EXPECT_EQ(static_cast<HRESULT>(0x8003001A), device()->Verify());
        EXPECT_EQ(0u, DeviceText().find("Verify failed: Read block ")) << DeviceText();
        EXPECT_NE(std::string::npos, DeviceText().find("failed: parallel-port pod: "))
            << DeviceText();
        EXPECT_TRUE(EndsWithPodLinkCode(DeviceText())) << DeviceText();
    }

    // Table reads and checksum calls the chip refuses fail with its error
    // byte; a refused table read changes no timing, and a sum that reads like
    // a refusal (Key2 and an error byte) is still a sum.
    void RefusedTableReadsAndChecksums()
    {
        const long lookalike = simtest::kTestSupervisoryKeys.key2 << 8 | 0xE5;
        // Block 0 left 0: a sum over it alone differs.
        Bytes image(2048, 0x00);
        std::fill(image.begin() + 64, image.begin() + 64 + 196, 0xFF);
        image[64 + 196] = static_cast<unsigned char>(lookalike - 196 * 0xFF);
        ASSERT_EQ(lookalike, static_cast<long>(Sum16(image)));
        ProgramImage(image);
        long checksum = -1;
        EXPECT_EQ(S_OK, device()->Checksum(k2KBlocks, &checksum)) << DeviceText();
        EXPECT_EQ(lookalike, checksum);

        // The erased chip refuses the checksum call with the error byte that
        // would make up the image's sum.
        ASSERT_EQ(S_OK, device()->Erase());
        SetKnob(portkit::kKnobChipErrorFunction, 0x07);
        SetKnob(portkit::kKnobChipErrorByte, 0xE5);
        EXPECT_EQ(static_cast<HRESULT>(0x80030011), device()->Checksum(k2KBlocks, &checksum));
        EXPECT_EQ("Checksum failed: Device checksum could not be read: error byte 0xE5 "
                  "(0x80030011)",
                  DeviceText());

        // Every call refused: the silicon id read before the checksum says so.
        ClearKnob(portkit::kKnobChipErrorFunction);
        EXPECT_EQ(static_cast<HRESULT>(0x8003000F), device()->Checksum(k2KBlocks, &checksum));
        EXPECT_EQ("Checksum failed: Chips timing parameters could not be read: error byte 0xE5 "
                  "(0x8003000F)",
                  DeviceText());
        EXPECT_EQ(static_cast<HRESULT>(0x8003000F), device()->Verify());
        EXPECT_EQ("Verify failed: Chips timing parameters could not be read: error byte 0xE5 "
                  "(0x8003000F)",
                  DeviceText());
        SetKnob(portkit::kKnobChipErrorByte, 0);
        EXPECT_EQ(S_OK, device()->Erase()) << "the timings stay: " << DeviceText();

        // A refused calibration table keeps the timings too.
        SetKnob(portkit::kKnobChipErrorFunction, 0x06);
        SetKnob(portkit::kKnobChipErrorByte, 0xE5);
        EXPECT_EQ(static_cast<HRESULT>(0x8003000F), device()->Calibrate());
        EXPECT_EQ("Calibrate failed: the calibration table could not be read: error byte 0xE5 "
                  "(0x8003000F)",
                  DeviceText());
        ClearKnob(portkit::kKnobChipErrorByte);
        ClearKnob(portkit::kKnobChipErrorFunction);
        EXPECT_EQ(S_OK, device()->Erase()) << DeviceText();
        EXPECT_EQ(Bytes(2048, 0xFF), State().Flash());
    }

    // Erase and Protect send the chip's timings: until a calibration or a
    // silicon id read gave them, they send nothing and say so, or name the
    // read that failed; a failed silicon id read says why.
    void TimingsNotRead()
    {
        ASSERT_EQ(S_OK, ConnectAndAcquire());
        ASSERT_EQ(S_OK, Load(image_, kNoProtection));
        const long before = counters_.operations;
        EXPECT_EQ(static_cast<HRESULT>(0x8000000E), device()->Erase());
        EXPECT_EQ("Erase failed: the chip's timings are not read: call Calibrate (or "
                  "ReadSiliconId) first (0x8000000E)",
                  DeviceText());
        EXPECT_EQ(static_cast<HRESULT>(0x8000000E), device()->Protect());
        EXPECT_EQ("Protect failed: the chip's timings are not read: call Calibrate (or "
                  "ReadSiliconId) first (0x8000000E)",
                  DeviceText());
        EXPECT_EQ(before, counters_.operations) << "nothing reached the pod";

        const struct {
            const char* knob;
            DWORD value;
            HRESULT code;
            const char* calibrate; // Erase's text after the Calibrate
            const char* siliconId; // the ReadSiliconId's, then Erase's after it
        } kTableFaults[] = {
            {portkit::kKnobChipErrorFunction, 0x06, static_cast<HRESULT>(0x8003000F),
             "the calibration table could not be read: error byte 0xE5",
             "Chips timing parameters could not be read: error byte 0xE5"},
            {portkit::kKnobChipNeverFinishTables, 0x89, E_FAIL,
             "the calibration table could not be read: the chip did not answer",
             "Chips timing parameters could not be read: the chip did not answer"},
        };
        for (const auto& fault : kTableFaults) {
            SCOPED_TRACE(fault.knob);
            SetKnob(fault.knob, fault.value);
            if (fault.knob == std::string(portkit::kKnobChipErrorFunction)) {
                SetKnob(portkit::kKnobChipErrorByte, 0xE5);
            }
            EXPECT_EQ(fault.code, device()->Calibrate());
            EXPECT_EQ(fault.code, device()->Erase());
            EXPECT_EQ(std::string("Erase failed: the chip's timings are not read: ") +
                          fault.calibrate + Text(" (0x%08lX)", fault.code),
                      DeviceText());
            HRESULT hr = S_OK;
            EXPECT_EQ("FF FF FF FF", SiliconId(hr));
            EXPECT_EQ(fault.code, hr);
            EXPECT_EQ(std::string("ReadSiliconId failed: ") + fault.siliconId +
                          Text(" (0x%08lX)", fault.code),
                      DeviceText());
            EXPECT_EQ(fault.code, device()->Protect());
            EXPECT_EQ(std::string("Protect failed: the chip's timings are not read: ") +
                          fault.siliconId + Text(" (0x%08lX)", fault.code),
                      DeviceText());
            ClearKnob(portkit::kKnobChipErrorByte);
            ClearKnob(fault.knob);
        }
        ASSERT_EQ(S_OK, device()->Calibrate());
        EXPECT_EQ(S_OK, device()->Erase()) << DeviceText();
        EXPECT_EQ(S_OK, device()->Program()) << DeviceText();
        EXPECT_EQ(image_, State().Flash());
    }

    // Under a Key2 that one block's sum can reach, Checksum takes a sum that
    // reads as Key2 and an error byte, with zero padding after it, for a sum;
    // it fails when the chip refused, and when a block protected against
    // reading leaves such an answer unconfirmed.
    void ASumThatReadsLikeARefusal()
    {
        simtest::SupervisoryKeyScope lowKey2(std::vector<std::uint8_t>{0x5A, 0x20, 0x3C});
        Bytes image(k2KBlocks * 64, 0x00);
        // Block 0: 0x2012 = 128 x 64 + 18.
        std::fill(image.begin(), image.begin() + 64, 128);
        std::fill(image.begin(), image.begin() + 18, 129);
        ASSERT_EQ(0x2012u, Sum16(image));
        ProgramImage(image);
        long checksum = -1;
        EXPECT_EQ(S_OK, device()->Checksum(k2KBlocks, &checksum)) << DeviceText();
        EXPECT_EQ(0x2012, checksum);

        SetKnob(portkit::kKnobChipErrorFunction, 0x07);
        SetKnob(portkit::kKnobChipErrorByte, 0x34);
        EXPECT_EQ(static_cast<HRESULT>(0x80030011), device()->Checksum(k2KBlocks, &checksum));
        EXPECT_EQ("Checksum failed: Device checksum could not be read: error byte 0x34 "
                  "(0x80030011)",
                  DeviceText());
        ClearKnob(portkit::kKnobChipErrorByte);
        ClearKnob(portkit::kKnobChipErrorFunction);

        Bytes protection = kNoProtection;
        protection[1] = 0xF0; // blocks 4 and 5: read- and write-protected
        ASSERT_EQ(S_OK, Load(image, protection));
        ASSERT_EQ(S_OK, device()->Protect()) << DeviceText();
        EXPECT_EQ(static_cast<HRESULT>(0x80030011), device()->Checksum(k2KBlocks, &checksum));
        EXPECT_EQ("Checksum failed: Device checksum could not be read: the chip's answer 0x2012 "
                  "reads like a refusal, and a block that does not read leaves it unconfirmed "
                  "(0x80030011)",
                  DeviceText());
    }

    void WrongFlashByte()
    {
        ProgramImage(image_);
        SetKnob(portkit::kKnobChipBadReadAddress, 100);
        const long sum = static_cast<long>(Sum16(image_));
        const long read = (sum + ((image_[100] & 1) ? -1 : 1)) & 0xFFFF;
        EXPECT_EQ(static_cast<HRESULT>(0x8003001A), device()->Verify());
        EXPECT_EQ(Text("Verify failed: Found 0 PROTECTED blocks; 1 block(s) had errors in the "
                       "remaining 32 UN-PROTECTED blocks; Device checksum 0x%04lX, HEX file "
                       "checksum 0x%04lX; first difference in block 1 at 0x0064 (0x8003001A)",
                       read, sum),
                  DeviceText());
        long checksum = -1;
        EXPECT_EQ(static_cast<HRESULT>(0x80030017), device()->Checksum(k2KBlocks, &checksum));
        EXPECT_EQ(read, checksum);
        EXPECT_EQ(Text("Checksum failed: Mismatch with HEX file at 0x%04lX and Device at 0x%04lX "
                       "(0x80030017)",
                       sum, read),
                  DeviceText());
    }

    void NoImage()
    {
        ASSERT_EQ(S_OK, ConnectAndAcquire());
        ASSERT_EQ(S_OK, device()->Calibrate());
        ASSERT_EQ(S_OK, device()->Erase());
        const std::string text = "HEX file not Loaded, Device has checksum  0xF800 (0x80030017)";
        long checksum = -1;
        EXPECT_EQ(static_cast<HRESULT>(0x80030017), device()->Checksum(k2KBlocks, &checksum));
        EXPECT_EQ(0xF800, checksum); // 2048 x 0xFF
        EXPECT_EQ("Checksum failed: " + text, DeviceText());
        EXPECT_EQ(static_cast<HRESULT>(0x80030017), device()->Verify());
        EXPECT_EQ("Verify failed: " + text, DeviceText());
        EXPECT_EQ(E_FAIL, device()->Program());
        EXPECT_EQ("HEX file not loaded (0x80004005)", DeviceText());
    }

    void MissingHexFile()
    {
        ASSERT_EQ(S_OK, objects_->Connect(folder_));
        const std::string missing = temp_.Path() + "\\missing.hex";
        EXPECT_EQ(static_cast<HRESULT>(0x8003001D), device()->SetHexFile(Bstr(missing).Get()));
        EXPECT_EQ("Can't open HEX file " + missing, DeviceText());
    }

    void BadHexFile()
    {
        ProgramImage(Bytes(64, 0x11)); // acquires
        ASSERT_EQ(S_OK, Load(image_, kNoProtection));
        const std::string bad = temp_.Write("bad.hex", {':', '0', '0', 'X', '\n'});
        EXPECT_EQ(static_cast<HRESULT>(0xC0047A05), device()->SetHexFile(Bstr(bad).Get()));
        EXPECT_EQ("Read error on " + bad +
                      ": line 1: the line holds a character that is not a hexadecimal digit",
                  DeviceText());
        ASSERT_EQ(S_OK, device()->Erase());
        ASSERT_EQ(S_OK, device()->Program());
        EXPECT_EQ(image_, State().Flash());
    }

    // A failed calibration says why: the chip's error byte, a calibration
    // call that never finishes, or a calibration table that is never read.
    void CalibrateSaysWhy()
    {
        ASSERT_EQ(S_OK, ConnectAndAcquire());
        const struct {
            const char* knob;
            DWORD value;
            HRESULT answer;
            const char* text;
        } cases[] = {
            {portkit::kKnobChipNeverFinishFunctions, 1u << 8, static_cast<HRESULT>(0x8003000E),
             "Calibrate failed: the chip did not answer (0x8003000E)"},
            {portkit::kKnobChipNeverFinishTables, 1u << 3, E_FAIL,
             "Calibrate failed: the calibration table could not be read: the chip did not answer "
             "(0x80004005)"},
            {portkit::kKnobChipErrorByte, 0x21, static_cast<HRESULT>(0x8003000E),
             "Calibrate failed: error byte 0x21 (0x8003000E)"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            SetKnob(c.knob, c.value);
            EXPECT_EQ(c.answer, device()->Calibrate());
            EXPECT_EQ(c.text, DeviceText());
            SetKnob(c.knob, 0);
        }
        EXPECT_EQ(S_OK, device()->Calibrate()) << DeviceText();
    }

    // Keys the chip does not take: its error byte is the reason.
    void WrongKeys()
    {
        ASSERT_EQ(S_OK, ConnectAndAcquire());
        EXPECT_EQ(static_cast<HRESULT>(0x8003000E), device()->Calibrate());
        EXPECT_EQ("Calibrate failed: error byte 0xE1 (0x8003000E)", DeviceText());
    }

    // The pod falls silent before an acquire: E_FAIL as ever, and the
    // Programmer's last error says what the pod link reported.
    void SilentPodAtAcquire()
    {
        ASSERT_EQ(S_OK, objects_->Connect(folder_));
        SetKnob(portkit::kKnobSilentAfterBytes, 0);
        for (const auto call : {&IProgrammer::AcquireChip, &IProgrammer::PowerOn}) {
            IProgrammer* programmer = objects_->programmer.Get();
            ASSERT_EQ(S_OK, programmer->SetLastError(Bstr(std::string()).Get()));
            EXPECT_EQ(E_FAIL, (programmer->*call)());
            const std::string text = LastError(programmer);
            EXPECT_EQ(0u, text.find("Can't Acquire Device: parallel-port pod: ")) << text;
            EXPECT_TRUE(EndsWithPodLinkCode(text)) << text;
        }
        IProgrammer* programmer = objects_->programmer.Get();
        ASSERT_EQ(S_OK, programmer->SetLastError(Bstr(std::string()).Get()));
        EXPECT_EQ(E_FAIL, programmer->AcquireChipWithDelay(0));
        EXPECT_EQ(0u, LastError(programmer).find("Can't Acquire Device: "))
            << LastError(programmer);
    }

    // A HEX file name with a NUL inside is refused whole: the image loaded
    // stays, and a name given before the wiring is not taken for a later one.
    void HexFileNameWithANul()
    {
        ProgramImage(image_);
        const std::string other = WriteHexFile("other.hex", Bytes(64, 0x11), kNoProtection);
        const std::string withNul = other + std::string(1, '\0') + ".old";
        EXPECT_EQ(E_INVALIDARG, device()->SetHexFile(Bstr(withNul).Get()));
        EXPECT_EQ("Invalid path (it holds a NUL character): " + other, DeviceText());
        long checksum = -1;
        EXPECT_EQ(S_OK, device()->Checksum(k2KBlocks, &checksum)) << "the image loaded stays";
        EXPECT_EQ(S_OK, device()->Verify()) << DeviceText();

        ComPtr<IProgramDevice> fresh = Create<IProgramDevice>(CLSID_ProgramDevice);
        ASSERT_EQ(S_OK, fresh->SetHexFile(Bstr(hexPath_).Get()));
        EXPECT_EQ(E_INVALIDARG, fresh->SetHexFile(Bstr(withNul).Get()));
        ASSERT_EQ(S_OK, fresh->SetProgrammer(objects_->programmer.Get()));
        EXPECT_EQ(S_OK, fresh->Checksum(k2KBlocks, &checksum)) << LastError(fresh.Get());
    }

    void NoChip()
    {
        EXPECT_EQ(E_FAIL, ConnectAndAcquire());
        EXPECT_EQ("24F400", AcquireWindow());
        EXPECT_EQ("Can't Acquire Device", LastError(objects_->programmer.Get()));
    }

    void ChipReadyFromAttempt3()
    {
        EXPECT_EQ(S_OK, ConnectAndAcquire());
        EXPECT_EQ("9F2400", AcquireWindow()); // 3 x 3125
        EXPECT_TRUE(State().acquired);
    }
};

TEST_P(FailureTable, AnswersWithItsCodeAndText)
{
    (this->*GetParam().run)();
}

void NoKnobs(portkit::SimulationSettings&) {}

const Failure kFailures[] = {
    {"SilentPodAtBlock7Write", NoKnobs, &FailureTable::SilentPodAtBlock7Write},
    {"SilentPodAtSiliconId", NoKnobs, &FailureTable::SilentPodAtSiliconId},
    {"TableReadNeverFinishes", NoKnobs, &FailureTable::TableReadNeverFinishes},
    {"ErrorByteAtBlock5",
     [](portkit::SimulationSettings& s) {
         s.chip.faults.errorByte = 5;
         s.chip.faults.errorFunction = 0x02;
         s.chip.faults.errorBlock = 5;
     },
     &FailureTable::ErrorByteAtBlock5},
    {"FailingOperationsNameThemselves", NoKnobs, &FailureTable::FailingOperationsNameThemselves},
    {"VerifyProtectAndChecksumSayWhatFailed", NoKnobs,
     &FailureTable::VerifyProtectAndChecksumSayWhatFailed},
    {"CalibrateSaysWhy", NoKnobs, &FailureTable::CalibrateSaysWhy},
    {"WrongKeys",
     [](portkit::SimulationSettings& s) {
         s.chip.keys = zelmsim::ChipKeys{1, 2, 3};
     },
     &FailureTable::WrongKeys},
    {"SilentPodAtAcquire", NoKnobs, &FailureTable::SilentPodAtAcquire},
    {"HexFileNameWithANul", NoKnobs, &FailureTable::HexFileNameWithANul},
    {"RefusedTableReadsAndChecksums", NoKnobs, &FailureTable::RefusedTableReadsAndChecksums},
    {"WrongFlashByte", NoKnobs, &FailureTable::WrongFlashByte},
    {"TimingsNotRead", NoKnobs, &FailureTable::TimingsNotRead},
    {"ASumThatReadsLikeARefusal", NoKnobs, &FailureTable::ASumThatReadsLikeARefusal},
    {"NoImage", NoKnobs, &FailureTable::NoImage},
    {"MissingHexFile", NoKnobs, &FailureTable::MissingHexFile},
    {"BadHexFile", NoKnobs, &FailureTable::BadHexFile},
    // The only case that waits out all 20 attempts (at least 6.2 s).
    {"NoChip", [](portkit::SimulationSettings& s) { s.chip.faults.absent = true; },
     &FailureTable::NoChip},
    {"ChipReadyFromAttempt3",
     [](portkit::SimulationSettings& s) { s.chip.faults.acquireThreshold = 3 * 3125; },
     &FailureTable::ChipReadyFromAttempt3},
};

INSTANTIATE_TEST_SUITE_P(Faults, FailureTable, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
