// Loading, writing and round-tripping the Intel HEX programming image.
#include "IntelHexImage.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = IntelHexImage::Bytes;

// Lines of a small valid image: flash 01 02 03 04, protection AA BB and the
// check value 0x000A.
const std::string Flash = ":0400000001020304F2\n";
// A type 04 record sets the upper 16 bits of the address: 0x0010 puts the records after it at
// 0x100000. The last byte makes the record sum to zero modulo 256: 02 + 04 + 10 = 16 hex, so EA.
const std::string ToProtection = ":020000040010EA\n";
const std::string Protection = ":02000000AABB99\n";
const std::string ToCheck = ":020000040020DA\n";
// The sum of the flash bytes, high byte first: 1 + 2 + 3 + 4 = 10 = 0x000A. A valid case with
// other flash bytes needs another check value.
const std::string Check = ":02000000000AF4\n";
const std::string End = ":00000001FF\n";
// These strings are built during static initialisation in the order they are written, so each has
// to stand below the ones it uses.
const std::string Tail = ToProtection + Protection + ToCheck + Check + End;
const std::string Minimal = Flash + Tail;
const std::string WithoutEnd = Flash + ToProtection + Protection + ToCheck + Check;

struct Loaded {
    Bytes flash;
    Bytes protection;
    int32_t checksum;
};
const Loaded MinimalResult{{1, 2, 3, 4}, {0xAA, 0xBB}, 0x000A};

struct LoadCase {
    const char* name;
    std::string text;
    std::optional<Loaded> expected; // nullopt: the image is invalid
};

// Expects bare LF line ends: a CR already in the text would be copied and stand before the new
// line end.
std::string WithLineEnd(const std::string& text, const std::string& lineEnd)
{
    std::string result;
    for (const char c : text)
        result += c == '\n' ? lineEnd : std::string(1, c);
    return result;
}

