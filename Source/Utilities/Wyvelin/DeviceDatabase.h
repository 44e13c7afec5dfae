// The device and programmer database: families of devices with their flash
// sizes and silicon ids, read once from Programmers\*.dat and Devices\*.dat
// in the install folder, and the user's current family and active device.
#pragma once

#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <HResult.h>

#include "DeviceRecords.h"

class LineReader;

class DeviceDatabase {
public:
    static constexpr HRESULT kNoFiles = static_cast<HRESULT>(0x800040E7);
    static constexpr HRESULT kLoaderFailed = static_cast<HRESULT>(0x800040E5);
    // The silicon id of the pods of several parts, which does not tell their
    // flash size: the active device's part name does.
    static constexpr char kAmbiguousSiliconId[] = "00 08 14 00";

    // 0; kNoFiles when the install folder is empty or a folder holds no file
    // (a missing Programmers folder skips the devices); kLoaderFailed when a
    // loader failed. Each such problem is also kept as a text for the user.
    // An empty install folder searches nothing, so no relative path is read.
    HRESULT LoadDatabase(const std::string& installFolder);
    HRESULT LoadProgrammersFile(const std::string& path);
    // Each field stays in its place (an empty field is empty, never taken
    // from the next). A line that cannot be taken as it stands is a problem,
    // with the file and line, and is skipped: no name or part name, a number
    // that is none, an unknown line type, bytes that are not text, a flash
    // size that is not whole 64-byte blocks of 64 bytes to 1 MiB, a mode mask
    // beyond the three modes, a silicon id that is not four hex bytes joined
    // by "_", a field a family line has no place for, or a device above the
    // family line (fields moved by a comma inside a field show as these). A
    // file that names no family and no device is a problem and adds nothing.
    // Text that is not UTF-8 is read in the system code page. A later file
    // of a family key that an earlier file defined replaces that file's text
    // and devices, and is a problem naming both files; so is a family with
    // another family's display text, which the window cannot choose. A
    // silicon id that another family lists too, or another device of the
    // family with another flash size, is a problem naming both devices and
    // the one a lookup takes (not the ambiguous pods' id, which no lookup
    // sizes from the database).
    HRESULT LoadDevicesFile(const std::string& path);
    // The readers behind the two, on any reader; `fileName` names the file
    // in problems.
    HRESULT LoadProgrammers(LineReader& reader);
    HRESULT LoadDevices(LineReader& reader, const std::string& fileName);

    // Display texts in key order.
    HRESULT GetFamilyTexts(std::vector<std::string>& texts) const;
    // Part names of the first family (in key order) with this display text;
    // E_FAIL and no names when none has it.
    HRESULT GetDeviceNames(const std::string& familyText, std::vector<std::string>& names) const;
    // The current family's first device with exactly this part name; nothing
    // written when none has it.
    void GetDeviceRecord(const std::string& partName, DeviceRecord& record);
    // Makes a device of the current family the active device: the one whose
    // part name is exactly the text, else the first whose part name contains
    // it; none: the active device stays.
    void SelectDeviceByText(const std::string& text);
    // The first family (in key order) with this display text becomes the
    // current family, the same one GetDeviceNames lists; none: it stays.
    void SelectFamilyByText(const std::string& familyText);

    // For automation clients, which name a family by its key and a device by
    // its name or part name, whole, or by a part of its name that only one
    // device of the current family has. False changes nothing; `refusal` then
    // says why (an empty text, no match, or the devices that match).
    bool SelectFamilyByKey(const std::string& key);
    bool SelectDeviceByName(const std::string& text, std::string* refusal = nullptr);

    // The flash size text of the first device with this silicon id, families
    // in key order and devices in file order.
    std::optional<std::string> FlashSizeOfSiliconId(const std::string& siliconId) const;
    // The flash size text of a chip with this silicon id when `chosen` is the
    // device the user chose: its own when it lists the id (devices of other
    // sizes may share it), else the first device's as above.
    std::optional<std::string> FlashSizeOfChip(const std::string& siliconId,
                                               const DeviceRecord& chosen) const;

    const std::string& CurrentFamily() const noexcept { return currentFamily_; }
    // The current family's display text; empty when it has none.
    std::string CurrentFamilyText() const;
    const DeviceRecord& ActiveDevice() const noexcept { return activeDevice_; }
    const std::map<std::string, FamilyRecord>& Families() const noexcept { return families_; }
    const std::list<ProgrammerRecord>& Programmers() const noexcept { return programmers_; }
    // What LoadDatabase could not find or read, for rows at start.
    const std::vector<std::string>& Problems() const noexcept { return problems_; }

private:
    // The files matching a search pattern, in the order the search gives,
    // each as folder\name.
    static std::vector<std::string> FindFiles(const std::string& pattern,
                                              const std::string& folder);
    FamilyRecord& CurrentFamilyEntry();
    // A problem for each silicon id of `devices` (from `lines` of `fileName`)
    // that a device of another family lists too, or an earlier device of the
    // family with another flash size.
    // A problem for each other family with the display text of `familyKey`'s.
    void NoteSharedFamilyText(const std::string& familyKey, const std::string& familyWhere);
    void NoteSharedSiliconIds(const std::string& familyKey,
                              const std::vector<DeviceRecord>& devices,
                              const std::vector<std::size_t>& lines, const std::string& fileName);

    std::list<ProgrammerRecord> programmers_;
    std::map<std::string, FamilyRecord> families_;
    std::string currentFamily_;
    DeviceRecord activeDevice_;
    std::vector<std::string> problems_;
    // The file that defined each family key.
    std::map<std::string, std::string> familyFiles_;
};
