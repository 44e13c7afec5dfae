// The test side of the simulated USB pods: the setting for a scope, and the
// simulation library's calls when it is loaded in this process.
#include "UsbSimControl.h"

#include <sstream>

#include "portkit/Simulation.h"
#include "winsupport/Registry.h"

namespace usbsim {

namespace {

HMODULE SimulationLibrary()
{
    // Finds the library only if something in this process has loaded it already; the call loads
    // nothing and takes no reference, so the handle must not be freed.
    return ::GetModuleHandleA("ZelmUsbSim.dll");
}

template <typename Proc> Proc Export(const char* name)
{
    const HMODULE library = SimulationLibrary();
    // Null stands for both a library not loaded and an export not found, so callers test one
    // pointer. The cast is unchecked: Proc must match the export's declaration in ZelmUsbSim.cpp.
    return library
               ? reinterpret_cast<Proc>(reinterpret_cast<void*>(::GetProcAddress(library, name)))
               : nullptr;
}

} // namespace

UsbPodsScope::UsbPodsScope(const std::string& pods)
{
    SetPods(pods);
}

UsbPodsScope::~UsbPodsScope()
{
    const auto key = winsupport::CreateRegKey(HKEY_CURRENT_USER, portkit::kSimulationKey);
    // Backwards, so USB_PODS, which the constructor saves first, is put back last, after the knobs
    // that shape its pods.
    for (std::size_t i = saved_.size(); i-- > 0;) {
        const auto& [name, value] = saved_[i];
        // No value means the name did not exist before the scope; a value of zero bytes did exist
        // and is written back.
        if (value) {
            ::RegSetValueExA(key.Get(), name.c_str(), 0, savedTypes_[i], value->data(),
                             static_cast<DWORD>(value->size()));
        } else {
            ::RegDeleteValueA(key.Get(), name.c_str());
        }
    }
}

void UsbPodsScope::Save(const char* name)
{
    // Only the first save of a name counts: after SetKnob(name, 1) and SetKnob(name, 2), a second
    // save would record the scope's own 1.
    for (const auto& entry : saved_) {
        if (entry.first == name) {
            return;
        }
    }
    const auto key = winsupport::OpenRegKey(HKEY_CURRENT_USER, portkit::kSimulationKey);
    DWORD type = 0;
    DWORD size = 0;
    std::optional<std::vector<BYTE>> value;
    // The first query fetches just type and size, to size the buffer for the second.
    if (key &&
        ::RegQueryValueExA(key.Get(), name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        value.emplace(size);
        ::RegQueryValueExA(key.Get(), name, nullptr, &type, value->data(), &size);
    }
    saved_.emplace_back(name, std::move(value));
    // Pushed even for a missing value (type 0), as the destructor pairs both vectors by index.
    savedTypes_.push_back(type);
}

void UsbPodsScope::SetPods(const std::string& pods)
{
    Save(kUsbPods);
    const auto key = winsupport::CreateRegKey(HKEY_CURRENT_USER, portkit::kSimulationKey);
    if (pods.empty()) {
        ::RegDeleteValueA(key.Get(), kUsbPods);
    } else {
        winsupport::WriteRegString(key.Get(), kUsbPods, pods);
    }
}

void UsbPodsScope::SetKnob(const char* name, DWORD value)
{
    Save(name);
    const auto key = winsupport::CreateRegKey(HKEY_CURRENT_USER, portkit::kSimulationKey);
    winsupport::WriteRegDword(key.Get(), name, value);
}

void UsbPodsScope::SetText(const char* name, const std::string& value)
{
    Save(name);
    const auto key = winsupport::CreateRegKey(HKEY_CURRENT_USER, portkit::kSimulationKey);
    winsupport::WriteRegString(key.Get(), name, value);
}

void UsbPodsScope::ClearKnob(const char* name)
{
    Save(name);
    const auto key = winsupport::CreateRegKey(HKEY_CURRENT_USER, portkit::kSimulationKey);
    ::RegDeleteValueA(key.Get(), name);
}

bool SettleSimulation()
{
    const auto settle = Export<void (*)()>("ZelmUsbSimSettle");
    if (settle) {
        settle();
    }
    return settle != nullptr;
}

std::optional<double> SimulationBusySeconds()
{
    const auto busy = Export<double (*)()>("ZelmUsbSimBusySeconds");
    return busy ? std::optional<double>(busy()) : std::nullopt;
}

std::vector<std::string> SimulationViolations()
{
    const auto take = Export<DWORD (*)(char*, DWORD)>("ZelmUsbSimViolations");
    std::vector<std::string> violations;
    if (!take) {
        return violations;
    }
    std::string text(64 * 1024, '\0');
    take(text.data(), static_cast<DWORD>(text.size()));
    // Reading through c_str() stops at the library's terminating zero, so the buffer's unused
    // zeros make no extra line: "a\nb\n" gives two entries.
    std::istringstream lines(text.c_str());
    for (std::string line; std::getline(lines, line);) {
        violations.push_back(line);
    }
    return violations;
}

} // namespace usbsim