// A refused row should fail for the reason it names, so other values are kept right. In the gap
// row the check value 0x0015 is the true sum of the bytes 1 to 6; in the row of type 04 with an
// address, DA is the right checksum. The accepted rows mark the tolerances: CRs directly before a
// LF, blank lines after the end record, one byte-order mark at the very start, and empty data
// records that claim no address.
const std::vector<LoadCase> LoadCases = {
    // Valid images
    {"LF line ends", Minimal, MinimalResult},
    {"CR LF line ends", WithLineEnd(Minimal, "\r\n"), MinimalResult},
    {"several CRs before LF", WithLineEnd(Minimal, "\r\r\n"), MinimalResult},
    {"last record without line feed", Minimal.substr(0, Minimal.size() - 1), MinimalResult},
    {"lower-case end of file", Flash + ToProtection + Protection + ToCheck + Check + ":00000001ff\n", MinimalResult},
    {"mixed-case digits in one record", Flash + ToProtection + ":02000000aABb99\n" + ToCheck + Check + End,
     MinimalResult},
    {"UTF-8 byte-order mark before the first record", "\xEF\xBB\xBF" + Minimal, MinimalResult},
    {"byte-order mark and CR LF line ends", "\xEF\xBB\xBF" + WithLineEnd(Minimal, "\r\n"), MinimalResult},
    {"file ends in two line feeds", Minimal + "\n", MinimalResult},
    {"CR LF line ends with a blank CR LF line", WithLineEnd(Minimal + "\n", "\r\n"), MinimalResult},
    {"blank lines after the end of file", Minimal + "\n \t\r\n\n", MinimalResult},
    {"data record without data inside the flash", Flash + ":00000200FE\n" + Tail, MinimalResult},
    {"data record without data at a record's address", ":0000000000\n" + Minimal, MinimalResult},
    {"records in any order",
     ToCheck + Check + ToProtection + Protection + ":020000040000FA\n" + Flash + End, MinimalResult},
    {"adjacent records join, out of order",
     ":020004000506EF\n" + Flash + ToProtection + Protection + ToCheck + ":020000000015E9\n" + End,
     Loaded{{1, 2, 3, 4, 5, 6}, {0xAA, 0xBB}, 0x0015}},

    // Line form
    {"empty text", "", std::nullopt},
    {"data records after the end of file", Flash + End + Tail, std::nullopt},
    {"no end of file at all", WithoutEnd, std::nullopt},
    {"end of file twice", Minimal + End, std::nullopt},
    {"text after the end of file", Minimal + "junk\n", std::nullopt},
    {"blank before line end", ":0400000001020304F2 \n" + Tail, std::nullopt},
    {"tab before line end", ":0400000001020304F2\t\n" + Tail, std::nullopt},
    {"CR inside the line", ":04000000010\r20304F2\n" + Tail, std::nullopt},
    {"text before the colon", "x:0400000001020304F2\n" + Tail, std::nullopt},
    {"byte-order mark on a later line", Flash + "\xEF\xBB\xBF" + Tail, std::nullopt},
    {"byte-order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF" + Minimal, std::nullopt},
    {"empty line in the middle", Flash + "\n" + Tail, std::nullopt},
    {"empty line first", "\n" + Minimal, std::nullopt},
    {"odd number of digits", ":0400000001020304F2F\n" + Tail, std::nullopt},
    {"not a hex digit", ":04000000010203G4F2\n" + Tail, std::nullopt},
    {"colon alone", ":\n" + Minimal, std::nullopt},

    // Record form
    {"wrong record checksum", ":0400000001020304F3\n" + Tail, std::nullopt},
    {"count disagrees with length", ":0300000001020304F3\n" + Tail, std::nullopt},
    {"fewer than five bytes", ":00000000\n" + Minimal, std::nullopt},
    {"type 04 with address not 0000", Flash + ":020010040010DA\n" + Protection + ToCheck + Check + End,
     std::nullopt},
    {"type 04 with one data byte", ":0100000410EB\n" + Minimal, std::nullopt},
    {"type 04 with three data bytes", ":03000004000010E9\n" + Minimal, std::nullopt},
    {"type 02", ":020000021000EC\n" + Minimal, std::nullopt},
    {"type 03", ":0400000300000000F9\n" + Minimal, std::nullopt},
    {"type 05", ":0400000500000000F7\n" + Minimal, std::nullopt},
    {"end of file with data", WithoutEnd + ":0100000100FE\n", std::nullopt},
    {"end of file with an address", WithoutEnd + ":00000101FE\n", std::nullopt},

    // Layout
    {"same address twice with equal data", Flash + Flash + Tail, std::nullopt},
    {"overlapping records", Flash + ":020002000909EA\n" + Tail, std::nullopt},
    {"gap in the flash",
     Flash + ":020006000506ED\n" + ToProtection + Protection + ToCheck + ":020000000015E9\n" + End,
     std::nullopt},
    {"data at another address", Minimal + ":020000040030CA\n:0100000001FE\n", std::nullopt},
    {"no protection", Flash + ToCheck + Check + End, std::nullopt},
    {"no flash", Tail, std::nullopt},
    {"no check value", Flash + ToProtection + Protection + End, std::nullopt},
    {"check value of one byte", Flash + ToProtection + Protection + ToCheck + ":0100000000FF\n" + End,
     std::nullopt},
    {"check value of three bytes", Flash + ToProtection + Protection + ToCheck + ":03000000000A00F3\n" + End,
     std::nullopt},
    {"wrong check value", Flash + ToProtection + Protection + ToCheck + ":02000000000BF3\n" + End, std::nullopt},
};

