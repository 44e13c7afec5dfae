// Pod firmware image files (68-byte records: length, load address, 64 data
// bytes, little-endian, no header) and the download of the base and firmware
// images into the Vorn pod's USB controller (CUSBCore::DownloadFirmware).
// ZELMUSBNOFWLOAD set to a value that begins with a lower-case "n" skips the
// download.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "IceCommandRecord.h"

struct FirmwareRecord {
    static constexpr std::size_t kSize = 68;
    static constexpr std::size_t kDataSize = 64;

    std::uint16_t length = 0;  // valid data bytes, 1 to 64
    std::uint16_t address = 0; // load address in the controller's memory
    std::array<std::uint8_t, kDataSize> data{};

    // Whether the length names bytes within the data field.
    bool Loadable() const noexcept { return length >= 1 && length <= kDataSize; }
};

// Every whole record of the file; a short last one is dropped. 0 when the
// file was opened, 1 when it could not be (the records stay empty).
int LoadFirmwareRecords(const std::string& path, std::vector<FirmwareRecord>& records);

// Writes each entry's bytes as records of at most 64 bytes, in ascending
// address order, replacing the file: the number of records written, 0 when
// the file cannot be opened.
int SaveFirmwareRecords(const std::string& path, const std::map<std::uint16_t, ByteVector>& images);

namespace FirmwareDownload {
constexpr char kSkipVariable[] = "ZELMUSBNOFWLOAD";
constexpr std::uint16_t kSerialArea = 0x1FC0; // 8 bytes; base records from here on are not loaded
constexpr std::uint16_t kHighMemory = 0x2000; // written with 0xA3 while the base image runs
constexpr std::uint16_t kCpuControl = 0xE600; // 1 holds the CPU, 0 lets it run
constexpr std::size_t kSerialBytes = 8;

// Answers of CUSBCore::DownloadFirmware.
constexpr int kDone = 0; // or skipped
constexpr int kNoFirmwareFile = 1;
constexpr int kSerialMismatch = 2; // also when the pod's answer carries no text
constexpr int kCoreException = 3;
} // namespace FirmwareDownload
