// Loading and looking up the device and programmer database.
#include "DeviceDatabase.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <IntelHexImage.h>
#include <StringUtilities.h>
#ifdef _WIN32
#include <winsupport/Utf8.h>
#endif

#include "LineReader.h"

namespace {

constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";

std::int32_t DecimalValue(const std::string& text) noexcept
{
    return static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

// A whole decimal number, blanks around it already trimmed.
bool IsDecimal(const std::string& text) noexcept
{
    const size_t digits = text.find_first_not_of("+-") == 1 ? 1 : 0;
    return text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
}

std::string Trimmed(const std::string& text)
{
    constexpr char kBlanks[] = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// A field beyond the end of the line reads as empty text.
const std::string& Field(const StringVector& fields, size_t index)
{
    static const std::string empty;
    return index < fields.size() ? fields[index] : empty;
}

// The line's text as UTF-8: a line that is not UTF-8 was written in the
// system code page, as stored settings are read.
std::string LineText(const std::string& bytes)
{
#ifdef _WIN32
    return winsupport::WideToUtf8(winsupport::Utf8ToWide(bytes));
#else
    return bytes; // the native fuzz build reads the bytes as they are
#endif
}

// The fields of a device line, trimmed, each in its place: two commas in a
// row stand around an empty field, and a trailing comma gives an empty last one.
StringVector DeviceFields(const std::string& line)
{
    StringVector fields;
    size_t start = 0;
    while (true) {
        const size_t comma = line.find(',', start);
        fields.push_back(Trimmed(line.substr(start, comma == std::string::npos ? comma : comma - start)));
        if (comma == std::string::npos) {
            return fields;
        }
        start = comma + 1;
    }
}

// A whole decimal number with an optional sign; none when the text is no
// number or does not fit.
std::optional<std::int64_t> WholeNumber(const std::string& text) noexcept
{
    if (!IsDecimal(text)) {
        return std::nullopt;
    }
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    const char* last = text.data() + text.size();
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return value;
}

// The mode mask of field 5: none when the field is empty (the last one
// carries on); `fault` says why a field that is there cannot be taken.
std::optional<std::int32_t> ModeMaskOf(const std::string& text, std::string& fault)
{
    fault.clear();
    if (text.empty()) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> mask = WholeNumber(text);
    if (!mask) {
        fault = "the mode mask \"" + text + "\" is not a number";
    } else if (*mask < 0 || (*mask & ~std::int64_t{kAllProgrammingModes}) != 0) {
        fault = "the mode mask \"" + text +
                "\" holds more than the modes 1 (Reset), 2 (Power Cycle) and 4 (Power Detect)";
    } else {
        return static_cast<std::int32_t>(*mask);
    }
    return std::nullopt;
}

// A flash size that the chip's blocks and a HEX image's flash segment can
// hold; `fault` says why another cannot be taken.
std::optional<std::int64_t> FlashSizeOf(const std::string& text, std::string& fault)
{
    constexpr std::int64_t kMaxFlashSize = IntelHexImage::ProtectionBase;
    const std::optional<std::int64_t> size = WholeNumber(text);
    fault.clear();
    if (!size) {
        fault = "the flash size \"" + text + "\" is not a number of bytes";
    } else if (*size < kFlashBlockSize || *size > kMaxFlashSize) {
        fault = "the flash size \"" + text + "\" is out of range (" +
                std::to_string(kFlashBlockSize) + " to " + std::to_string(kMaxFlashSize) + " bytes)";
    } else if (*size % kFlashBlockSize != 0) {
        fault = "the flash size \"" + text + "\" is not a whole number of " +
                std::to_string(kFlashBlockSize) + "-byte blocks";
    } else {
        return size;
    }
    return std::nullopt;
}

// A silicon id as the files write it, four hex bytes joined by "_", in the
// form the chip's id is read ("61 01 13 00", upper case); the empty id of a
// trailing comma stays empty. None for any other text.
std::optional<std::string> SiliconIdOf(const std::string& field)
{
    if (field.empty()) {
        return field;
    }
    constexpr size_t kLength = 4 * 3 - 1;
    if (field.size() != kLength) {
        return std::nullopt;
    }
    std::string id = field;
    for (size_t i = 0; i < kLength; ++i) {
        const bool separator = i % 3 == 2;
        if (separator ? id[i] != '_' : !std::isxdigit(static_cast<unsigned char>(id[i]))) {
            return std::nullopt;
        }
        id[i] = separator ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(id[i])));
    }
    return id;
}

// The first field a family line (1,key,text,index, with a mode mask in field
// 5 for its devices) has no place for; empty when there is none. Empty
// fields, such as a trailing comma's, are no field.
std::string FieldBeyondFamilyLine(const StringVector& fields)
{
    for (size_t i = 4; i < fields.size(); ++i) {
        if (i != 5 && !fields[i].empty()) {
            return fields[i];
        }
    }
    return {};
}

// A family line's fields are checked in field order, so that the first
// field out of its place is the one named in `fault`. The mode mask its
// devices start from; none when it gives none.
std::optional<std::int32_t> FamilyLineModeMask(const StringVector& fields, std::string& fault)
{
    const std::string& index = Field(fields, 3);
    const std::string extra = FieldBeyondFamilyLine(fields);
    fault.clear();
    if (Field(fields, 1).empty()) {
        fault = "a family line needs a key";
    } else if (!index.empty() && !IsDecimal(index)) {
        fault = "the family index \"" + index + "\" is not a number";
    } else if (!extra.empty()) {
        fault = "the family line has a field \"" + extra +
                "\" beyond 1,key,text,index (a comma inside a field moves the ones after it)";
    } else {
        return ModeMaskOf(Field(fields, 5), fault);
    }
    return std::nullopt;
}

// A device line's own fields; its mode mask (when the line has one) and
// family index are the file's to fill in.
struct DeviceLine {
    DeviceRecord record;
    std::optional<std::int32_t> modeMask;
};

// Checked in field order, so that the first field out of its place is the
// one named in `fault`.
std::optional<DeviceLine> ReadDeviceLine(const StringVector& fields, std::string& fault)
{
    fault.clear();
    if (Field(fields, 1).empty() || Field(fields, 2).empty()) {
        fault = "a device line needs a name and a part name";
        return std::nullopt;
    }
    const std::optional<std::int64_t> flashSize = FlashSizeOf(Field(fields, 4), fault);
    if (!flashSize) {
        return std::nullopt;
    }
    DeviceLine line;
    line.modeMask = ModeMaskOf(Field(fields, 5), fault);
    if (!fault.empty()) {
        return std::nullopt;
    }
    line.record.name = fields[1];
    line.record.partName = fields[2];
    line.record.thirdText = fields[3];
    line.record.flashSize = std::to_string(*flashSize);
    for (size_t i = 6; i < fields.size(); ++i) {
        std::optional<std::string> id = SiliconIdOf(fields[i]);
        if (!id) {
            fault = "the silicon id \"" + fields[i] +
                    "\" is not four hex bytes joined by \"_\" (such as 61_01_13_00); a comma "
                    "inside a field moves the ones after it";
            return std::nullopt;
        }
        line.record.siliconIds.push_back(std::move(*id));
    }
    return line;
}

bool Lists(const DeviceRecord& device, const std::string& siliconId)
{
    return std::find(device.siliconIds.begin(), device.siliconIds.end(), siliconId) !=
           device.siliconIds.end();
}

bool HoldsControlBytes(const std::string& line) noexcept
{
    return std::any_of(line.begin(), line.end(),
                       [](char byte) { return static_cast<unsigned char>(byte) < 0x20 && byte != '\t'; });
}

// Runs the loaders' common line handling: every non-empty line, as UTF-8
// text, with its line number in the file (from 1).
template <typename UseLine> void ForEachLine(LineReader& reader, UseLine useLine)
{
    std::size_t number = 0;
    while (reader.HasMore()) {
        ++number;
        if (reader.ReadLine() == 0) {
            continue;
        }
        useLine(LineText(reader.Line()), number);
    }
}

} // namespace