TEST(IntelHexImageLoad, TableOfImages)
{
    for (const LoadCase& c : LoadCases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        // Stale contents must not survive the load.
        Bytes flash{0x55, 0x55};
        Bytes protection{0x66};
        // A new image for each row, so the 0 expected from Checksum() after a refusal is the
        // initial value; an image that had loaded well before would keep its old one.
        IntelHexImage image;

        const HRESULT result = image.Load(in, flash, protection);

        if (c.expected) {
            EXPECT_EQ(S_OK, result);
            EXPECT_EQ(c.expected->flash, flash);
            EXPECT_EQ(c.expected->protection, protection);
            EXPECT_EQ(c.expected->checksum, image.Checksum());
        } else {
            EXPECT_EQ(IntelHexImage::InvalidImage, result);
            EXPECT_TRUE(flash.empty());
            EXPECT_TRUE(protection.empty());
            EXPECT_EQ(0, image.Checksum());
        }
    }
}

// A refused image names its first fault and the line it is on, so that a
// user can mend the file.
TEST(IntelHexImageLoad, RefusalNamesTheFirstFaultAndItsLine)
{
    struct FaultCase {
        const char* name;
        std::string text;
        std::string fault; // LoadFault().Text()
    };
    // Lines count from 1 and the first fault wins. The line cut at a byte holds 5 bytes where a
    // count of 02 asks for 7 (count, two of address, type, two of data, checksum); its checksum is
    // wrong as well, yet the length is reported. A missing end record names the last line, while
    // an empty file or absent flash has no line to name. Texts are compared in full, so a change
    // of wording must be made here too.
    const std::vector<FaultCase> cases = {
        {"line cut short", Flash + ":02000004001\n" + Protection + ToCheck + Check + End,
         "line 2: the line has an odd number of digits (cut short?)"},
        {"line cut at a byte", Flash + ":0200000400\n" + Protection + ToCheck + Check + End,
         "line 2: the record's length disagrees with its byte count (a line cut short?)"},
        {"wrong record checksum", Flash + ToProtection + ":02000000AABB98\n" + ToCheck + Check + End,
         "line 3: the record's checksum is wrong"},
        {"record type refused", ":020000021000EC\n" + Minimal,
         "line 1: record type 02 is not accepted (only 00, 01 and 04 are)"},
        {"overlapping records", Flash + ":020002000909EA\n" + Tail,
         "line 2: data at 0x000002 overlaps the record on line 1"},
        {"same address twice", Flash + Flash + Tail,
         "line 2: data at 0x000000 was given before, on line 1"},
        {"address beyond the blocks", Minimal.substr(0, Minimal.size() - End.size()) +
                                          ":020000040030CA\n:0100000001FE\n" + End,
         "line 7: data at 0x300000 is outside the flash (from 0x000000), protection (from "
         "0x100000) and check value (0x200000) blocks, or leaves a gap"},
        {"empty file", "", "the file is empty"},
        {"no end of file", WithoutEnd, "line 5: no end-of-file record: the file is cut short"},
        {"wrong check value", Flash + ToProtection + Protection + ToCheck + ":02000000000BF3\n" + End,
         "line 5: the check value 0x000B is not the sum of the flash bytes, 0x000A"},
        {"no flash", Tail, "no flash data (at 0x000000)"},
        // The mark takes no line of its own.
        {"byte-order mark, then a bad record", "\xEF\xBB\xBF" + Flash + ":0200000400\n" + Protection,
         "line 2: the record's length disagrees with its byte count (a line cut short?)"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        Bytes flash;
        Bytes protection;
        IntelHexImage image;
        EXPECT_EQ(IntelHexImage::InvalidImage, image.Load(in, flash, protection));
        EXPECT_EQ(c.fault, image.LoadFault().Text());
    }
    // A good load leaves no fault behind.
    IntelHexImage image;
    Bytes flash;
    Bytes protection;
    // The same image takes both loads, so the empty text at the end means that the good load
    // cleared the fault of the bad one.
    std::istringstream bad(":0400000001020304F3\n" + Tail);
    ASSERT_EQ(IntelHexImage::InvalidImage, image.Load(bad, flash, protection));
    std::istringstream good(Minimal);
    ASSERT_EQ(S_OK, image.Load(good, flash, protection));
    EXPECT_EQ("", image.LoadFault().Text());
}

TEST(IntelHexImageLoad, FailedLoadKeepsTheLastGoodChecksum)
{
    IntelHexImage image;
    Bytes flash;
    Bytes protection;
    std::istringstream good(Minimal);
    ASSERT_EQ(S_OK, image.Load(good, flash, protection));
    ASSERT_EQ(0x000A, image.Checksum());

    // Each record is well formed and only the declared 0x000B disagrees with the flash. Storing
    // the declared value before comparing it would show below.
    std::istringstream badCheckValue(Flash + ToProtection + Protection + ToCheck + ":02000000000BF3\n" + End);
    EXPECT_EQ(IntelHexImage::InvalidImage, image.Load(badCheckValue, flash, protection));
    EXPECT_EQ(0x000A, image.Checksum());
}

TEST(IntelHexImageLoad, RecordAcrossA64KiBBoundaryContinuesLinearly)
{
    // The first record runs past 0xFFFF: its bytes lie at 0xFFFE, 0xFFFF, 0x10000 and 0x10001
    // instead of wrapping to 0.
    std::istringstream in(":04FFFE0001020304F5\n"  // 0x00FFFE..0x010001
                          ":020000040001F9\n"      // base 0x010000
                          ":0400020005060708E0\n"  // 0x010002..0x010005
                          ":00000001FF\n");
    // The two stages are called directly because Load would refuse this text, which has no flash
    // at 0 and neither of the other blocks.
    IntelHexImage::RecordMap records;
    ASSERT_EQ(S_OK, IntelHexImage::ReadRecords(in, records));
    IntelHexImage::RecordMap segments;
    IntelHexImage::MergeSegments(records, segments);

    // Keyed by start address: 0xFFFE + 4 = 0x10002 is where the second record starts, so both
    // merge into one segment of eight bytes.
    const IntelHexImage::RecordMap expected{{0xFFFE, {1, 2, 3, 4, 5, 6, 7, 8}}};
    EXPECT_EQ(expected, segments);
}

// A flash run that reaches past 0x100000 overlaps the protection record there;
// merging alone would see three well-placed segments.
TEST(IntelHexImageLoad, FlashRunningIntoTheProtectionBlockIsInvalid)
{
    std::ostringstream text;
    const Bytes row(64, 0x00);
    // Rows of 64 zero bytes up to 0xFFFC0. A record carries only 16 address bits, so a type 04
    // record goes out at each multiple of 0x10000, with upper halves 0x0000 to 0x000F, and the
    // cast below keeps the low half.
    for (uint32_t offset = 0; offset < 0xFFFC0; offset += 64) {
        if (offset % 0x10000 == 0)
            IntelHexImage::WriteRecord(text, 0, 0x04, {0x00, static_cast<unsigned char>(offset >> 16)});
        IntelHexImage::WriteRecord(text, static_cast<uint16_t>(offset), 0x00, row);
    }
    // Upper half 0x000F is still in force, so this starts at 0xFFFC0, and its 80 bytes reach 16
    // bytes into the protection block.
    IntelHexImage::WriteRecord(text, 0xFFC0, 0x00, Bytes(80, 0x00)); // up to 0x100010
    // The flash is all zeros, so a check value of 0 is its true sum and cannot be the cause of the
    // refusal.
    text << ToProtection << Protection << ToCheck << ":020000000000FE\n" << End;

    std::istringstream in(text.str());
    Bytes flash;
    Bytes protection;
    IntelHexImage image;
    EXPECT_EQ(IntelHexImage::InvalidImage, image.Load(in, flash, protection));
    EXPECT_TRUE(flash.empty());
    EXPECT_TRUE(protection.empty());
}

TEST(IntelHexImageWrite, RecordLines)
{
    struct RecordCase {
        uint16_t address;
        unsigned char type;
        Bytes data;
        const char* line;
    };
    // Digits come out in lower case and the address high byte first. In the last row 02 + AB + CD
    // + 00 + 01 + 0F = 18A hex; the low byte 8A needs 76 to reach 100.
    const RecordCase cases[] = {
        {0, 0x04, {0x00, 0x10}, ":020000040010ea\n"},
        {0, 0x04, {0x00, 0x20}, ":020000040020da\n"},
        {0, 0x01, {}, ":00000001ff\n"},
        {0, 0x00, {0x3C, 0xC9}, ":020000003cc9f9\n"},
        {0xABCD, 0x00, {0x01, 0x0F}, ":02abcd00010f76\n"},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.line);
        std::ostringstream out;
        EXPECT_EQ(S_OK, IntelHexImage::WriteRecord(out, c.address, c.type, c.data));
        EXPECT_EQ(c.line, out.str());
    }
}

