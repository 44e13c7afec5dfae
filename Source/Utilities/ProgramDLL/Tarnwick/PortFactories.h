// The port factories by kind of port name: which one opens a link for a
// name, and the pod port list they give together with the USB notify thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "IceTransport.h"

class CUsbNotifyThread;

// What kind of link a transport is, where it matters to the COM object.
enum class LinkKind { None, Other, Usb, Emulator };

struct OpenedLink {
    std::unique_ptr<CIceTransport> transport;
    LinkKind kind = LinkKind::None;
    // Why the link did not open, when the factory could say more than its code.
    std::string failure;
};

// Opens a link by the kind of port an upper-case name begins with ("LPT",
// "USB", "NIL", "EMU"): S_OK with a transport, else the factory's failure and
// no transport. ICE_E_BADPORT for a name of no known kind.
HRESULT OpenPodLink(const std::string& portName, const std::string& installFolder,
                    const std::shared_ptr<CUsbNotifyThread>& notifyThread, OpenedLink& link);

// Ends the port list in place of the USB pods when the simulation setting
// names pods and the library that serves them is missing: a user who asked
// for the pods sees why there are none. It opens nothing.
inline constexpr char kUsbSimulationMissingEntry[] = "USB: ZelmUsbSim.dll missing";

// The parallel ports, then the USB pods the thread finds now. Call it holding
// the thread's lock, which guards the list the thread keeps.
HRESULT ListPodPorts(CUsbNotifyThread& notifyThread, std::vector<std::string>& ports);
