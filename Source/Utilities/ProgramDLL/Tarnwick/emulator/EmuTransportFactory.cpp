// The emulator transport factory.
#include "EmuTransportFactory.h"

#include <algorithm>
#include <array>

#include "AsciiText.h"
#include "EmuTransport.h"
#include "PodLinkErrors.h"

namespace {

// Turns a port name into a running emulator transport. Split takes the name apart into chip and
// folders, FindChip looks the lower-cased chip up in this table, and Create launches the engine
// with the chip and flash input file of the matching row. GetPorts lists the same rows in upper
// case, which Create accepts because Split lower-cases the chip part again.
constexpr std::array<CEmuTransportFactory::Chip, 4> kChips{{
    {"emu_fenwick", "fenwick", "flash_fenwick.in"},
    {"emu_ruskin", "ruskin", "flash_ruskin.in"},
    {"emu_ospry", "ospry", "flash_ospry.in"},
    {"emu_tambour", "tambour", "flash_tambour.in"},
}};

} // namespace

CEmuTransportFactory::PortParts CEmuTransportFactory::Split(const std::string& portName,
                                                            const std::string& installFolder)
{
    PortParts parts{ToLowerAscii(portName.substr(0, portName.find('|'))),
                    installFolder + "\\tools\\emu", "."};
    // All text between the first and the last bar is the tools folder: "emu_ruskin|C:\t|D:\w"
    // gives "C:\t" and "D:\w". An empty folder text stays empty and does not fall back to the
    // default.
    const std::size_t first = portName.find('|');
    if (first != std::string::npos) {
        const std::size_t last = portName.rfind('|');
        parts.workFolder = portName.substr(last + 1);
        parts.toolsFolder =
            first == last ? parts.workFolder : portName.substr(first + 1, last - first - 1);
    }
    return parts;
}

const CEmuTransportFactory::Chip* CEmuTransportFactory::FindChip(const std::string& chipPart)
{
    // The comparison is by content and case-sensitive, so the name must already be lower-cased.
    // The pointer handed out refers to the static table, and callers must not free it.
    const auto found = std::find_if(kChips.begin(), kChips.end(),
                                    [&](const Chip& chip) { return chipPart == chip.chipPart; });
    return found == kChips.end() ? nullptr : &*found;
}

HRESULT CEmuTransportFactory::GetPorts(std::vector<std::string>& names) const
{
    for (const Chip& chip : kChips) {
        names.push_back(ToUpperAscii(chip.chipPart));
    }
    return S_OK;
}

HRESULT CEmuTransportFactory::Create(const std::string& portName,
                                     std::unique_ptr<CIceTransport>& out,
                                     const std::string& installFolder, std::string* why) const
{
    out.reset();
    const auto notOpen = [why](std::string text) {
        if (why) {
            *why = std::move(text);
        }
        return ICE_E_NOTOPEN;
    };
    const PortParts parts = Split(portName, installFolder);
    const Chip* chip = FindChip(parts.chip);
    if (!chip) {
        return notOpen("no emulated chip \"" + parts.chip +
                       "\": the chips are emu_fenwick, emu_ruskin, emu_ospry and emu_tambour");
    }
    auto transport = std::make_unique<CEmuTransport>();
    // The transport stays local until Launch succeeds. On a failure it is destroyed on return,
    // after its failure text was copied, and `out` keeps the null set at the start.
    if (!transport->IsLinkOpen() || !transport->Launch(parts.toolsFolder, parts.workFolder,
                                                       chip->engineChip, chip->flashInputFile)) {
        return notOpen("the emulator engine was not started: " + transport->LaunchFailure());
    }
    out = std::move(transport);
    return S_OK;
}