TEST(IntelHexImageWrite, RecordLeavesTheCallersFormattingAlone)
{
    std::ostringstream out;
    // Each of these would spoil a record if it leaked in: the fill would replace leading zeros,
    // left alignment would put the padding behind the digit, and showbase would add 0x.
    out << std::left << std::showbase << std::setfill('*');
    IntelHexImage::WriteRecord(out, 0x0102, 0x00, {0x0A});
    EXPECT_EQ(":010102000af2\n", out.str());

    // Clearing the text keeps flags and fill. The result 255** shows that decimal, left alignment
    // and the asterisk are back; had hex stayed on, it would be 0xff*.
    out.str("");
    out << std::setw(5) << 255;
    EXPECT_EQ("255**", out.str());

    // Upper-case digits are the caller's choice and are kept.
    std::ostringstream upper;
    upper << std::uppercase;
    IntelHexImage::WriteRecord(upper, 0, 0x04, {0x00, 0x10});
    EXPECT_EQ(":020000040010EA\n", upper.str());
}

TEST(IntelHexImageWrite, RecordOfMoreThan255BytesIsRefused)
{
    std::ostringstream out;
    // The byte count is a single byte, so 256 would be written as 00. The refusal has to come
    // before any output, since the stream must stay empty.
    EXPECT_EQ(IntelHexImage::InvalidImage, IntelHexImage::WriteRecord(out, 0, 0x00, Bytes(256, 0x11)));
    EXPECT_TRUE(out.str().empty());
}

