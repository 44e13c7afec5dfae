// The emulator engine as a child process: started hidden with a console of
// its own, in the work folder, with its standard handles on three pipes and
// no other handle inherited; watched through its process handle; and ended
// for certain, so that no engine outlives its link.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "EmuEngineOutput.h"
#include "winsupport/UniqueHandle.h"

class EmuEngineProcess {
public:
    EmuEngineProcess() = default;
    // Ends the engine as End does.
    ~EmuEngineProcess();
    EmuEngineProcess(const EmuEngineProcess&) = delete;
    EmuEngineProcess& operator=(const EmuEngineProcess&) = delete;

    // Runs `program` (a full path) with `commandLine`, never through a shell;
    // false, with `why` and nothing left running, when it does not start.
    bool Start(const std::string& program, const std::string& commandLine,
               const std::string& folder, std::string& why);

    bool Started() const noexcept { return static_cast<bool>(process_); }
    // Signalled once the engine has ended; for waits that watch it.
    HANDLE Handle() const noexcept { return process_.Get(); }
    bool Alive() const noexcept;
    // Why the engine is gone, for failure texts: its exit code and last error line.
    std::string EndText() const;
    EmuEngineOutput& Output() noexcept { return *output_; }

    // Closes the engine's standard input, gives it `grace` milliseconds to
    // end by itself, then terminates it, and waits until it has ended.
    void End(DWORD grace) noexcept;

    // The exit code of an engine that End had to terminate.
    static constexpr DWORD kTerminatedExitCode = 1;

private:
    winsupport::UniqueKernelHandle process_;
    winsupport::UniqueFileHandle input_; // our end of its standard input
    std::unique_ptr<EmuEngineOutput> output_;
};