HRESULT DeviceDatabase::LoadProgrammersFile(const std::string& path)
{
    LineReader reader(path);
    return LoadProgrammers(reader);
}

HRESULT DeviceDatabase::LoadProgrammers(LineReader& reader)
{
    ProgrammerRecord record;
    std::int32_t key = 0; // a keyed line before any line with a key gets key 0
    StringVector fields;
    ForEachLine(reader, [&](const std::string& line, std::size_t) {
        fields.Split(line, ',');
        if (fields.size() >= 3) {
            key = DecimalValue(fields[2]);
        }
        const appframe::String text = Field(fields, 1);
        switch (DecimalValue(Field(fields, 0))) {
        case 1:
            record.name = text;
            break;
        case 2:
            record.typeTwoTexts.push_back(text);
            break;
        case 3:
            record.typeThreeTexts[key] = text;
            break;
        case 4:
            record.typeFourTexts[key] = text;
            break;
        default:
            break;
        }
    });
    programmers_.push_back(std::move(record));
    return S_OK;
}

HRESULT DeviceDatabase::LoadDevicesFile(const std::string& path)
{
    LineReader reader(path);
    return LoadDevices(reader, path);
}

HRESULT DeviceDatabase::LoadDevices(LineReader& reader, const std::string& fileName)
{
    std::string familyKey;
    std::string familyText;
    std::size_t familyLine = 0;
    // Defined before the file's first family line and first mode field.
    std::int32_t familyIndex = -1;
    std::int32_t modeMask = 0;
    std::vector<DeviceRecord> devices;
    std::vector<std::size_t> deviceLines;
    const auto where = [&](std::size_t line) {
        return fileName + ", line " + std::to_string(line) + ": ";
    };
    ForEachLine(reader, [&](const std::string& text, std::size_t line) {
        const auto skip = [&](const std::string& why) {
            problems_.push_back(where(line) + why + ": the line is skipped");
        };
        if (HoldsControlBytes(text)) {
            skip("the line holds bytes that are not text");
            return;
        }
        StringVector fields = DeviceFields(text);
        // An editor's UTF-8 byte order mark is no part of the first field.
        if (line == 1 && fields[0].rfind(kUtf8Mark, 0) == 0) {
            fields[0] = Trimmed(fields[0].substr(sizeof kUtf8Mark - 1));
        }
        if (std::all_of(fields.begin(), fields.end(), [](const std::string& field) { return field.empty(); })) {
            return; // blanks or commas only: nothing to take
        }
        const std::int32_t type = IsDecimal(fields[0]) ? DecimalValue(fields[0]) : -1;
        if (type != 1 && type != 2) {
            skip(type < 0 ? "the line does not start with a line type (1 family, 2 device)"
                          : "line type " + fields[0] + " is neither a family (1) nor a device (2)");
            return;
        }
        std::string fault;
        if (type == 1) {
            if (familyLine != 0 && !Field(fields, 1).empty()) {
                // The file's devices belong to its one family: a second family
                // line would take them all.
                skip("a second family line (the file's family \"" + familyKey + "\" is on line " +
                     std::to_string(familyLine) + ")");
                return;
            }
            const std::optional<std::int32_t> mode = FamilyLineModeMask(fields, fault);
            if (!fault.empty()) {
                skip(fault);
                return;
            }
            // Devices above the family line would be filed without its family
            // index: the family line comes first.
            for (std::size_t i = 0; i < devices.size(); ++i) {
                problems_.push_back(where(deviceLines[i]) + "device " + devices[i].partName +
                                    " comes before the file's family line (line " +
                                    std::to_string(line) + "): the line is skipped");
            }
            devices.clear();
            deviceLines.clear();
            familyKey = fields[1];
            familyText = Field(fields, 2);
            familyLine = line;
            const std::string& index = Field(fields, 3);
            familyIndex = index.empty() ? familyIndex : DecimalValue(index);
            modeMask = mode.value_or(0);
            return;
        }
        std::optional<DeviceLine> device = ReadDeviceLine(fields, fault);
        if (!device) {
            skip(fault);
            return;
        }
        const auto same = std::find_if(devices.begin(), devices.end(),
                                       [&](const auto& listed) { return listed.partName == fields[2]; });
        if (same != devices.end()) {
            skip("device " + fields[2] + " is listed again (first on line " +
                 std::to_string(deviceLines[same - devices.begin()]) + ")");
            return;
        }
        modeMask = device->modeMask.value_or(modeMask);
        device->record.modeMask = modeMask;
        device->record.familyIndex = familyIndex;
        devices.push_back(std::move(device->record));
        deviceLines.push_back(line);
    });
    if (familyLine == 0 && devices.empty()) {
        // Listing it would show a family without a name or a device.
        problems_.push_back(fileName + ": no family line and no device: the file adds nothing");
        return S_OK;
    }
    // Files come in the order the file search gives: a second definition of
    // a family takes the place of the first, which is said, never silent.
    const std::string familyWhere = familyLine ? where(familyLine) : fileName + ": ";
    if (familyLine == 0 && !devices.empty()) {
        problems_.push_back(fileName + ": no family line (1,key,text,index): its devices are "
                            "filed under a family without a name");
    }
    const auto defined = familyFiles_.find(familyKey);
    if (defined != familyFiles_.end()) {
        problems_.push_back(familyWhere + "family \"" + familyKey +
                            "\" is defined again: its devices replace those of " + defined->second);
    }
    NoteSharedSiliconIds(familyKey, devices, deviceLines, fileName);
    familyFiles_[familyKey] = fileName;
    FamilyRecord& family = families_[familyKey];
    family.text = familyText;
    family.devices = std::move(devices);
    NoteSharedFamilyText(familyKey, familyWhere);
    return S_OK;
}

