// Reading and writing firmware image files, and the download sequence that
// loads them into the Vorn pod's controller.
#include "FirmwareDownload.h"

#include <algorithm>
#include <fstream>
#include <optional>

#include <winsupport/Utf8.h>

#include "PodLinkEnvironment.h"
#include "UsbCore.h"
#include "UsbCoreCommands.h"

namespace {

// Turns image files into 68-byte records and back, and loads two images into the pod's USB
// controller in two stages. The base image is loaded and started first, because the firmware's
// high-memory records are sent while it runs; the CPU is then held again for the firmware's
// low-memory records. The serial number is written after each low-memory load, and at the end the
// pod is asked for it as a string. That answer, a missing firmware file or an exception from the
// core decides the result.
constexpr std::uint32_t kMemoryTimeoutMs = 4096;
constexpr std::uint32_t kCpuTimeoutMs = 100;
constexpr DWORD kStartMs = 100;
constexpr std::size_t kSerialAreaReadBack = 64;
constexpr std::size_t kSerialAreaRead = 16;
// Step n: the serial number as a string descriptor (type 3, index 3).
constexpr std::uint16_t kSerialStringValue = 0x0303;
constexpr std::size_t kSerialStringReply = 32;

FirmwareRecord ParseRecord(const std::array<char, FirmwareRecord::kSize>& bytes)
{
    // The cast keeps a char of 0x80 or more from being sign-extended over the high byte. Bytes 40
    // 00 C0 1F give length 64 and address 0x1FC0.
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
    FirmwareRecord record;
    record.length = static_cast<std::uint16_t>(byte(0) | byte(1) << 8);
    record.address = static_cast<std::uint16_t>(byte(2) | byte(3) << 8);
    for (std::size_t i = 0; i < record.data.size(); ++i) {
        record.data[i] = byte(4 + i);
    }
    return record;
}

// The text of a string descriptor reply, in the system code page; nothing
// when the reply holds no descriptor.
std::optional<std::string> ReplyText(const std::uint8_t* reply, std::uint32_t received)
{
    if (received < 2 || reply[0] < 2) {
        return std::nullopt;
    }
    // The first reply byte is the descriptor's own length, header included; the smaller of it and
    // the received count bounds the text. With 18 in both, positions 2 to 17 give 8 characters,
    // and an odd last byte is dropped.
    const std::size_t bytes = std::min<std::size_t>(reply[0], received);
    std::wstring text;
    for (std::size_t at = 2; at + 1 < bytes; at += 2) {
        text.push_back(static_cast<wchar_t>(reply[at] | reply[at + 1] << 8));
    }
    return ToSystemText(text);
}

} // namespace

int LoadFirmwareRecords(const std::string& path, std::vector<FirmwareRecord>& records)
{
    std::ifstream file(winsupport::Utf8Path(path), std::ios::binary);
    if (!file) {
        return 1;
    }
    std::array<char, FirmwareRecord::kSize> bytes{};
    // Records are appended to what the caller's vector already holds.
    while (file.read(bytes.data(), bytes.size())) {
        records.push_back(ParseRecord(bytes));
    }
    return 0;
}

int SaveFirmwareRecords(const std::string& path, const std::map<std::uint16_t, ByteVector>& images)
{
    std::ofstream file(winsupport::Utf8Path(path), std::ios::binary | std::ios::trunc);
    if (!file) {
        return 0;
    }
    int written = 0;
    for (const auto& [start, bytes] : images) {
        for (std::size_t offset = 0; offset < bytes.size(); offset += FirmwareRecord::kDataSize) {
            // An entry of 100 bytes at 0x0000 becomes two records: 64 bytes at 0x0000 and 36 at
            // 0x0040. The zeroed record pads the rest of the second data field.
            const std::size_t length = std::min(FirmwareRecord::kDataSize, bytes.size() - offset);
            const auto address = static_cast<std::uint16_t>(start + offset);
            std::array<char, FirmwareRecord::kSize> record{};
            record[0] = static_cast<char>(length);
            record[1] = static_cast<char>(length >> 8);
            record[2] = static_cast<char>(address);
            record[3] = static_cast<char>(address >> 8);
            std::copy_n(bytes.begin() + offset, length, record.begin() + 4);
            file.write(record.data(), record.size());
            ++written;
        }
    }
    return written;
}

