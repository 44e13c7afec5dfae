// The engine program's work: the pod model with the chip the command line
// names, serving the link's requests one at a time (wait for the request
// event, copy the request, serve it, write the reply, set the reply event),
// with the fault knobs applied to the requests they name.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "chip/TargetChip.h"
#include "engine/EngineLink.h"
#include "engine/EngineLog.h"
#include "engine/EngineOptions.h"
#include "engine/EngineRequests.h"
#include "pod/PodEvent.h"
#include "pod/PodModel.h"
#include "winsupport/UniqueHandle.h"

namespace zelmsim {

// Exit codes of the engine program.
namespace engine_exit {
constexpr int Done = 0;            // told to end, or its input ended
constexpr int BadCommandLine = 2;  // a line on standard error says why
constexpr int NoSharedObjects = 3; // the link's objects are not there
constexpr int Crashed = 9;         // the -crash knob
} // namespace engine_exit

class Engine {
public:
    Engine(const EngineOptions& options, EngineLink& link);

    // Serves until told to end or until its input ends; the exit code.
    int Run();

    static constexpr char kReplyLinePrefix[] = "TolkRun ok ";
    static constexpr char kFlashImageFile[] = "flash_image.rom";
    static constexpr char kFlashProtectionFile[] = "flash_prot.rom";
    // How often a storm of early reply events sets the event.
    static constexpr DWORD kStormPeriodMs = 5;

private:
    void LogStart();
    void LoadFlashFile(const std::string& name, bool protection);
    void FilesRegisterWritten(std::uint8_t data);
    void WatchInput();
    void LogRequest(std::uint32_t number, const EmuMessage& request, bool inBounds);
    // The -early knob: the reply event set before the reply is written.
    void SignalEarly(std::uint32_t number);
    void Reply(std::uint32_t number, const EmuMessage& reply);
    void WriteReplyLine(std::uint32_t served);
    [[noreturn]] void Hang();

    EngineOptions options_;
    EngineLink& link_;
    EngineLog log_;
    EventLog events_;
    PodModel model_;
    std::unique_ptr<TargetChip> chip_;
    EngineRequests requests_;
    winsupport::UniqueKernelHandle inputEnded_;
};

} // namespace zelmsim
