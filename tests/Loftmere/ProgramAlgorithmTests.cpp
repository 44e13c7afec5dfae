// The pod programming algorithm over an in-memory chip: silicon id and its
// fix-ups, Program, Verify, ReadProgram and Checksum with their texts, and the
// faults mended in them. The texts land in a real ProgramDevice object.
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <sstream>

#include <winsupport/Bstr.h>
#include <winsupport/ComPtr.h>

#include "FakeChipDeviceops.h"
#include "IceProgramAlgorithm.h"
#include "IntelHexImage.h"
#include "ProgramDevice.h"
#include "ProgrammerProxy.h"
#include "ProgrammingErrors.h"

using winsupport::ComPtr;

namespace {

using Bytes = std::vector<unsigned char>;

const FakeChip k2K{0x12, 0x01, 0x54, 0x10, 1, 32, {1, 2, 3}, {7, 8, 9}};
const FakeChip k32K{0x11, 0x04, 0x53, 0x03, 4, 128, {200, 60, 100}, {200, 67, 100}};

// An algorithm wired to a test's chip instead of a Deviceops object.
class AlgorithmOnFakeChip : public IceProgramAlgorithm {
public:
    void Wire(IProgramDevice* device, std::unique_ptr<FakeChipDeviceops> chip)
    {
        std::unique_ptr<ProgrammerProxy> noProgrammer;
        ASSERT_EQ(S_OK, ProgramAlgorithm::Attach(device, noProgrammer, nullptr));
        SetDeviceops(std::move(chip));
    }
};

// A HEX image of `flash` with its protection bytes, written to a temporary file.
class HexFile {
public:
    HexFile(const Bytes& flash, const Bytes& protection)
    {
        char folder[MAX_PATH];
        char name[MAX_PATH];
        ::GetTempPathA(MAX_PATH, folder);
        ::GetTempFileNameA(folder, "hex", 0, name);
        path_ = name;
        std::ofstream out(path_);
        IntelHexImage image;
        EXPECT_EQ(S_OK, image.WriteImage(out, flash, protection,
                                         static_cast<uint32_t>(flash.size()), 0xFF));
    }
    explicit HexFile(const std::string& text)
    {
        char folder[MAX_PATH];
        char name[MAX_PATH];
        ::GetTempPathA(MAX_PATH, folder);
        ::GetTempFileNameA(folder, "hex", 0, name);
        path_ = name;
        std::ofstream(path_) << text;
    }
    ~HexFile() { ::DeleteFileA(path_.c_str()); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

Bytes Pattern(size_t size, unsigned seed = 7)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>((i * 31 + seed + i / 64) & 0xFF);
    }
    return bytes;
}

unsigned Sum16(const Bytes& bytes)
{
    return std::accumulate(bytes.begin(), bytes.end(), 0u) & 0xFFFF;
}

class ProgramAlgorithmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(S_OK, ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        ASSERT_EQ(S_OK, CProgramDevice::CreateInstance(IID_IProgramDevice, device.PutVoid()));
    }
    void TearDown() override
    {
        algorithm.reset();
        device.Reset();
        ::CoUninitialize();
    }

    FakeChipDeviceops& Use(const FakeChip& chip)
    {
        auto fake = std::make_unique<FakeChipDeviceops>(chip);
        FakeChipDeviceops& reference = *fake;
        algorithm = std::make_unique<AlgorithmOnFakeChip>();
        algorithm->Wire(device.Get(), std::move(fake));
        return reference;
    }

    std::string LastError()
    {
        winsupport::Bstr text;
        device->GetLastError(text.Put());
        return text.ToString();
    }

    ComPtr<IProgramDevice> device;
    std::unique_ptr<AlgorithmOnFakeChip> algorithm;
};

TEST_F(ProgramAlgorithmTest, SiliconIdFixUpsChooseTheFamilyAndTimingTable)
{
    struct Case {
        std::uint8_t family, revision;
        Bytes id;
        const char* timingRead;
        const char* setDevice;
    };
    const Case cases[] = {
        {0x88, 0x00, {0x54, 0x10, 0x12, 0x00}, "TableRead 7", "SetDevice 0 10"},
        {0x00, 0x23, {0x54, 0x10, 0x13, 0x00}, "TableRead 7", "SetDevice 0 10"},
        {0x00, 0x25, {0x54, 0x10, 0x25, 0x00}, "TableRead 7", "SetDevice 0 10"},
        {0x88, 0x01, {0x54, 0x10, 0x01, 0x88}, "TableRead 3", "SetDevice 88 10"},
        {0x11, 0x04, {0x54, 0x10, 0x04, 0x11}, "TableRead 3", "SetDevice 11 10"},
    };
    for (const Case& c : cases) {
        FakeChip chip = k2K;
        chip.family = c.family;
        chip.revision = c.revision;
        FakeChipDeviceops& fake = Use(chip);
        Bytes id;
        EXPECT_EQ(S_OK, algorithm->ReadSiliconId(id));
        EXPECT_EQ(c.id, id) << std::hex << int(c.family) << " " << int(c.revision);
        const bool table7 = std::string(c.timingRead) == "TableRead 7";
        const std::string parameters = table7 ? "SetParameters 7 8 9" : "SetParameters 1 2 3";
        EXPECT_EQ((std::vector<std::string>{"SetBank 0", "TableRead 0", c.timingRead, c.setDevice,
                                            parameters}),
                  fake.log);
    }
}

