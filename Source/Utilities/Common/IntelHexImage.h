// The programming image of a chip as Intel HEX text: flash bytes at 0x000000,
// protection bytes at 0x100000 and the 16-bit flash sum at 0x200000.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "HResult.h"

class IntelHexImage {
public:
    using Bytes = std::vector<unsigned char>;
    // Linear address -> bytes of one record, or of one segment after merging.
    using RecordMap = std::map<uint32_t, Bytes>;

    // The one failure result of the class: the text is not a valid image
    // (or, for the writer, the image asked for could not be loaded back).
    static constexpr HRESULT InvalidImage = static_cast<HRESULT>(0xC0047A05);

    static constexpr uint32_t FlashBase = 0x000000;
    static constexpr uint32_t ProtectionBase = 0x100000;
    static constexpr uint32_t CheckValueBase = 0x200000;
    static constexpr uint32_t RowLength = 64;
    // Flash sizes the writer accepts: at least one row (so that there is a
    // protection row) and no more than its 16-bit record addresses can reach.
    static constexpr uint32_t MinWriteSize = RowLength;
    static constexpr uint32_t MaxWriteSize = 0x10000;

    // Why the last Load failed: the first fault found and, when one record
    // shows it, that record's line (1 for the first line; 0 when the fault is
    // the image's as a whole). Empty after a successful Load.
    struct Fault {
        std::string reason;
        size_t line = 0;
        // "line 7: <reason>", or the reason alone.
        std::string Text() const;
    };

    IntelHexImage() = default;
    virtual ~IntelHexImage() = default;

    // Reads a whole image. Both outputs are emptied first and filled only on
    // success; Checksum() changes only on success.
    HRESULT Load(std::istream& in, Bytes& flash, Bytes& protection);

    // The image's 16-bit check value after a successful Load, else 0 or the
    // value of the last successful load.
    int32_t Checksum() const noexcept { return checksum; }
    const Fault& LoadFault() const noexcept { return fault; }

    // Writes a whole image of max(leastSize, flash.size()) flash bytes, the
    // rows padded with `fill`. Refuses sizes under 64 or over 65536 with
    // InvalidImage and writes nothing; otherwise returns S_OK and the stream's
    // own state tells whether writing succeeded.
    HRESULT WriteImage(std::ostream& out, const Bytes& flash, const Bytes& protection,
                       uint32_t leastSize, unsigned char fill);

    // Steps of loading and writing; stateless, public so each can be checked alone.
    // `fault`, when given, receives why the records were refused.
    static HRESULT ReadRecords(std::istream& in, RecordMap& records, Fault* fault = nullptr);
    static void MergeSegments(const RecordMap& records, RecordMap& segments);
    // `reason`, when given, receives why the line was refused.
    static HRESULT ParseRecord(const std::string& line, uint16_t& address, int& type, Bytes& data,
                               std::string* reason = nullptr);
    static HRESULT DecodeLine(const std::string& line, Bytes& bytes, std::string* reason = nullptr);
    // Refuses data of more than 255 bytes (InvalidImage), writing nothing.
    static HRESULT WriteRecord(std::ostream& out, uint16_t address, unsigned char type, const Bytes& data);
    static uint16_t ReadU16BE(const Bytes& bytes) noexcept;
    static void AppendU16BE(Bytes& bytes, uint16_t value);
    static uint8_t ByteSum8(const Bytes& bytes) noexcept;
    static uint16_t ByteSum16(const Bytes& bytes) noexcept;
    // Value 0-15 of a hexadecimal digit of either case, -1 for anything else.
    static int HexDigitValue(char digit) noexcept;

private:
    // The layout checks of Load; `lines` gives each record's line.
    static HRESULT CheckSegments(const RecordMap& segments, const std::map<uint32_t, size_t>& lines,
                                 Fault& fault);
    static HRESULT ReadNumberedRecords(std::istream& in, RecordMap& records,
                                       std::map<uint32_t, size_t>& lines, Fault& fault);

    int32_t checksum = 0;
    Fault fault;
};
