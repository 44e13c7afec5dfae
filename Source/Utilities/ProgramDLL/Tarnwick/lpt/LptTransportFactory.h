// Lists the parallel ports and makes ready parallel-port transports: port
// opened, FPGA loaded from the install folder's trowel.vxd, link tested.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "IceTransport.h"

class CLptTransportFactory {
public:
    // Appends "LPT1", "LPT2" and "LPT3"; S_OK.
    HRESULT GetPorts(std::vector<std::string>& names) const;

    // S_OK with a ready transport; ICE_E_BADPORT for a name without "LPT";
    // ICE_E_PORTBUSY while another link (of this process or another) holds
    // the port; ICE_E_NOTOPEN for every later failure, with no transport left
    // behind and `why` (when given) saying which step failed: no pod answers,
    // no bitstream (or no key for it), an FPGA that did not configure, a
    // failed link test.
    HRESULT Create(const std::string& portName, const std::string& installFolder,
                   std::unique_ptr<CIceTransport>& transport, std::string* why = nullptr) const;

    static constexpr char kBitstreamFile[] = "trowel.vxd";

private:
    std::vector<std::string> ports_{"LPT1", "LPT2", "LPT3"};
};