TEST_F(ProgramAlgorithmTest, FailedTableReadsLeaveTheChipSetUpAsItWas)
{
    // The id table: nothing is known, the id reads FF FF FF FF.
    FakeChipDeviceops& first = Use(k2K);
    first.failingTables = {0};
    Bytes id;
    EXPECT_EQ(E_FAIL, algorithm->ReadSiliconId(id));
    EXPECT_EQ(Bytes(4, 0xFF), id);
    EXPECT_EQ((std::vector<std::string>{"SetBank 0", "TableRead 0"}), first.log);

    // The timing table: its 0xFF bytes are no timings, so neither the chip kind
    // nor its timings change.
    FakeChipDeviceops& second = Use(k2K);
    second.failingTables = {3};
    EXPECT_EQ(E_FAIL, algorithm->ReadSiliconId(id));
    EXPECT_EQ((Bytes{0x54, 0x10, 0x01, 0x12}), id);
    EXPECT_EQ((std::vector<std::string>{"SetBank 0", "TableRead 0", "TableRead 3"}), second.log);
}

TEST_F(ProgramAlgorithmTest, ProgramAndVerifyA2KChipOnAFreshDeviceops)
{
    // A fresh Deviceops believes in a 16K chip until the silicon id is read.
    FakeChipDeviceops& chip = Use(k2K);
    const Bytes image = Pattern(2048);
    HexFile file(image, Bytes(8, 0xFF));
    ASSERT_EQ(S_OK, algorithm->SetHexFile(file.Path()));

    // Verify before programming: a blank chip of 32 blocks, not 256.
    EXPECT_EQ(PROG_E_VERIFY, algorithm->Verify());
    EXPECT_NE(std::string::npos, LastError().find("errors in the remaining 32 UN-PROTECTED blocks"))
        << LastError();
    EXPECT_TRUE(chip.outsideChip.empty()) << chip.outsideChip.front();
    chip.log.clear();
    EXPECT_EQ(S_OK, algorithm->Program());
    EXPECT_EQ(image, chip.flash);
    EXPECT_TRUE(chip.outsideChip.empty());

    chip.log.clear();
    EXPECT_EQ(S_OK, algorithm->Verify());
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "Verified 32 UN-PROTECTED blocks of 32 blocks; Device checksum 0x%04X matches "
                  "HEX file",
                  Sum16(image));
    EXPECT_EQ(expected, LastError());
    EXPECT_TRUE(chip.outsideChip.empty()) << chip.outsideChip.front();
}

// Sets the 2-bit protection code of `block`: 0 and 1 protect it against
// reading, 2 against writing only, 3 not at all.
void SetProtection(Bytes& protection, long block, unsigned code)
{
    unsigned char& byte = protection[static_cast<size_t>(block / 4)];
    const int shift = 2 * static_cast<int>(block % 4);
    byte = static_cast<unsigned char>((byte & ~(3 << shift)) | (code << shift));
}

TEST_F(ProgramAlgorithmTest, VerifyCountsReadProtectedBlocksAndFindsWrongBytes)
{
    FakeChipDeviceops& chip = Use(k2K);
    const Bytes image = Pattern(2048);
    chip.flash = image;
    HexFile file(image, Bytes(8, 0xFF));
    ASSERT_EQ(S_OK, algorithm->SetHexFile(file.Path()));

    SetProtection(chip.protection, 4, 1);
    SetProtection(chip.protection, 5, 0);
    SetProtection(chip.protection, 6, 2); // write-protected: still read
    SetProtection(chip.protection, 30, 1);
    EXPECT_EQ(3, algorithm->Verify());
    EXPECT_EQ(0u, LastError().find("Verified 29 UN-PROTECTED blocks of 32 blocks;"))
        << LastError();

    chip.protection.assign(8, 0xFF);
    chip.badReadAddress = 200;
    EXPECT_EQ(PROG_E_VERIFY, algorithm->Verify());
    Bytes readBack = image;
    readBack[200] ^= 0x01;
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "Found 0 PROTECTED blocks; 1 block(s) had errors in the remaining 32 "
                  "UN-PROTECTED blocks; Device checksum 0x%04X, HEX file checksum 0x%04X; first "
                  "difference in block 3 at 0x00C8",
                  Sum16(readBack), Sum16(image));
    EXPECT_EQ(expected, LastError());
}

