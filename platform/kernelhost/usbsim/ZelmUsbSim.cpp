// ZelmUsbSim.dll: the simulation library the pod link loads from its own
// folder when the simulation setting names USB pods. One simulation per
// process, made at the first call and kept for the process's life (handles
// may outlive any caller): the kernel host running the driver over the pods
// the setting names, following the setting as it changes. Beside the
// table, three calls for tests and the benchmark (see sim/README.md).
#include <atomic>
#include <cstring>
#include <string>

#include "UsbPodsSetting.h"
#include "kernelhost/MemoryGuards.h"
#include "winsupport/ModuleFolder.h"

namespace {

constexpr DWORD kNoticesSentWithinMs = 10000;

struct Simulation {
    explicit Simulation(const std::wstring& systemRoot) : access(systemRoot), follower(access)
    {
        access.BeforeLooking([this] { follower.CatchUp(); });
    }
    usbsim::SimulatedDeviceAccess access;
    usbsim::SettingFollower follower;
};

// Set once the simulation stands, for the thread-end notice below.
std::atomic<Simulation*> gSimulation = nullptr;

Simulation& Instance()
{
    static Simulation* simulation = [] {
        // The library stands in for the system in programs and scripts, so
        // its kernel host checks memory by guard bytes, not page by page;
        // the driver's own tests on the host keep the page guards.
        kernelhost::UsePageGuards(false);
        const std::string folder =
            winsupport::ModuleFolderOf(reinterpret_cast<const void*>(&Instance));
        auto* made = new Simulation(std::wstring(folder.begin(), folder.end()) + L"SystemRoot");
        gSimulation = made;
        return made;
    }();
    return *simulation;
}

} // namespace

// A thread that ends with requests pending has them cancelled and waits
// for them, as on the platform: a request the driver cannot end keeps the
// thread, and so its process, from ending. (At the process's own end the
// other threads are gone before any notice: only threads that end by
// themselves are seen here.)
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_THREAD_DETACH) {
        if (Simulation* simulation = gSimulation.load()) {
            simulation->access.EndThread(::GetCurrentThreadId());
        }
    }
    return TRUE;
}

extern "C" {

// The device-access table, or null for a caller whose table is larger.
__declspec(dllexport) const DeviceAccessTable* GetDeviceAccessTable(DWORD tableSize)
{
    if (tableSize > sizeof(DeviceAccessTable)) {
        return nullptr;
    }
    return &Instance().access.Table();
}

// Takes the setting as it stands now and returns once the pods it names
// have arrived or left, booted pods back as their new kind, and the notices
// of it have reached their windows.
__declspec(dllexport) void ZelmUsbSimSettle()
{
    Instance().follower.Apply();
    // Bounded, so that a window that never answers cannot hang a test.
    Instance().access.WaitForNotices(kNoticesSentWithinMs);
}

// The seconds the table has had this process's work in hand so far, its
// calls and its pending requests (for the benchmark: time in the simulated
// driver and pods is the system's and the device's, not the program's).
__declspec(dllexport) double ZelmUsbSimBusySeconds()
{
    return Instance().access.BusySeconds();
}

// The broken driver rules found since the last call, one per line, cut to
// the buffer with a terminating zero; the answer is how many there were.
__declspec(dllexport) DWORD ZelmUsbSimViolations(char* buffer, DWORD size)
{
    const auto violations = Instance().access.Bench().TakeViolations();
    std::string text;
    for (const std::string& violation : violations) {
        text += violation + "\n";
    }
    if (buffer && size) {
        const std::size_t count = std::min<std::size_t>(text.size(), size - 1);
        std::memcpy(buffer, text.data(), count);
        buffer[count] = '\0';
    }
    return static_cast<DWORD>(violations.size());
}

} // extern "C"
