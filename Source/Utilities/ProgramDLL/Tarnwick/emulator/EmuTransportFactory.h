// Makes emulator transports from "emu_" port names: the chip picks the
// engine's chip and flash input file, the name's folders (or the defaults)
// where the engine runs from and in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "IceTransport.h"

class CEmuTransportFactory {
public:
    // "emu_" + chip, optionally "|" + tools folder + "|" + work folder (with
    // one "|", both are the text after it). The chip part is lower-cased.
    struct PortParts {
        std::string chip;
        std::string toolsFolder; // default: install folder + "\tools\emu"
        std::string workFolder;  // default: "."
    };
    static PortParts Split(const std::string& portName, const std::string& installFolder);

    struct Chip {
        const char* chipPart;       // "emu_fenwick"
        const char* engineChip;     // "fenwick"
        const char* flashInputFile; // "flash_fenwick.in"
    };
    // The chip of a lower-case chip part, or null.
    static const Chip* FindChip(const std::string& chipPart);

    // Appends "EMU_FENWICK", "EMU_RUSKIN", "EMU_OSPRY" and "EMU_TAMBOUR"; S_OK.
    HRESULT GetPorts(std::vector<std::string>& names) const;

    // S_OK with a transport whose engine runs; ICE_E_NOTOPEN, with nothing
    // started and no transport, for an unknown chip or an engine that cannot
    // be started, and `why` (when given) saying which.
    HRESULT Create(const std::string& portName, std::unique_ptr<CIceTransport>& out,
                   const std::string& installFolder, std::string* why = nullptr) const;
};
