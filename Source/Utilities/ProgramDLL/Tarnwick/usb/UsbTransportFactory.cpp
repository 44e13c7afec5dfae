// Opening a USB link by port name.
#include "UsbTransportFactory.h"

#include <optional>

#include "FpgaBitstream.h"
#include "PodInterfaceGuids.h"
#include "PodLinkErrors.h"
#include "UsbTransport.h"

namespace {

// The pod of a port name: its GUID and its position among the GUID's present
// interfaces, as the device library counts them.
struct FoundPod {
    const GUID* guid = nullptr;
    std::uint32_t index = 0;
};

std::optional<FoundPod> FindPod(CUsbNotifyThread& thread, const std::string& portName)
{
    for (const GUID& guid : kPodInterfaceGuids) {
        std::vector<UsbPodPort> pods;
        if (FAILED(thread.ListPods(guid, pods))) {
            continue; // a booting pod keeps this GUID's list back
        }
        for (const UsbPodPort& pod : pods) {
            if (pod.name == portName) {
                return FoundPod{&guid, pod.index};
            }
        }
    }
    return std::nullopt;
}

} // namespace

HRESULT CUsbTransportFactory::Create(const std::string& portName,
                                     std::unique_ptr<CIceTransport>& out,
                                     const std::shared_ptr<CUsbNotifyThread>& thread,
                                     const std::string& installFolder, std::string* why)
{
    out.reset();
    const auto notOpen = [why](std::string text) {
        if (why) {
            *why = std::move(text);
        }
        return ICE_E_NOTOPEN;
    };
    try {
        const std::optional<FoundPod> found = thread ? FindPod(*thread, portName) : std::nullopt;
        if (!found || found->index > 0xFF) {
            return ICE_E_BADPORT;
        }
        PortLock lock = PortLock::Acquire(portName);
        if (!lock) {
            return ICE_E_PORTBUSY;
        }
        const bool vorn = IsEqualGUID(*found->guid, kVornPodInterfaceGuid) != 0;
        std::unique_ptr<CUsbTransport> transport = vorn
                                                       ? std::make_unique<CVornUsbTransport>(table_)
                                                       : std::make_unique<CUsbTransport>(table_);
        const std::string basePath = vorn ? installFolder + UsbPodFiles::kVornBaseFirmware : "";
        const std::string firmwarePath = vorn ? installFolder + UsbPodFiles::kVornFirmware : "";
        const std::string bitstreamPath =
            installFolder + (vorn ? UsbPodFiles::kVornBitstream : UsbPodFiles::kOlderBitstream);

        // From here every return lets the transport go, and the port with it.
        const HRESULT opened =
            transport->Init(static_cast<std::uint8_t>(found->index), *found->guid, portName,
                            basePath, firmwarePath, std::move(lock));
        if (opened == ICE_E_BADPORT) {
            return ICE_E_BADPORT;
        }
        if (FAILED(opened) || !transport->IsLinkOpen()) {
            return notOpen("the USB pod could not be opened");
        }
        // Watched before the FPGA load: a pod gone before the watch began
        // fails the load, and one that goes later closes the link, so no
        // removal falls between the two and leaves the link open on no pod.
        transport->WatchRemoval(thread);
        ByteVector bitstream;
        std::string failure;
        if (!ReadFpgaBitstream(bitstreamPath, bitstream, &failure)) {
            return notOpen(failure);
        }
        if (FAILED(transport->ProgramFPGA(bitstream.data(),
                                          static_cast<std::uint32_t>(bitstream.size())))) {
            return notOpen("the pod's FPGA did not take its bitstream");
        }
        if (!transport->IsLinkOpen()) {
            return notOpen("the USB pod left before its link was ready");
        }
        out = std::move(transport);
        return S_OK;
    } catch (...) {
        return ICE_E_BADPORT;
    }
}
