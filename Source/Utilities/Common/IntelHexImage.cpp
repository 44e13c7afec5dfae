// Reading and writing the three-block Intel HEX programming image.
#include "IntelHexImage.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <string_view>

namespace {

// Converts between Intel HEX text and the flash and protection bytes of a chip image. Loading goes
// in stages: each line is decoded to bytes, checked as a record and stored by address,
// neighbouring records are joined into runs, and the runs are checked against the three block
// bases and the flash sum. The first fault ends the load and carries its reason, with a line
// number where one record shows it. Writing emits records in address order while summing the rows,
// then stores that sum as the check value. Only Load changes the object's state; the other steps
// work on their arguments alone.
constexpr int DataRecord = 0x00;
constexpr int EndOfFileRecord = 0x01;
constexpr int ExtendedLinearAddressRecord = 0x04;

// count, address high, address low, type ... checksum
constexpr size_t RecordOverhead = 5;

constexpr std::string_view Utf8ByteOrderMark = "\xEF\xBB\xBF";

// Puts a stream's formatting back as the caller had it, whatever a record
// writer did to it in between.
class StreamFormatGuard {
public:
    // Flags and fill are saved, but not the width, because a formatted insertion resets the width
    // anyway.
    explicit StreamFormatGuard(std::ios& stream)
        : stream(stream), flags(stream.flags()), fill(stream.fill())
    {
    }
    // Runs on every way out of the writer, also when a stream set to throw does so in mid-record.
    ~StreamFormatGuard()
    {
        stream.flags(flags);
        stream.fill(fill);
    }
    StreamFormatGuard(const StreamFormatGuard&) = delete;
    StreamFormatGuard& operator=(const StreamFormatGuard&) = delete;

    std::ios::fmtflags CallerFlags() const noexcept { return flags; }

private:
    // A reference, so the stream must outlive the guard.
    std::ios& stream;
    std::ios::fmtflags flags;
    char fill;
};

// Supplies the upper 16 address bits for the data records that follow. For 0x0010 it writes
// ":020000040010EA", which moves them to 0x100000.
void AppendExtendedLinearAddress(std::ostream& out, uint16_t upperAddress)
{
    IntelHexImage::Bytes data;
    IntelHexImage::AppendU16BE(data, upperAddress);
    IntelHexImage::WriteRecord(out, 0, ExtendedLinearAddressRecord, data);
}

} // namespace

std::string IntelHexImage::Fault::Text() const
{
    return line == 0 ? reason : "line " + std::to_string(line) + ": " + reason;
}

namespace {

// Sets the fault and answers the failure.
HRESULT Refuse(IntelHexImage::Fault& fault, std::string reason, size_t line = 0)
{
    fault.reason = std::move(reason);
    fault.line = line;
    return IntelHexImage::InvalidImage;
}

// Six digits are the minimum, not a limit: 0xFFFF0000 prints all eight, and with the prefix and
// the terminator that still fits the 16 characters.
std::string Hex6(uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(address));
    return text;
}

} // namespace

// The outputs are assigned only after every check has passed, so a refused image leaves them empty
// and the earlier checksum in place.
HRESULT IntelHexImage::Load(std::istream& in, Bytes& flash, Bytes& protection)
{
    flash.clear();
    protection.clear();
    // Drops the fault of an earlier load, so that a success leaves an empty one.
    fault = {};

    RecordMap records;
    std::map<uint32_t, size_t> lines;
    if (ReadNumberedRecords(in, records, lines, fault) != S_OK)
        return InvalidImage;

    RecordMap segments;
    MergeSegments(records, segments);
    if (CheckSegments(segments, lines, fault) != S_OK)
        return InvalidImage;

    // CheckSegments has proved that all three keys exist, so operator[] inserts nothing here, and
    // that the check value has the two bytes ReadU16BE needs.
    checksum = ReadU16BE(segments[CheckValueBase]);
    flash = segments[FlashBase];
    protection = segments[ProtectionBase];
    return S_OK;
}

