// Turns a port name "USB/" + serial number into an open USB link: finds the
// pod among the present pods of the two pod interface GUIDs, takes the port's
// lock, opens the pod (the Vorn pod with its firmware download), loads its
// FPGA and has the notify thread watch it for removal.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "IceTransport.h"
#include "UsbNotifyThread.h"
#include "deviceaccess/DeviceAccessTable.h"

namespace UsbPodFiles {
constexpr char kOlderBitstream[] = "/trowel.vxd";
constexpr char kVornBitstream[] = "/linden.vxd";
constexpr char kVornFirmware[] = "/icevornfirmware.fwm";
constexpr char kVornBaseFirmware[] = "/icekeel.fwm";
} // namespace UsbPodFiles

class CUsbTransportFactory {
public:
    // `table` null: the device-access table the simulation setting selects.
    explicit CUsbTransportFactory(const DeviceAccessTable* table = nullptr) noexcept : table_(table)
    {
    }

    // S_OK with the open link in `out`. ICE_E_BADPORT when no present pod
    // has the name (or the pod opened shows another serial), ICE_E_PORTBUSY
    // when another link holds the port (nothing is sent to the pod), and
    // ICE_E_NOTOPEN when the pod cannot be opened or its FPGA loaded, with
    // `why` (when given) saying which. On every failure the port is free
    // again and `out` empty.
    HRESULT Create(const std::string& portName, std::unique_ptr<CIceTransport>& out,
                   const std::shared_ptr<CUsbNotifyThread>& thread,
                   const std::string& installFolder, std::string* why = nullptr);

private:
    const DeviceAccessTable* table_;
};
