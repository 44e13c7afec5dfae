// Opening a link by port name and listing the pod ports.
#include "PortFactories.h"

#include "NilTransport.h"
#include "PodLinkErrors.h"
#include "UsbNotifyThread.h"
#include "emulator/EmuTransportFactory.h"
#include "lpt/LptTransportFactory.h"
#include "usb/UsbTransportFactory.h"
#include "winsupport/ErrorPropagation.h"

namespace {

// A factory's answer: a failure, or a success without a transport, opens nothing.
HRESULT Opened(HRESULT hr, std::unique_ptr<CIceTransport>& transport, LinkKind kind,
               OpenedLink& link)
{
    // A missing transport with a success code becomes E_FAIL, so S_OK from here guarantees that
    // link holds one.
    if (FAILED(hr) || !transport) {
        return FAILED(hr) ? hr : E_FAIL;
    }
    link.transport = std::move(transport);
    link.kind = kind;
    return S_OK;
}

} // namespace

HRESULT OpenPodLink(const std::string& portName, const std::string& installFolder,
                    const std::shared_ptr<CUsbNotifyThread>& notifyThread, OpenedLink& link)
{
    // Drops the previous transport before a new one is created, so the two do not compete for the
    // same port.
    link = OpenedLink{};
    // The match is case-sensitive: "LPT1" is accepted, "lpt1" ends in ICE_E_BADPORT. A name
    // shorter than three characters is no error for substr and ends there too.
    const std::string kind = portName.substr(0, 3);
    std::unique_ptr<CIceTransport> transport;
    if (kind == "LPT") {
        HRESULT hr = CLptTransportFactory().Create(portName, installFolder, transport,
                                                   &link.failure);
        if (SUCCEEDED(hr)) {
            // Only this kind is tested before it is handed over; if the test fails, the transport
            // is destroyed on return and its code is passed on.
            hr = transport ? transport->TransportIntegrity() : E_FAIL;
        }
        return Opened(hr, transport, LinkKind::Other, link);
    }
    if (kind == "USB") {
        // The pods are opened through the table the thread lists them from.
        const HRESULT hr =
            CUsbTransportFactory(notifyThread ? notifyThread->DeviceTable() : nullptr)
                .Create(portName, transport, notifyThread, installFolder, &link.failure);
        return Opened(hr, transport, LinkKind::Usb, link);
    }
    if (kind == "NIL") {
        transport = std::make_unique<CNilTransport>();
        return Opened(S_OK, transport, LinkKind::Other, link);
    }
    if (kind == "EMU") {
        const HRESULT hr =
            CEmuTransportFactory().Create(portName, transport, installFolder, &link.failure);
        return Opened(hr, transport, LinkKind::Emulator, link);
    }
    return ICE_E_BADPORT;
}

HRESULT ListPodPorts(CUsbNotifyThread& notifyThread, std::vector<std::string>& ports)
{
    std::vector<std::string> usbNames;
    // Refreshing into a local list first means a failure here leaves ports untouched, and lets the
    // USB names follow the parallel ports.
    RETURN_IF_FAILED(notifyThread.Refresh(usbNames));
    RETURN_IF_FAILED(CLptTransportFactory().GetPorts(ports));
    ports.insert(ports.end(), usbNames.begin(), usbNames.end());
    // Adds a marker entry at the end of the list, after the real ports.
    if (notifyThread.SimulationUnavailable()) {
        ports.push_back(kUsbSimulationMissingEntry);
    }
    return S_OK;
}