void DeviceDatabase::NoteSharedFamilyText(const std::string& familyKey, const std::string& familyWhere)
{
    const std::string& text = families_.at(familyKey).text;
    for (const auto& [key, family] : families_) {
        if (key == familyKey || family.text != text) {
            continue;
        }
        // The window finds a family by its text: the first in key order.
        const std::string& listed = std::min(key, familyKey);
        const std::string& hidden = std::max(key, familyKey);
        const auto file = familyFiles_.find(key);
        problems_.push_back(familyWhere + "family \"" + familyKey + "\" has the display text \"" +
                            text + "\" of family \"" + key + "\"" +
                            (file != familyFiles_.end() ? " (" + file->second + ")" : std::string()) +
                            ": the window lists the text twice and chooses only the devices of "
                            "family \"" + listed + "\", never those of \"" + hidden + "\"");
    }
}

void DeviceDatabase::NoteSharedSiliconIds(const std::string& familyKey,
                                          const std::vector<DeviceRecord>& devices,
                                          const std::vector<std::size_t>& lines,
                                          const std::string& fileName)
{
    const auto note = [&](std::size_t i, const std::string& id, const DeviceRecord& other,
                          const std::string& otherFamily, const DeviceRecord& taken) {
        const auto file = familyFiles_.find(otherFamily);
        const bool sameFamily = otherFamily == familyKey;
        problems_.push_back(
            fileName + ", line " + std::to_string(lines[i]) + ": silicon id \"" + id + "\" of " +
            devices[i].partName + " (family \"" + familyKey + "\") is also listed for " +
            other.partName +
            (sameFamily ? std::string(" of the same family")
                        : " (family \"" + otherFamily + "\"" +
                              (file != familyFiles_.end() ? ", " + file->second : std::string()) +
                              ")") +
            ": a chip with this id takes the flash size of the chosen device when it lists the "
            "id, else of " + taken.partName + ", " + taken.flashSize + " bytes");
    };
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const DeviceRecord& device = devices[i];
        for (const auto& id : device.siliconIds) {
            // A trailing comma's empty id names no chip.
            if (id.empty() || id == kAmbiguousSiliconId) {
                continue;
            }
            // Inside the family an id matters when it leaves the size open.
            for (std::size_t j = 0; j < i; ++j) {
                if (devices[j].flashSize != device.flashSize && Lists(devices[j], id)) {
                    note(i, id, devices[j], familyKey, devices[j]);
                    break;
                }
            }
            for (const auto& [key, family] : families_) {
                if (key == familyKey) {
                    continue;
                }
                for (const auto& other : family.devices) {
                    if (Lists(other, id)) {
                        // The lookup searches the families in key order.
                        note(i, id, other, key, key < familyKey ? other : device);
                    }
                }
            }
        }
    }
}

