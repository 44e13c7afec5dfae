// The test side of the simulated USB pods, for any test program or process:
// the setting that names the pods and their knobs (which every process that
// uses the simulation follows), and the two calls of the simulation library
// loaded in this process.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include "UsbPodsKnobs.h"

namespace usbsim {

// Sets USB_PODS (and any knob set through it) for a scope; the values it
// changed are put back (or removed) at its end.
class UsbPodsScope {
public:
    // pods: "F105:AB12,F107:X1"; empty: none (the simulation off).
    explicit UsbPodsScope(const std::string& pods);
    ~UsbPodsScope();
    UsbPodsScope(const UsbPodsScope&) = delete;
    UsbPodsScope& operator=(const UsbPodsScope&) = delete;

    // Plugs and unplugs pods: the pods present are those named now.
    void SetPods(const std::string& pods);
    // A DWORD knob (such as USB_SILENT_ENDPOINT), or its removal.
    void SetKnob(const char* name, DWORD value);
    // A text value (such as LOG_FILE).
    void SetText(const char* name, const std::string& value);
    void ClearKnob(const char* name);

private:
    void Save(const char* name);

    std::vector<std::pair<std::string, std::optional<std::vector<BYTE>>>> saved_;
    std::vector<DWORD> savedTypes_;
};

// When this process has the simulation library loaded: takes the setting
// as it stands and waits for the pods to settle (false when not loaded).
bool SettleSimulation();
// The seconds during which the library (the simulated driver and pods) had
// this process's calls or requests in hand so far, when it is loaded.
std::optional<double> SimulationBusySeconds();
// The broken driver rules the library's kernel host found since the last call.
std::vector<std::string> SimulationViolations();

} // namespace usbsim