// The order of the checks matters: stray runs are refused first, then missing blocks, and only
// then are the iterators dereferenced for sizes and the sum.
HRESULT IntelHexImage::CheckSegments(const RecordMap& segments,
                                     const std::map<uint32_t, size_t>& lines, Fault& fault)
{
    for (const auto& [start, data] : segments) {
        // A gap shows up here as a run with an odd start. If flash records cover 0x000000 to
        // 0x00003F and the next one is at 0x000080, a run starts at 0x000080 and is refused with
        // that record's line.
        if (start != FlashBase && start != ProtectionBase && start != CheckValueBase) {
            // A block that does not start at one of the three bases: a gap,
            // or data elsewhere.
            const auto line = lines.find(start);
            return Refuse(fault,
                          "data at " + Hex6(start) +
                              " is outside the flash (from 0x000000), protection (from "
                              "0x100000) and check value (0x200000) blocks, or leaves a gap",
                          line == lines.end() ? 0 : line->second);
        }
    }
    const auto flashSegment = segments.find(FlashBase);
    const auto protectionSegment = segments.find(ProtectionBase);
    const auto checkSegment = segments.find(CheckValueBase);
    if (flashSegment == segments.end())
        return Refuse(fault, segments.empty() ? "the file holds no data" : "no flash data (at 0x000000)");
    if (protectionSegment == segments.end())
        return Refuse(fault, "no protection data (at 0x100000)");
    if (checkSegment == segments.end())
        return Refuse(fault, "no check value (at 0x200000)");
    // The size is that of the merged run, so two one-byte records at 0x200000 and 0x200001 are
    // accepted as well. A run starts at the address of a record, so lines.at finds an entry.
    if (checkSegment->second.size() != 2)
        return Refuse(fault, "the check value holds " + std::to_string(checkSegment->second.size()) +
                                 " bytes, not 2",
                      lines.at(CheckValueBase));
    // A block that runs into the next block's start came from overlapping
    // records; merging alone cannot tell it from a clean layout.
    if (flashSegment->second.size() > ProtectionBase - FlashBase)
        return Refuse(fault, "the flash data runs into the protection block at 0x100000");
    if (protectionSegment->second.size() > CheckValueBase - ProtectionBase)
        return Refuse(fault, "the protection data runs into the check value at 0x200000");

    const uint16_t checkValue = ReadU16BE(checkSegment->second);
    // The sum wraps at 16 bits, as the writer's does: 64 bytes of 0xFF give 0x3FC0.
    const uint16_t sum = ByteSum16(flashSegment->second);
    if (checkValue != sum) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "the check value 0x%04X is not the sum of the flash bytes, 0x%04X",
                      static_cast<unsigned>(checkValue), static_cast<unsigned>(sum));
        return Refuse(fault, text, lines.at(CheckValueBase));
    }
    return S_OK;
}

// Collects the fault locally so that the caller may pass null. On a refusal, `records` can still
// hold the records read before the fault.
HRESULT IntelHexImage::ReadRecords(std::istream& in, RecordMap& records, Fault* fault)
{
    std::map<uint32_t, size_t> lines;
    Fault found;
    const HRESULT result = ReadNumberedRecords(in, records, lines, found);
    if (fault)
        *fault = found;
    return result;
}

