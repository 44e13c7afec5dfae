// The names of the simulated USB pods' values in the simulation setting
// (documented in sim/README.md), for the library and for tests alike.
#pragma once

namespace usbsim {

inline constexpr char kUsbPods[] = "USB_PODS";
// Knobs of every simulated USB pod (see zelmsim::usb::UsbPodFaults).
inline constexpr char kKnobSilentEndpoint[] = "USB_SILENT_ENDPOINT";
inline constexpr char kKnobSilent[] = "USB_SILENT";
inline constexpr char kKnobStallEndpoint[] = "USB_STALL_ENDPOINT";
inline constexpr char kKnobStallRequest[] = "USB_STALL_REQUEST";
inline constexpr char kKnobShortReply[] = "USB_SHORT_REPLY";
inline constexpr char kKnobUnplugAfterBytes[] = "USB_UNPLUG_AFTER_BYTES";
inline constexpr char kKnobReenumerateInFlight[] = "USB_REENUMERATE_IN_FLIGHT";
inline constexpr char kKnobNeverReenumerate[] = "USB_NEVER_REENUMERATE";
inline constexpr char kKnobReenumerateDelayMs[] = "USB_REENUMERATE_DELAY_MS";
inline constexpr char kKnobRemoteWakeup[] = "USB_REMOTE_WAKEUP";
inline constexpr char kKnobVornFirmwareRunning[] = "USB_VORN_FIRMWARE_RUNNING";
inline constexpr char kKnobLogicVersion[] = "USB_LOGIC_VERSION";
inline constexpr char kKnobStatusByte12[] = "USB_STATUS_BYTE12";
inline constexpr char kKnobNoEndpoint2[] = "USB_NO_ENDPOINT_2";
inline constexpr char kKnobEndpoint82[] = "USB_ENDPOINT_82";
inline constexpr char kKnobSerialReply[] = "USB_SERIAL_REPLY"; // REG_BINARY
inline constexpr char kKnobFailPipeStart[] = "USB_FAIL_PIPE_START";
// The language list: the low word's language, then the high word's if not 0.
inline constexpr char kKnobLanguages[] = "USB_LANGUAGES";

} // namespace usbsim