HRESULT DeviceDatabase::GetFamilyTexts(std::vector<std::string>& texts) const
{
    texts.clear();
    for (const auto& [key, family] : families_) {
        texts.push_back(family.text);
    }
    return S_OK;
}

HRESULT DeviceDatabase::GetDeviceNames(const std::string& familyText,
                                       std::vector<std::string>& names) const
{
    names.clear();
    for (const auto& [key, family] : families_) {
        if (family.text == familyText) {
            for (const auto& device : family.devices) {
                names.push_back(device.partName);
            }
            return S_OK;
        }
    }
    return E_FAIL;
}

std::string DeviceDatabase::CurrentFamilyText() const
{
    const auto family = families_.find(currentFamily_);
    return family == families_.end() ? std::string() : family->second.text;
}

FamilyRecord& DeviceDatabase::CurrentFamilyEntry()
{
    return families_[currentFamily_]; // created empty when missing
}

void DeviceDatabase::GetDeviceRecord(const std::string& partName, DeviceRecord& record)
{
    for (const auto& device : CurrentFamilyEntry().devices) {
        if (device.partName == partName) {
            record = device;
            return;
        }
    }
}

void DeviceDatabase::SelectDeviceByText(const std::string& text)
{
    const auto& devices = CurrentFamilyEntry().devices;
    auto chosen = std::find_if(devices.begin(), devices.end(),
                               [&](const DeviceRecord& device) { return device.partName == text; });
    if (chosen == devices.end()) {
        chosen = std::find_if(devices.begin(), devices.end(), [&](const DeviceRecord& device) {
            return device.partName.find(text) != std::string::npos;
        });
    }
    if (chosen != devices.end()) {
        activeDevice_ = *chosen;
    }
}