std::vector<std::string> Lines(const std::string& text)
{
    // getline drops the line feed and gives no extra empty line after the last one, so the size
    // equals the number of records written.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(IntelHexImageWrite, RoundTrips)
{
    struct WriteCase {
        size_t flashLength;
        uint32_t leastSize;
        size_t protectionLength;
        size_t flashRows;
        size_t protectionRows;
    };
    // The flash written is the larger of flashLength and leastSize, rounded up to 64 bytes, with
    // one protection row for each started 16384 bytes of it. So 16448 bytes make 257 rows and need
    // a second protection row, while 65536 bytes give 1024 and 4.
    const WriteCase cases[] = {
        {16384, 0, 0, 256, 1},
        {16384, 0, 10, 256, 1},
        {64, 0, 100, 1, 1}, // protection beyond the sized rows is not written
        {10, 64, 0, 1, 1},   // least size pads with the fill byte
        {100, 0, 0, 2, 1},   // the last row is padded to 64 bytes
        {16448, 0, 0, 257, 2},
        {32768, 0, 70, 512, 2},
        {0, 65536, 0, 1024, 4},
        {65536, 0, 0, 1024, 4},
    };
    // Differs from the 0xFF that pads the protection, so mixing up the two paddings would fail.
    const unsigned char fill = 0xA5;
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "flash " << c.flashLength << ", least size " << c.leastSize
                                        << ", protection " << c.protectionLength);
        Bytes flash(c.flashLength);
        // In an unsigned char, i * 7 alone repeats every 256 bytes. Adding i / 256 makes each such
        // block different, so a misplaced block would be noticed.
        for (size_t i = 0; i < flash.size(); ++i)
            flash[i] = static_cast<unsigned char>(i * 7 + i / 256);
        Bytes protection(c.protectionLength);
        for (size_t i = 0; i < protection.size(); ++i)
            protection[i] = static_cast<unsigned char>(i);

        IntelHexImage writer;
        std::ostringstream out;
        ASSERT_EQ(S_OK, writer.WriteImage(out, flash, protection, c.leastSize, fill));

        const auto lines = Lines(out.str());
        // The four further lines are the two type 04 records, the check value and the end record.
        // The flash has no base record, as 65536 bytes fit in 16 address bits; hence the
        // protection base stands at index flashRows.
        ASSERT_EQ(c.flashRows + c.protectionRows + 4, lines.size());
        EXPECT_EQ(":020000040010ea", lines[c.flashRows]);
        EXPECT_EQ(":020000040020da", lines[c.flashRows + 1 + c.protectionRows]);
        EXPECT_EQ(":00000001ff", lines.back());

        Bytes expectedFlash = flash;
        expectedFlash.resize(c.flashRows * 64, fill);
        // The resize works both ways: 10 protection bytes grow to 64 with 0xFF, while 100 are cut
        // to the 64 that were written.
        Bytes expectedProtection = protection;
        expectedProtection.resize(c.protectionRows * 64, 0xFF);

        std::istringstream in(out.str());
        Bytes loadedFlash;
        Bytes loadedProtection;
        // A second object, so that its checksum can come only from the text. The sum covers the
        // padding as well: for 10 flash bytes it includes 54 fill bytes.
        IntelHexImage reader;
        ASSERT_EQ(S_OK, reader.Load(in, loadedFlash, loadedProtection));
        EXPECT_EQ(expectedFlash, loadedFlash);
        EXPECT_EQ(expectedProtection, loadedProtection);
        EXPECT_EQ(IntelHexImage::ByteSum16(expectedFlash), reader.Checksum());
    }
}