TEST_F(ProgramAlgorithmTest, VerifyFailsOnABlockThatCouldNotBeReadUnlessTheChipProtectsIt)
{
    // A non-zero read status means "not read": a protected block reads that
    // way, and so does a failing read. Only a block that the chip's protection
    // bytes protect against reading is skipped; any other fails the Verify.
    const Bytes image = Pattern(2048);
    struct Case {
        long status; // the error byte of newer chips; 1 on family 0
        long block;
    };
    const Case cases[] = {{0xE5, 0},  {0xE5, 16}, {0xE5, 31}, {0xEA, 0},
                          {0xEA, 16}, {0xEA, 31}, {1, 0},     {1, 31}};
    for (const Case& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status) + " block " + std::to_string(c.block));
        FakeChipDeviceops& chip = Use(k2K);
        chip.flash = image;
        HexFile file(image, Bytes(8, 0xFF));
        ASSERT_EQ(S_OK, algorithm->SetHexFile(file.Path()));
        chip.readStatus = {{c.block, c.status}};
        EXPECT_EQ(PROG_E_VERIFY, algorithm->Verify());
        char expected[96];
        std::snprintf(expected, sizeof expected,
                      "1 block(s) could not be read; first: block %ld, read status 0x%02lX",
                      c.block, c.status);
        EXPECT_EQ(expected, LastError());

        // The same read on a block the chip protects against reading.
        SetProtection(chip.protection, c.block, 0);
        EXPECT_EQ(1, algorithm->Verify()) << LastError();
    }

    // Every read failing, on a chip that differs from the image in two
    // swapped bytes (the same 16-bit sum): never a pass.
    FakeChipDeviceops& chip = Use(k2K);
    chip.flash = image;
    std::swap(chip.flash[100], chip.flash[101]);
    HexFile file(image, Bytes(8, 0xFF));
    ASSERT_EQ(S_OK, algorithm->SetHexFile(file.Path()));
    for (long block = 0; block < 32; ++block) {
        chip.readStatus[block] = 0xE5;
    }
    EXPECT_EQ(PROG_E_VERIFY, algorithm->Verify());
    EXPECT_EQ("32 block(s) could not be read; first: block 0, read status 0xE5", LastError());
}

TEST_F(ProgramAlgorithmTest, VerifyThatComparedNoBlockFailsWhenTheImageAsksForReadableBlocks)
{
    // The chip reports every block protected against reading (its protection
    // bytes read all 0): nothing can be compared.
    const Bytes image = Pattern(2048);
    FakeChipDeviceops& chip = Use(k2K);
    chip.flash = image;
    chip.protection.assign(8, 0x00);
    HexFile readable(image, Bytes(8, 0xFF));
    ASSERT_EQ(S_OK, algorithm->SetHexFile(readable.Path()));
    EXPECT_EQ(PROG_E_VERIFY, algorithm->Verify());
    EXPECT_EQ("No block could be compared: all 32 blocks read as protected, but the HEX file "
              "protects not all of them against reading",
              LastError());

    // An image that protects every block against reading asks for just that.
    HexFile allProtected(image, Bytes(8, 0x00));
    ASSERT_EQ(S_OK, algorithm->SetHexFile(allProtected.Path()));
    EXPECT_EQ(32, algorithm->Verify()) << LastError();
}

TEST_F(ProgramAlgorithmTest, WithoutAnImageNothingIsWrittenOrMatched)
{
    FakeChipDeviceops& chip = Use(k2K);
    EXPECT_EQ(E_FAIL, algorithm->Program());
    EXPECT_EQ("HEX file not loaded", LastError());
    EXPECT_TRUE(chip.log.empty());

    // A blank chip's checksum of 0 is no match for a missing image.
    std::fill(chip.flash.begin(), chip.flash.end(), 0);
    EXPECT_EQ(PROG_E_CHECKSUM, algorithm->Verify());
    EXPECT_EQ("HEX file not Loaded, Device has checksum  0x0000", LastError());
    long checksum = -1;
    EXPECT_EQ(PROG_E_CHECKSUM, algorithm->Checksum(32, checksum));
    EXPECT_EQ(0, checksum);
}