HRESULT IntelHexImage::ReadNumberedRecords(std::istream& in, RecordMap& records,
                                           std::map<uint32_t, size_t>& lines, Fault& fault)
{
    records.clear();
    lines.clear();
    // Until an extended linear address record comes, data lands at 0x0000 to 0xFFFF.
    uint32_t extendedBase = 0;
    bool ended = false;
    // Counts every line, blank ones too, so that faults match what an editor shows; it is still 0
    // after the loop only if nothing could be read.
    size_t number = 0;

    // getline also hands over a last line without a line feed, and fails
    // (ending the loop) only when nothing at all is left.
    std::string line;
    while (std::getline(in, line)) {
        ++number;
        // Editors on Windows start UTF-8 text with a byte-order mark: it is
        // no part of the first record.
        if (number == 1 && line.rfind(Utf8ByteOrderMark, 0) == 0)
            line.erase(0, Utf8ByteOrderMark.size());
        // The file ends at its end-of-file record: only blank lines may follow.
        if (ended) {
            if (line.find_first_not_of(" \t\r") != std::string::npos)
                return Refuse(fault, "text after the end-of-file record", number);
            continue;
        }
        uint16_t address = 0;
        int type = -1;
        Bytes data;
        std::string reason;
        // Blank lines are tolerated only after the end-of-file record; before it, DecodeLine
        // refuses them as empty.
        if (ParseRecord(line, address, type, data, &reason) != S_OK)
            return Refuse(fault, reason, number);

        switch (type) {
        case DataRecord:
            // A record without data is legal and puts nothing anywhere.
            if (!data.empty()) {
                // With base 0x100000 and record address 0x0040 this is 0x100040. The largest sum,
                // 0xFFFF0000 + 0xFFFF, still fits 32 bits.
                const uint32_t at = extendedBase + address;
                // A repeated start address is refused even if the bytes are equal; emplace would
                // otherwise silently keep the first record.
                if (const auto before = lines.find(at); before != lines.end())
                    return Refuse(fault,
                                  "data at " + Hex6(at) + " was given before, on line " +
                                      std::to_string(before->second),
                                  number);
                records.emplace(at, std::move(data));
                lines.emplace(at, number);
            }
            break;
        case EndOfFileRecord:
            if (address != 0 || !data.empty())
                return Refuse(fault, "the end-of-file record has an address or data", number);
            ended = true;
            break;
        case ExtendedLinearAddressRecord:
            // The size must be tested before ReadU16BE, which answers 0 for any length but 2.
            if (address != 0 || data.size() != 2)
                return Refuse(fault, "the extended linear address record is not 2 bytes at 0000",
                              number);
            // Stays in force until the next such record. The cast comes before the shift because a
            // value from 0x8000 up would not fit a signed int once shifted.
            extendedBase = static_cast<uint32_t>(ReadU16BE(data)) << 16;
            break;
        default: {
            char text[96];
            std::snprintf(text, sizeof text,
                          "record type %02X is not accepted (only 00, 01 and 04 are)", type);
            return Refuse(fault, text, number);
        }
        }
    }
    if (number == 0)
        return Refuse(fault, "the file is empty");
    // A file without its end-of-file record was cut short.
    if (!ended)
        return Refuse(fault, "no end-of-file record: the file is cut short", number);

    // Records that overlap without sharing a start address.
    uint64_t end = 0;
    size_t endLine = 0;
    // The map runs in address order, so comparing each start with the end of the record before it
    // is enough. A 16-byte record at 0x0000 ends at 0x0010: a record at 0x0008 is refused, one at
    // 0x0010 is not. The line named for the other record is that of its lower neighbour, which may
    // come later in the file.
    for (const auto& [address, data] : records) {
        if (address < end)
            return Refuse(fault,
                          "data at " + Hex6(address) + " overlaps the record on line " +
                              std::to_string(endLine),
                          lines[address]);
        end = uint64_t{address} + data.size();
        endLine = lines[address];
    }
    return S_OK;
}

// Joins records that follow each other without a gap. Records of 64 bytes at 0x0000 and 0x0040 and
// one at 0x100000 become a run of 128 bytes at 0x0000 and a run at 0x100000.
void IntelHexImage::MergeSegments(const RecordMap& records, RecordMap& segments)
{
    segments.clear();
    uint32_t runStart = 0;
    Bytes run;
    // 64-bit so that a record ending at the top of the address space cannot
    // wrap around onto a low address.
    uint64_t expected = 0;

    for (const auto& [address, data] : records) {
        if (address != expected) {
            // The run is still empty when the very first record lies above address 0; no segment
            // is stored for it.
            if (!run.empty())
                segments.emplace(runStart, std::move(run));
            // A moved-from vector has no guaranteed content, so it is emptied before it is used
            // again.
            run.clear();
            runStart = address;
            expected = address;
        }
        run.insert(run.end(), data.begin(), data.end());
        expected += data.size();
    }
    // The last run has no later record to trigger its storing.
    if (!run.empty())
        segments.emplace(runStart, std::move(run));
}