int CUSBCore::DownloadFirmware(const std::string& basePath, const std::string& firmwarePath)
{
    using namespace FirmwareDownload;
    if (EnvironmentSwitchedOff(kSkipVariable)) {
        return kDone;
    }
    std::vector<FirmwareRecord> firmware;
    std::vector<FirmwareRecord> base;
    // A missing firmware file does not stop the sequence: the base image is still loaded, and the
    // result is told at the end.
    const int firmwareMissing = LoadFirmwareRecords(firmwarePath, firmware);
    LoadFirmwareRecords(basePath, base);
    const std::string serial = SerialNumber();
    std::array<std::uint8_t, kSerialBytes> serialBytes{};
    // A shorter serial is padded with zeros and a longer one is cut to 8 bytes, while the final
    // comparison uses the whole string.
    std::copy_n(serial.begin(), std::min(serial.size(), serialBytes.size()), serialBytes.begin());

    CUSBCoreCommands& commands = Commands();
    const auto cpu = [&](std::uint8_t state) {
        commands.VendorOut(PodVendorRequest::ControllerMemory, kCpuControl, 0, kCpuTimeoutMs,
                           std::span(&state, 1));
    };
    // Records whose length field names bytes beyond the data field are skipped.
    const auto load = [&](const std::vector<FirmwareRecord>& records, std::uint8_t request,
                          auto wanted) {
        for (FirmwareRecord record : records) {
            if (record.Loadable() && wanted(record.address)) {
                commands.VendorOut(request, record.address, 0, kMemoryTimeoutMs,
                                   std::span(record.data).first(record.length));
            }
        }
    };
    const auto writeSerial = [&] {
        auto bytes = serialBytes;
        commands.VendorOut(PodVendorRequest::ControllerMemory, kSerialArea, 0, kMemoryTimeoutMs,
                           bytes);
    };
    std::array<std::uint8_t, kSerialStringReply> reply{};
    std::uint32_t received = 0;
    try {
        std::array<std::uint8_t, kSerialAreaRead> area{};
        commands.VendorIn(PodVendorRequest::ControllerMemory, kSerialArea, 0, kMemoryTimeoutMs,
                          area);
        cpu(1);
        // The filter looks at a record's start address alone. A 64-byte record at 0x1FB0 passes
        // and reaches 0x1FEF, over the serial area, so the serial has to be written after the
        // load.
        load(base, PodVendorRequest::ControllerMemory,
             [](std::uint16_t address) { return address < kSerialArea; });
        writeSerial();
        cpu(0);
        ::Sleep(kStartMs);
        // This must come before the CPU is held again, since the running base image is needed for
        // the high-memory request.
        load(firmware, PodVendorRequest::HighMemory,
             [](std::uint16_t address) { return address >= kHighMemory; });
        cpu(1);
        load(firmware, PodVendorRequest::ControllerMemory,
             [](std::uint16_t address) { return address < kHighMemory; });
        // Firmware records below 0x2000 may cover the serial area, so the serial is written a
        // second time before the CPU starts.
        writeSerial();
        cpu(0);
        ::Sleep(kStartMs);
        std::array<std::uint8_t, kSerialAreaReadBack> readBack{};
        commands.VendorIn(PodVendorRequest::ControllerMemory, kSerialArea, 0, kMemoryTimeoutMs,
                          readBack);
        if (!commands.VendorIn(PodVendorRequest::GetDescriptor, kSerialStringValue, 0,
                               kMemoryTimeoutMs, reply, received)) {
            // A failed request counts as no answer, whatever its count says, and so ends as a
            // serial mismatch.
            received = 0;
        }
    } catch (const CUSBCoreException&) {
        // An exception outranks a missing firmware file, which is looked at after the sequence has
        // run through.
        return kCoreException;
    }
    if (firmwareMissing != 0) {
        return kNoFirmwareFile;
    }
    // Only bytes that came count; no text cannot confirm the serial.
    const std::optional<std::string> text = ReplyText(reply.data(), received);
    return text && *text == serial ? kDone : kSerialMismatch;
}