TEST_F(ProgramAlgorithmTest, AnImageLargerThanTheChipWritesNothing)
{
    FakeChipDeviceops& chip = Use(k2K);
    HexFile file(Pattern(4096), Bytes(16, 0xFF));
    ASSERT_EQ(S_OK, algorithm->SetHexFile(file.Path()));
    EXPECT_EQ(PROG_E_IMAGETOOLARGE, algorithm->Program());
    EXPECT_EQ("HEX file holds 4096 bytes, more than the device's 2048 bytes", LastError());
    EXPECT_EQ(Bytes(2048, 0xFF), chip.flash);
    for (const std::string& entry : chip.log) {
        EXPECT_NE(0u, entry.find("WriteBlock")) << entry;
    }
}

TEST_F(ProgramAlgorithmTest, ProgramPlacesBlocksBankByBankAndNamesAFailedBlockInItsBank)
{
    FakeChipDeviceops& chip = Use(k32K);
    const Bytes image = Pattern(32768);
    HexFile file(image, Bytes(128, 0xFF));
    ASSERT_EQ(S_OK, algorithm->SetHexFile(file.Path()));
    EXPECT_EQ(S_OK, algorithm->Program());
    EXPECT_EQ(image, chip.flash);
    const auto bank1 = std::find(chip.log.begin(), chip.log.end(), "SetBank 1");
    ASSERT_NE(chip.log.end(), bank1);
    EXPECT_EQ("WriteBlock 128", *(bank1 + 1));

    chip.failingWriteBlock = 130;
    EXPECT_EQ(static_cast<HRESULT>(0x80030012), algorithm->Program());
    EXPECT_EQ("Write block 2 in bank 1", LastError());
    EXPECT_EQ("WriteBlock 130", chip.log.back());
}

TEST_F(ProgramAlgorithmTest, AFailedProtectNamesTheBankAndWhatTheChipAnswered)
{
    // The device operations leave the failing bank in bits 8-15 of the result
    // and its error byte (0xFF: no answer) in bits 0-7.
    FakeChipDeviceops& chip = Use(k32K);
    HexFile file(Pattern(32768), Bytes(128, 0x55));
    ASSERT_EQ(S_OK, algorithm->SetHexFile(file.Path()));
    Bytes id;
    ASSERT_EQ(S_OK, algorithm->ReadSiliconId(id)); // the timings the protect call carries
    const std::pair<long, const char*> cases[] = {{0x2E8, "bank 2: error byte 0xE8"},
                                                  {0x1FF, "bank 1: the chip did not answer"}};
    for (const auto& [result, text] : cases) {
        chip.failingProtect = result;
        EXPECT_EQ(static_cast<HRESULT>(0x8003000C), algorithm->Protect());
        EXPECT_EQ(text, LastError());
    }
}

TEST_F(ProgramAlgorithmTest, ProgramPadsThePartialLastBlock)
{
    // 100 bytes in one record (no loader pads them): blocks 0 and 1, the
    // second ending in 28 bytes of 0x30.
    Bytes flash = Pattern(100);
    std::ostringstream text;
    IntelHexImage::WriteRecord(text, 0, 0, flash);
    text << ":020000040010EA\n";
    IntelHexImage::WriteRecord(text, 0, 0, Bytes(1, 0xFF));
    text << ":020000040020DA\n";
    Bytes check;
    IntelHexImage::AppendU16BE(check, static_cast<uint16_t>(Sum16(flash)));
    IntelHexImage::WriteRecord(text, 0, 0, check);
    text << ":00000001FF\n";
    HexFile file(text.str());

    FakeChipDeviceops& chip = Use(k2K);
    ASSERT_EQ(S_OK, algorithm->SetHexFile(file.Path()));
    EXPECT_EQ(S_OK, algorithm->Program());
    Bytes expected = flash;
    expected.resize(128, 0x30);
    expected.resize(2048, 0xFF);
    EXPECT_EQ(expected, chip.flash);
}

