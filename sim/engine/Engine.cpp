// The engine program's request loop and its knobs.
#include "engine/Engine.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "EmuEngineEndNotice.h"

#include "chip/ChipPreset.h"
#include "engine/FlashFileText.h"
#include "portkit/Simulation.h"

namespace zelmsim {

namespace {

// A missing file and an empty one both give an empty text; only found tells them apart.
std::string ReadFile(const std::string& path, bool& found)
{
    std::ifstream file(path, std::ios::binary);
    found = static_cast<bool>(file);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The named notice of a lingering engine (EmuEngineEndNotice.h); it goes
// with the process.
winsupport::UniqueKernelHandle PublishEndNotice(DWORD giveUpMs)
{
    // The mapping has no file behind it and lasts only while a handle is open, so the caller must
    // keep the returned handle for as long as the notice should be readable.
    winsupport::UniqueKernelHandle mapping(
        ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                             sizeof(EmuEngineEndNotice), kEmuEngineEndNoticeName));
    if (!mapping) {
        return mapping;
    }
    const winsupport::UniqueMappedView view(
        ::MapViewOfFile(mapping.Get(), FILE_MAP_WRITE, 0, 0, sizeof(EmuEngineEndNotice)));
    if (view) {
        FILETIME now{};
        ::GetSystemTimeAsFileTime(&now);
        EmuEngineEndNotice notice;
        notice.processId = ::GetCurrentProcessId();
        // File times count in units of 100 ns, hence 10000 per millisecond: 5000 ms add
        // 50,000,000. The cast comes before the multiplication, because 32 bits would overflow
        // beyond about 429 seconds.
        notice.endsAtUtc = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32 |
                            now.dwLowDateTime) +
                           static_cast<std::uint64_t>(giveUpMs) * 10000;
        std::memcpy(view.Get(), &notice, sizeof notice);
    }
    return mapping;
}

std::string CurrentFolder()
{
    char folder[MAX_PATH];
    const DWORD length = ::GetCurrentDirectoryA(sizeof folder, folder);
    // A buffer that is too small makes the call return the size it needs, which is not below
    // sizeof folder; that case and the failure value 0 both give the question mark.
    return length > 0 && length < sizeof folder ? std::string(folder, length) : std::string("?");
}

} // namespace

Engine::Engine(const EngineOptions& options, EngineLink& link)
    : options_(options), link_(link), log_(options.knobs.logFile), requests_(model_),
      inputEnded_(::CreateEventA(nullptr, TRUE, FALSE, nullptr))
{
    const portkit::ChipSetup setup = portkit::ReadChipSetup();
    ChipFaults faults = setup.faults;
    faults.startAcquired = true; // the engine runs the chip itself: no acquire needed
    // The chip option must lead to a preset that FindChipPreset knows, as its result is
    // dereferenced at once.
    chip_ = std::make_unique<TargetChip>(*FindChipPreset(EngineChipPreset(options.chip)),
                                         PortLog(events_, 0), faults);
    chip_->AttachTo(model_);
    if (!setup.stateFile.empty()) {
        // The path is copied into the listener because setup is gone by the time the chip first
        // reports.
        chip_->SetStateListener([path = setup.stateFile](const TargetChip& chip) {
            portkit::WriteChipStateFile(path, chip);
        });
    }
    // This callback and the next one hold a pointer to the engine, so it must stay at its address
    // while they are in use.
    events_.SetSink([this](const PodEvent& event) { log_.Line("chip " + event.Describe()); });
    requests_.OnFilesRegister([this](std::uint8_t data) { FilesRegisterWritten(data); });
}

void Engine::LogStart()
{
    log_.Line(std::string("command-line ") + ::GetCommandLineA());
    log_.Line("folder " + CurrentFolder());
    log_.Line("chip " + options_.chip + " (" + EngineChipPreset(options_.chip) + ")");
    // GetHandleInformation succeeds only for a handle that is open in this process, so the line
    // shows whether the given number means anything here.
    if (options_.knobs.probeHandle) {
        DWORD flags = 0;
        const auto handle =
            reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(*options_.knobs.probeHandle));
        char text[64];
        std::snprintf(text, sizeof text, "probe 0x%llX %s",
                      static_cast<unsigned long long>(*options_.knobs.probeHandle),
                      ::GetHandleInformation(handle, &flags) ? "valid" : "invalid");
        log_.Line(text);
    }
}