TEST(IntelHexImageWrite, CheckValueOf512BytesOfFF)
{
    std::ostringstream out;
    IntelHexImage writer;
    // 512 * 255 = 130560 = 0x1FE00, of which the 16-bit sum keeps 0xFE00. In its record 02 + FE is
    // already 100 hex, so the record's own checksum is 00.
    ASSERT_EQ(S_OK, writer.WriteImage(out, Bytes(512, 0xFF), {}, 0, 0xFF));
    const auto lines = Lines(out.str());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(":02000000fe0000", lines[lines.size() - 2]);

    std::istringstream in(out.str());
    Bytes flash;
    Bytes protection;
    IntelHexImage reader;
    ASSERT_EQ(S_OK, reader.Load(in, flash, protection));
    EXPECT_EQ(0xFE00, reader.Checksum());
}

// Images the loader would reject are refused and nothing is written.
TEST(IntelHexImageWrite, RefusesSizesItCannotLoadBack)
{
    struct RefusedCase {
        size_t flashLength;
        uint32_t leastSize;
    };
    // What counts is again the larger of the two sizes. Below 64 bytes the writer refuses instead
    // of padding to a row, while the round trip of 10 bytes with least size 64 passes. At 65537
    // another row would start at 0x10000, which 16 address bits cannot hold.
    const RefusedCase cases[] = {
        {3, 0},       // no protection row
        {0, 0},
        {0, 63},
        {63, 10},
        {65537, 0},   // addresses would wrap
        {10, 65537},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "flash " << c.flashLength << ", least size " << c.leastSize);
        std::ostringstream out;
        IntelHexImage writer;
        EXPECT_EQ(IntelHexImage::InvalidImage, writer.WriteImage(out, Bytes(c.flashLength, 0x12), {}, c.leastSize, 0xFF));
        EXPECT_TRUE(out.str().empty());
    }
}

} // namespace