TEST_F(ProgramAlgorithmTest, ReadProgramReadsExactlyTheBlocksAskedFor)
{
    FakeChipDeviceops& chip = Use(k32K);
    chip.flash = Pattern(32768);
    chip.protection = Pattern(128, 3);
    for (unsigned char& byte : chip.protection) {
        byte |= 0xAA; // codes 2 and 3 only: every block reads
    }

    // Blocks 10-14 at their absolute places; nothing below block 10 is read
    // and no cell there claims a normal read.
    ProgramAlgorithm::Cells cells;
    Bytes protection;
    ASSERT_EQ(S_OK, algorithm->ReadProgram(10, 5, cells, protection));
    ASSERT_EQ(15u * 64, cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i < 640) {
            EXPECT_NE(0, cells[i] >> 8) << i;
        } else {
            EXPECT_EQ(chip.flash[i], cells[i]) << i;
        }
    }
    EXPECT_EQ(Bytes(chip.protection.begin(), chip.protection.begin() + 32), protection);

    // Past bank 0: blocks 130-133 of bank 1, not bank 1's first blocks.
    cells.clear();
    protection.clear();
    chip.log.clear();
    ASSERT_EQ(S_OK, algorithm->ReadProgram(130, 4, cells, protection));
    ASSERT_EQ(134u * 64, cells.size());
    EXPECT_EQ(chip.flash[130 * 64 + 5], cells[130 * 64 + 5]);
    EXPECT_EQ(chip.flash[133 * 64 + 63], cells[133 * 64 + 63]);
    EXPECT_EQ(Bytes(chip.protection.begin(), chip.protection.begin() + 64), protection);
    EXPECT_EQ("ReadBlock 133", chip.log.back());

    // A range past the last block reads nothing.
    chip.log.clear();
    EXPECT_EQ(E_INVALIDARG, algorithm->ReadProgram(510, 3, cells, protection));
    EXPECT_EQ("Blocks 510 to 512 are outside the device's 512 blocks", LastError());
    for (const std::string& entry : chip.log) {
        EXPECT_NE(0u, entry.find("ReadBlock")) << entry;
    }
}

TEST_F(ProgramAlgorithmTest, ReadProgramFailsWhenAReadFails)
{
    FakeChipDeviceops& chip = Use(k2K);
    ProgramAlgorithm::Cells cells;
    Bytes protection;

    chip.failProtectionRead = true;
    EXPECT_EQ(static_cast<HRESULT>(0x8003000A), algorithm->ReadProgram(0, 32, cells, protection));
    EXPECT_EQ("Read protection of bank 0 failed", LastError());

    chip.failProtectionRead = false;
    chip.failingReadBlock = 7;
    EXPECT_EQ(E_FAIL, algorithm->ReadProgram(0, 32, cells, protection));
    EXPECT_EQ("Read block 7 failed: the chip did not answer", LastError());

    chip.failingTables = {3};
    EXPECT_EQ(E_FAIL, algorithm->ReadProgram(0, 32, cells, protection));
    EXPECT_EQ("Chips timing parameters could not be read: the chip did not answer", LastError());
}

TEST_F(ProgramAlgorithmTest, ChecksumComparesTheDeviceWithTheImage)
{
    FakeChipDeviceops& chip = Use(k2K);
    const Bytes image = Pattern(2048);
    chip.flash = image;
    HexFile file(image, Bytes(8, 0xFF));
    ASSERT_EQ(S_OK, algorithm->SetHexFile(file.Path()));
    long checksum = 0;
    EXPECT_EQ(S_OK, algorithm->Checksum(32, checksum));
    EXPECT_EQ(static_cast<long>(Sum16(image)), checksum);

    chip.flash[0] ^= 0x10;
    EXPECT_EQ(PROG_E_CHECKSUM, algorithm->Checksum(32, checksum));
    char expected[80];
    std::snprintf(expected, sizeof expected, "Mismatch with HEX file at 0x%04X and Device at 0x%04X",
                  Sum16(image), static_cast<unsigned>(checksum));
    EXPECT_EQ(expected, LastError());
}

TEST_F(ProgramAlgorithmTest, HexFileFailuresKeepTheImageLoadedBefore)
{
    FakeChipDeviceops& chip = Use(k2K);
    const Bytes image = Pattern(2048);
    chip.flash = image;
    HexFile good(image, Bytes(8, 0xFF));
    ASSERT_EQ(S_OK, algorithm->SetHexFile(good.Path()));

    EXPECT_EQ(PROG_E_HEXFILEOPEN, algorithm->SetHexFile("Z:\\no\\such\\file.hex"));
    EXPECT_EQ("Can't open HEX file Z:\\no\\such\\file.hex", LastError());
    HexFile bad(std::string(":10000000FF\n"));
    EXPECT_EQ(IntelHexImage::InvalidImage, algorithm->SetHexFile(bad.Path()));
    EXPECT_EQ("Read error on " + bad.Path() +
                  ": line 1: the record's length disagrees with its byte count (a line cut short?)",
              LastError());

    long checksum = 0;
    EXPECT_EQ(S_OK, algorithm->Checksum(32, checksum));
}

} // namespace