// Checks the framing and the checksum but not whether the type is supported; ReadNumberedRecords
// decides that. ":020000040010EA" gives address 0, type 4 and the data 00 10. After a refusal the
// outputs are 0, -1 and empty.
HRESULT IntelHexImage::ParseRecord(const std::string& line, uint16_t& address, int& type,
                                  Bytes& data, std::string* reason)
{
    address = 0;
    type = -1;
    data.clear();

    Bytes bytes;
    if (DecodeLine(line, bytes, reason) != S_OK)
        return InvalidImage;
    const auto refuse = [reason](const char* why) {
        if (reason)
            *reason = why;
        return InvalidImage;
    };
    // The minimum length is tested first because bytes[0] does not exist when the line decoded to
    // nothing.
    if (bytes.size() < RecordOverhead || bytes.size() != bytes[0] + RecordOverhead)
        return refuse("the record's length disagrees with its byte count (a line cut short?)");
    // The last byte is the two's complement of the sum of the others, so a whole record adds up to
    // 0 modulo 256.
    if (ByteSum8(bytes) != 0)
        return refuse("the record's checksum is wrong");

    address = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
    type = bytes[3];
    // Skips the four header bytes and drops the checksum. With a count of 0 both iterators meet
    // and the data is empty.
    data.assign(bytes.begin() + 4, bytes.end() - 1);
    return S_OK;
}

HRESULT IntelHexImage::DecodeLine(const std::string& line, Bytes& bytes, std::string* reason)
{
    bytes.clear();
    const auto refuse = [reason](const char* why) {
        if (reason)
            *reason = why;
        return InvalidImage;
    };
    if (line.empty() || line[0] != ':')
        return refuse(line.find_first_not_of(" \t\r") == std::string::npos
                          ? "empty line"
                          : "the line does not start with ':'");

    // Any run of trailing CR and LF characters ends the line; the colon
    // itself is never one, so `last` is at least 0.
    const size_t last = line.find_last_not_of("\r\n");
    // The colon is at index 0, so the index of the last kept character is also the number of
    // digits: ":0A" followed by CR gives last = 2 and the digits "0A". A lone ":" decodes to no
    // bytes with S_OK, and ParseRecord then refuses its length.
    const std::string_view digits = std::string_view(line).substr(1, last);
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return refuse("the line holds a character that is not a hexadecimal digit");
    if (digits.size() % 2 != 0)
        return refuse("the line has an odd number of digits (cut short?)");

    bytes.reserve(digits.size() / 2);
    // The digits were checked above, so HexDigitValue cannot answer -1 here; "3F" becomes 3 * 16 +
    // 15 = 63.
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(HexDigitValue(digits[i]) * 16 + HexDigitValue(digits[i + 1])));
    return S_OK;
}

HRESULT IntelHexImage::WriteImage(std::ostream& out, const Bytes& flash, const Bytes& protection,
                                  uint32_t leastSize, unsigned char fill)
{
    const uint64_t size = std::max<uint64_t>(leastSize, flash.size());
    // Smaller images would have no protection row and larger ones would wrap
    // their 16-bit addresses: neither could be loaded back.
    if (size < MinWriteSize || size > MaxWriteSize)
        return InvalidImage;

    // Covers the padding too, because Load sums every flash byte it finds in the file.
    uint16_t runningSum = 0;
    Bytes row(RowLength);
    for (uint32_t offset = 0; offset < size; offset += RowLength) {
        for (uint32_t i = 0; i < RowLength; ++i) {
            const size_t index = size_t{offset} + i;
            row[i] = index < flash.size() ? flash[index] : fill;
        }
        runningSum = static_cast<uint16_t>(runningSum + ByteSum16(row));
        // No address record is needed for the flash: the base starts at 0, and the last offset of
        // the largest image, 0xFFC0, fits 16 bits. The result can be ignored because a row stays
        // under the 255-byte limit.
        WriteRecord(out, static_cast<uint16_t>(offset), DataRecord, row);
    }

    // One protection byte for every four flash rows, in whole rows.
    AppendExtendedLinearAddress(out, ProtectionBase >> 16);
    // For 65536 flash bytes: 1024 rows, 256 protection bytes, 4 protection rows. For 64 bytes: 1
    // row, 1 protection byte, 1 protection row.
    const uint64_t protectionRows = ((size / RowLength + 3) / 4 + RowLength - 1) / RowLength;
    for (uint64_t rowNumber = 0; rowNumber < protectionRows; ++rowNumber) {
        for (uint32_t i = 0; i < RowLength; ++i) {
            const uint64_t index = RowLength * rowNumber + i;
            // Missing protection bytes are written as 0xFF, and those beyond the last row are left
            // out without an error. Load therefore returns whole rows, not the length passed in
            // here.
            row[i] = index < protection.size() ? protection[index] : 0xFF;
        }
        WriteRecord(out, static_cast<uint16_t>(RowLength * rowNumber), DataRecord, row);
    }

    // Must come directly before the check value, which would otherwise land in the protection
    // block.
    AppendExtendedLinearAddress(out, CheckValueBase >> 16);
    Bytes checkValue;
    AppendU16BE(checkValue, runningSum);
    WriteRecord(out, 0, DataRecord, checkValue);

    WriteRecord(out, 0, EndOfFileRecord, {});
    return S_OK;
}