// Replaces the chip's flash (or protection) by a flash file of the current
// folder; a missing or malformed file changes nothing.
void Engine::LoadFlashFile(const std::string& name, bool protection)
{
    bool found = false;
    const auto bytes = ParseFlashFileText(ReadFile(name, found));
    const std::string file = std::string(protection ? "protection" : "flash") + " file " + name;
    // Tested before the parse result, since a missing file also arrives as an empty text and would
    // otherwise be logged for the wrong reason.
    if (!found) {
        log_.Line(file + " missing: ignored");
        return;
    }
    // The load functions refuse data that does not fit before they touch anything, so the chip
    // keeps its old contents on every path into this branch.
    if (!bytes || !(protection ? chip_->LoadProtection(*bytes) : chip_->LoadFlash(*bytes))) {
        log_.Line(file + " malformed or larger than the chip: ignored");
        return;
    }
    log_.Line(file + " loaded: " + std::to_string(bytes->size()) + " bytes");
    // A load is not a quiet point by itself; without this the state listener would hear of it only
    // at a later one.
    chip_->FlushState();
}

void Engine::FilesRegisterWritten(std::uint8_t data)
{
    // Other values are ignored.
    if (data == 0x10) {
        LoadFlashFile(kFlashImageFile, false);
    } else if (data == 0x20) {
        LoadFlashFile(kFlashProtectionFile, true);
    }
}

// The end of standard input means the client is gone. A hung engine does not
// notice, and lingers only a while, saying meanwhile when it ends.
void Engine::WatchInput()
{
    // Reading standard input blocks, so it needs a thread of its own beside the wait in Run.
    // Incoming bytes are dropped; the loop ends when a read fails or delivers nothing.
    std::thread([hung = options_.knobs.Hung(), giveUpMs = options_.knobs.giveUpMs,
                 ended = inputEnded_.Get()] {
        char buffer[256];
        DWORD read = 0;
        while (
            ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &read, nullptr) &&
            read > 0) {
        }
        if (hung) {
            // Hang never looks at the event, so the process has to be ended from this thread. The
            // local handle keeps the notice readable during the sleep.
            const winsupport::UniqueKernelHandle notice = PublishEndNotice(giveUpMs);
            ::Sleep(giveUpMs);
            ::ExitProcess(engine_exit::Done);
        }
        ::SetEvent(ended);
    }).detach();
}

void Engine::LogRequest(std::uint32_t number, const EmuMessage& request, bool inBounds)
{
    std::string line = "request " + std::to_string(number) + " type " +
                       std::to_string(request.type) + " reserved " +
                       std::to_string(request.reserved) + " length " +
                       std::to_string(request.length);
    // The payload is printed only for a length within bounds, as any other length does not say how
    // many bytes belong to it.
    if (!inBounds) {
        line += " out of bounds";
    } else if (request.length > 0) {
        line += " payload " + EngineLog::Hex(request.payload.data(), request.Payload().size());
    }
    log_.Line(line);
}

void Engine::Hang()
{
    log_.Line("hung");
    for (;;) {
        ::Sleep(INFINITE);
    }
}

void Engine::SignalEarly(std::uint32_t number)
{
    const EngineKnobs& k = options_.knobs;
    log_.Line("reply " + std::to_string(number) + " signalled before it is written");
    if (!k.earlyStorm) {
        ::SetEvent(link_.ReplyEvent());
        ::Sleep(k.earlyMs);
        return;
    }
    // In a storm the event is set again every kStormPeriodMs, and at least once even if earlyMs is
    // 0.
    const ULONGLONG until = ::GetTickCount64() + k.earlyMs;
    do {
        ::SetEvent(link_.ReplyEvent());
        ::Sleep(kStormPeriodMs);
    } while (::GetTickCount64() < until);
}