void DeviceDatabase::SelectFamilyByText(const std::string& familyText)
{
    for (const auto& [key, family] : families_) {
        if (family.text == familyText) {
            currentFamily_ = key;
            return;
        }
    }
}

bool DeviceDatabase::SelectFamilyByKey(const std::string& key)
{
    if (families_.find(key) == families_.end()) {
        return false;
    }
    currentFamily_ = key;
    return true;
}

bool DeviceDatabase::SelectDeviceByName(const std::string& text, std::string* refusal)
{
    const auto refuse = [refusal](std::string why) {
        if (refusal) {
            *refusal = std::move(why);
        }
        return false;
    };
    if (text.empty()) {
        return refuse("No device chosen: the device name is empty");
    }
    const auto family = families_.find(currentFamily_);
    if (family == families_.end()) {
        return refuse("No device chosen: no device family is set");
    }
    const auto& devices = family->second.devices;
    // A whole name or part name wins over a name that merely contains the text.
    auto chosen = std::find_if(devices.begin(), devices.end(),
                               [&](const DeviceRecord& device) { return device.name == text; });
    if (chosen == devices.end()) {
        chosen = std::find_if(devices.begin(), devices.end(),
                              [&](const DeviceRecord& device) { return device.partName == text; });
    }
    if (chosen == devices.end()) {
        std::vector<const DeviceRecord*> containing;
        for (const auto& device : devices) {
            if (device.name.find(text) != std::string::npos) {
                containing.push_back(&device);
            }
        }
        if (containing.empty()) {
            return refuse("No device of family " + currentFamily_ + " is named like \"" + text +
                          "\"");
        }
        if (containing.size() > 1) {
            std::string names;
            for (const DeviceRecord* device : containing) {
                names += (names.empty() ? "" : ", ") + device->name;
            }
            return refuse("Device name \"" + text + "\" is ambiguous: " + names);
        }
        activeDevice_ = *containing.front();
        return true;
    }
    activeDevice_ = *chosen;
    return true;
}

std::optional<std::string> DeviceDatabase::FlashSizeOfSiliconId(const std::string& siliconId) const
{
    for (const auto& [key, family] : families_) {
        for (const auto& device : family.devices) {
            if (Lists(device, siliconId)) {
                return device.flashSize;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> DeviceDatabase::FlashSizeOfChip(const std::string& siliconId,
                                                           const DeviceRecord& chosen) const
{
    if (Lists(chosen, siliconId)) {
        return chosen.flashSize;
    }
    return FlashSizeOfSiliconId(siliconId);
}
