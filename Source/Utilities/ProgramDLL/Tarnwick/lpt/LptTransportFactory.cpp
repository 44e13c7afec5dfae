// The parallel-port transport factory.
#include "LptTransportFactory.h"

#include <optional>

#include "AsciiText.h"
#include "FpgaBitstream.h"
#include "LptTransport.h"
#include "PodLinkErrors.h"

HRESULT CLptTransportFactory::GetPorts(std::vector<std::string>& names) const
{
    names.insert(names.end(), ports_.begin(), ports_.end());
    return S_OK;
}

HRESULT CLptTransportFactory::Create(const std::string& portName, const std::string& installFolder,
                                     std::unique_ptr<CIceTransport>& transport,
                                     std::string* why) const
{
    transport.reset();
    if (ToUpperAscii(portName).find("LPT") == std::string::npos) {
        return ICE_E_BADPORT;
    }
    // One link per port, in this process as in any other: a second link
    // would interleave its records with the first one's on the same pod.
    const std::string port = CLptTransport::PortNameOf(CLptTransport::PortIndexOf(portName));
    PortLock lock = PortLock::Acquire(port);
    if (!lock) {
        return ICE_E_PORTBUSY;
    }
    const std::string bitstreamPath = installFolder + "\\" + kBitstreamFile;
    auto lpt = std::make_unique<CLptTransport>(portName, std::move(lock));
    // The failing step's text; none when the link is ready.
    const std::optional<std::string> failed = [&]() -> std::optional<std::string> {
        if (!lpt->IsLinkOpen()) {
            return lpt->OpenFailure();
        }
        ByteVector bitstream;
        std::string failure;
        if (!ReadFpgaBitstream(bitstreamPath, bitstream, &failure)) {
            return failure;
        }
        if (lpt->ProgramFPGA(bitstream.data(), static_cast<std::uint32_t>(bitstream.size())) !=
            S_OK) {
            return lpt->OpenFailure();
        }
        if (lpt->TestLink(failure) != S_OK) {
            return failure;
        }
        return std::nullopt;
    }();
    if (failed) {
        if (why) {
            *why = *failed;
        }
        return ICE_E_NOTOPEN;
    }
    transport = std::move(lpt);
    return S_OK;
}