void Engine::Reply(std::uint32_t number, const EmuMessage& reply)
{
    const EngineKnobs& k = options_.knobs;
    // The order matters here: interrupt, delay and early signals all come before the reply is
    // written, and the regular signal comes after the mutex is released.
    if (k.irqAfter == number) {
        requests_.RaiseInterrupt();
    }
    if (k.delayRequest == number) {
        ::Sleep(k.delayMs);
    }
    if (k.earlyRequest == number) {
        SignalEarly(number);
    }
    // The event is still set below, so the client is told of a reply that was not written.
    if (k.noWriteRequest == number) {
        log_.Line("reply " + std::to_string(number) + " not written");
    } else {
        ::WaitForSingleObject(link_.Mutex(), INFINITE);
        // Without a badLength value the message goes out one byte short, 8 becoming 7 and 0
        // staying 0. With a value the full reply is written and only its length is replaced
        // afterwards.
        if (k.badLengthRequest == number && !k.badLength) {
            EmuMessage shorter = reply;
            shorter.length = reply.length > 0 ? reply.length - 1 : 0;
            PutEmuMessage(link_.Area(), shorter);
        } else {
            PutEmuMessage(link_.Area(), reply);
            if (k.badLengthRequest == number) {
                PutEmuLength(link_.Area(), *k.badLength);
            }
        }
        ::ReleaseMutex(link_.Mutex());
    }
    ::SetEvent(link_.ReplyEvent());
    if (k.twiceRequest == number) {
        ::Sleep(k.twiceMs);
        log_.Line("reply " + std::to_string(number) + " signalled twice");
        ::SetEvent(link_.ReplyEvent());
    }
}

void Engine::WriteReplyLine(std::uint32_t served)
{
    // Written through the Windows handle and flushed, so the line does not linger in a runtime
    // buffer while the client waits for it.
    const std::string line = kReplyLinePrefix + std::to_string(served) + "\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
                &written, nullptr);
    ::FlushFileBuffers(::GetStdHandle(STD_OUTPUT_HANDLE));
}

int Engine::Run()
{
    LogStart();
    // Loaded before the first wait, so that the first request already sees this flash.
    LoadFlashFile(options_.flashInputFile, false);
    WatchInput();
    const EngineKnobs& k = options_.knobs;
    // When both are signalled the wait reports the lower index, so a pending request is served
    // before the end of input is noticed.
    const HANDLE waits[] = {link_.RequestEvent(), inputEnded_.Get()};
    // Requests count from 1, and the knobs refer to this number. Polls and ignored closes use one
    // up as well.
    for (std::uint32_t number = 1;; ++number) {
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            log_.Line("input ended");
            return engine_exit::Done;
        }
        if (k.crashRequest == number) {
            if (k.crashHoldsMutex) {
                ::WaitForSingleObject(link_.Mutex(), INFINITE);
            }
            log_.Line("crash at request " + std::to_string(number));
            ::ExitProcess(engine_exit::Crashed); // a held mutex is left abandoned
        }
        EmuMessage request;
        ::WaitForSingleObject(link_.Mutex(), INFINITE);
        // Copied out under the mutex, so that serving the request does not keep the client from
        // the shared area.
        const bool inBounds = TakeEmuMessage(link_.Area(), request);
        ::ReleaseMutex(link_.Mutex());
        LogRequest(number, request, inBounds);
        if (k.noReplyRequest == number) {
            Hang();
        }
        // A close gets no reply. One that carries a payload does not match and goes on to Serve
        // like other requests.
        if (inBounds && request.type == EmuRequest::Close && request.length == 0) {
            if (!k.ignoreClose) {
                // Gives the state listener the last changes before the engine ends.
                chip_->FlushState();
                return engine_exit::Done;
            }
            log_.Line("close ignored");
            continue;
        }
        // A poll is answered by a line on standard output instead of the shared area, and it
        // bypasses Reply with its knobs. The line goes out before the event is set, so a client
        // woken by the event can find it.
        if (inBounds && request.type == EmuRequest::PollIceMessages && request.length == 0) {
            if (!k.noLine) {
                WriteReplyLine(number);
            }
            ::SetEvent(link_.ReplyEvent());
            continue;
        }
        // This text stands only when the length is out of bounds and Serve is not called; the
        // reply is then an empty message of the request's type.
        std::string refusal = "a length out of bounds";
        EmuMessage reply;
        reply.type = request.type;
        reply.reserved = EmuMessage::kReserved;
        reply.length = 0;
        if (inBounds) {
            reply = requests_.Serve(request, refusal);
        }
        if (!refusal.empty()) {
            log_.Line("refused request " + std::to_string(number) + ": " + refusal);
        }
        Reply(number, reply);
        // Emptied after each reply, so that events do not pile up over a long session.
        events_.Clear();
    }
}

} // namespace zelmsim