HRESULT IntelHexImage::WriteRecord(std::ostream& out, uint16_t address, unsigned char type, const Bytes& data)
{
    // The count is one byte: a longer record would be written with a wrong count.
    if (data.size() > 0xFF)
        return InvalidImage;

    // Hexadecimal, right-aligned and without a base prefix whatever the
    // caller had set; the caller's choice of letter case is kept.
    const StreamFormatGuard guard(out);
    // Replaces all flags at once, so a caller's showbase or left alignment cannot get into the
    // record.
    out.flags(std::ios::hex | std::ios::right | (guard.CallerFlags() & std::ios::uppercase));
    out.fill('0');
    // A width left pending by the caller would pad the colon.
    out.width(0);

    // The braces make a vector of one element holding the count; parentheses would make that many
    // zero bytes.
    Bytes header{static_cast<unsigned char>(data.size())};
    AppendU16BE(header, address);
    header.push_back(type);

    const auto sum = static_cast<uint8_t>(ByteSum8(header) + ByteSum8(data));
    // For a sum of 0 the difference is 0x100, which the cast turns into 0x00.
    const auto recordChecksum = static_cast<uint8_t>(0x100 - sum);

    // The conversion to unsigned prints a number instead of a character, and the width is set for
    // each byte because it lasts for one insertion only.
    const auto writeByte = [&out](unsigned char value) { out << std::setw(2) << unsigned{value}; };
    out << ':';
    for (const unsigned char value : header)
        writeByte(value);
    for (const unsigned char value : data)
        writeByte(value);
    writeByte(recordChecksum);
    out << '\n';
    return S_OK;
}

// High byte first: 0x12, 0x34 gives 0x1234. A wrong length answers 0, which looks like a real
// zero, so callers check the size beforehand.
uint16_t IntelHexImage::ReadU16BE(const Bytes& bytes) noexcept
{
    if (bytes.size() != 2)
        return 0;
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

void IntelHexImage::AppendU16BE(Bytes& bytes, uint16_t value)
{
    bytes.push_back(static_cast<unsigned char>(value >> 8));
    bytes.push_back(static_cast<unsigned char>(value & 0xFF));
}

// The low byte of the 16-bit sum equals the sum modulo 256, even after that sum has wrapped.
uint8_t IntelHexImage::ByteSum8(const Bytes& bytes) noexcept
{
    return static_cast<uint8_t>(ByteSum16(bytes));
}

uint16_t IntelHexImage::ByteSum16(const Bytes& bytes) noexcept
{
    uint16_t sum = 0;
    for (const unsigned char value : bytes)
        sum = static_cast<uint16_t>(sum + value);
    return sum;
}

int IntelHexImage::HexDigitValue(char digit) noexcept
{
    static constexpr std::string_view digits = "0123456789abcdef";
    // Folds only A to Z, by arithmetic, so the locale has no influence.
    const char folded = (digit >= 'A' && digit <= 'Z') ? static_cast<char>(digit - 'A' + 'a') : digit;
    // The position in the table is the digit's value: 'B' folds to 'b' and is found at 11.
    const size_t position = digits.find(folded);
    return position == std::string_view::npos ? -1 : static_cast<int>(position);
}
