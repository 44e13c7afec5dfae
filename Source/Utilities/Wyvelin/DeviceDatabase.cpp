// Loading and looking up the device and programmer database.
#include "DeviceDatabase.h"

#include <algorithm>
#include <cstdlib>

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
        const std::string& mode = Field(fields, 5);
        if (!mode.empty() && !IsDecimal(mode)) {
            skip("the mode mask \"" + mode + "\" is not a number");
            return;
        }
        if (type == 1) {
            const std::string& index = Field(fields, 3);
            if (Field(fields, 1).empty()) {
                skip("a family line needs a key");
            } else if (familyLine != 0) {
                // The file's devices belong to its one family: a second family
                // line would take them all.
                skip("a second family line (the file's family \"" + familyKey + "\" is on line " +
                     std::to_string(familyLine) + ")");
            } else if (!index.empty() && !IsDecimal(index)) {
                skip("the family index \"" + index + "\" is not a number");
            } else {
                familyKey = fields[1];
                familyText = Field(fields, 2);
                familyLine = line;
                familyIndex = index.empty() ? familyIndex : DecimalValue(index);
                modeMask = mode.empty() ? modeMask : DecimalValue(mode);
            }
            return;
        }
        const std::string& flashSize = Field(fields, 4);
        if (Field(fields, 1).empty() || Field(fields, 2).empty()) {
            skip("a device line needs a name and a part name");
            return;
        }
        if (!IsDecimal(flashSize) || DecimalValue(flashSize) <= 0) {
            skip("the flash size \"" + flashSize + "\" is not a number of bytes");
            return;
        }
        const auto same = std::find_if(devices.begin(), devices.end(),
                                       [&](const auto& device) { return device.partName == fields[2]; });
        if (same != devices.end()) {
            skip("device " + fields[2] + " is listed again (first on line " +
                 std::to_string(deviceLines[same - devices.begin()]) + ")");
            return;
        }
        modeMask = mode.empty() ? modeMask : DecimalValue(mode);
        std::vector<std::string> siliconIds;
        for (size_t i = 6; i < fields.size(); ++i) {
            std::string id = fields[i];
            std::replace(id.begin(), id.end(), '_', ' ');
            siliconIds.push_back(std::move(id));
        }
        devices.push_back(DeviceRecord{fields[1], fields[2], fields[3], flashSize, modeMask, familyIndex,
                                       std::move(siliconIds)});
        deviceLines.push_back(line);
    });
    if (familyLine == 0 && devices.empty()) {
        // Listing it would show a family without a name or a device.
        problems_.push_back(fileName + ": no family line and no device: the file adds nothing");
        return S_OK;
    }
    // Files come in the order the file search gives: a second definition of
    // a family takes the place of the first, which is said, never silent.
    if (familyLine == 0 && !devices.empty()) {
        problems_.push_back(fileName + ": no family line (1,key,text,index): its devices are "
                            "filed under a family without a name");
    }
    const auto defined = familyFiles_.find(familyKey);
    if (defined != familyFiles_.end()) {
        problems_.push_back((familyLine ? where(familyLine) : fileName + ": ") + "family \"" +
                            familyKey + "\" is defined again: its devices replace those of " +
                            defined->second);
    }
    NoteSharedSiliconIds(familyKey, devices, deviceLines, fileName);
    familyFiles_[familyKey] = fileName;
    FamilyRecord& family = families_[familyKey];
    family.text = familyText;
    family.devices = std::move(devices);
    return S_OK;
}

void DeviceDatabase::NoteSharedSiliconIds(const std::string& familyKey,
                                          const std::vector<DeviceRecord>& devices,
                                          const std::vector<std::size_t>& lines,
                                          const std::string& fileName)
{
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const DeviceRecord& device = devices[i];
        for (const auto& id : device.siliconIds) {
            // A trailing comma's empty id names no chip.
            if (id.empty() || id == kAmbiguousSiliconId) {
                continue;
            }
            for (const auto& [key, family] : families_) {
                if (key == familyKey) {
                    continue;
                }
                for (const auto& other : family.devices) {
                    if (std::find(other.siliconIds.begin(), other.siliconIds.end(), id) ==
                        other.siliconIds.end()) {
                        continue;
                    }
                    // The lookup searches the families in key order.
                    const DeviceRecord& taken = key < familyKey ? other : device;
                    const auto file = familyFiles_.find(key);
                    problems_.push_back(
                        fileName + ", line " + std::to_string(lines[i]) + ": silicon id \"" + id +
                        "\" of " + device.partName + " (family \"" + familyKey +
                        "\") is also listed for " + other.partName + " (family \"" + key + "\"" +
                        (file != familyFiles_.end() ? ", " + file->second : std::string()) +
                        "): a chip with this id is taken for " + taken.partName + ", " +
                        taken.flashSize + " bytes");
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
            if (std::find(device.siliconIds.begin(), device.siliconIds.end(), siliconId) !=
                device.siliconIds.end()) {
                return device.flashSize;
            }
        }
    }
    return std::nullopt;
}
