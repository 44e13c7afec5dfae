// A client's whole run through the registered programming objects on the
// simulated parallel-port pod with a simulated chip, on a single-threaded
// apartment as in the application: one run per catalogue chip, then the
// failures a user can meet, each under the simulation knob that causes it.
// Acquire attempts wait in real time (at least 311 ms each).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <numeric>

#include <winsupport/SafeArray.h>
#include <winsupport/Variant.h>

#include "CountingPodLink.h"
#include "IntelHexImage.h"
#include "LoftmereTestSupport.h"
#include "SimulatedPodTest.h"
#include "SupervisoryKeyScope.h"

using winsupport::Variant;

namespace {

using namespace loftmere_test;
using Bytes = std::vector<unsigned char>;

struct Chip {
    const char* preset;
    const char* siliconId; // after the revision fix-ups
    long blocks;
    long banks;
    bool family0;
};
const Chip kCatalogue[] = {
    {"16K", "51 01 04 10", 256, 1, false},
    {"16K-2BANKS", "52 02 02 17", 256, 2, false},
    {"32K", "53 03 04 11", 512, 4, false},
    {"2K", "54 10 01 12", 32, 1, false},
    {"F0-8K", "62 02 25 00", 128, 1, true},
    {"F0-16K-X88", "63 05 12 00", 256, 1, true},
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
    explicit ChipOnPod(const std::string& preset)
        : simtest::SimulatedPodTest(ChipSettings(preset, StateFilePath())), preset_(preset)
    {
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
        ASSERT_EQ(S_OK, ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        ASSERT_TRUE(links_.Ready());
        objects_ = std::make_unique<ProgrammingObjects>();
        objects_->SetReport(&sink_);
    }
    void TearDown() override
    {
        objects_.reset();
        EXPECT_EQ(0, sink_.ExtraReferences());
        ::DeleteFileA(StateFilePath().c_str());
        ::CoUninitialize();
    }

    // Knobs on top of the chip and state file of this test.
    void Knobs(const std::function<void(portkit::SimulationSettings&)>& change)
    {
        portkit::SimulationSettings settings = ChipSettings(preset_, StateFilePath());
        change(settings);
        SetKnobs(settings);
        ::Sleep(20); // the pod's module takes new knobs within a few milliseconds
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

    HRESULT ConnectAndAcquire()
    {
        HRESULT hr = objects_->Connect(folder_);
        if (SUCCEEDED(hr)) {
            objects_->programmer->SetAcquireMode(Bstr(std::string("Reset")).Get());
            objects_->programmer->SetChipType(Bstr(std::string("FENWICK")).Get());
            hr = objects_->programmer->AcquireChip();
        }
        return hr;
    }

    // Writes a HEX file of the image and loads it.
    HRESULT Load(const Bytes& flash, const Bytes& protection)
    {
        hexPath_ = temp_.Path() + "\\image.hex";
        std::ofstream out(hexPath_);
        IntelHexImage image;
        EXPECT_EQ(S_OK, image.WriteImage(out, flash, protection,
                                         static_cast<uint32_t>(flash.size()), 0xFF));
        out.close();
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

    simtest::SupervisoryKeyScope keys_;
    LinkCounters counters_;
    CountedPodLinks links_{counters_};
    RecordingSink sink_;
    std::unique_ptr<ProgrammingObjects> objects_;
    simtest::TempFolder temp_;
    std::string hexPath_;
    const std::string folder_ = simtest::ProgramFolder();
    std::string preset_;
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
    ASSERT_EQ(S_OK, device()->Program()) << DeviceText();
    char verified[160];
    std::snprintf(verified, sizeof verified,
                  "Verified %ld UN-PROTECTED blocks of %ld blocks; Device checksum 0x%04X matches "
                  "HEX file",
                  chip.blocks, chip.blocks, Sum16(image));
    EXPECT_EQ(S_OK, device()->Verify());
    EXPECT_EQ(verified, DeviceText());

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
    EXPECT_EQ(image, state.Flash());
    EXPECT_EQ(protection, state.Protection());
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

} // namespace
