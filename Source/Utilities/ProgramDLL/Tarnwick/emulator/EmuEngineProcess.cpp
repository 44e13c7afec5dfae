// Starting, watching and ending the engine process.
#include "EmuEngineProcess.h"

#include <vector>

#include "winsupport/Utf8.h"

namespace {

// How long End waits for a terminated engine to be gone.
constexpr DWORD kTerminateWaitMs = 5000;

// One anonymous pipe whose engine end alone is inheritable.
struct EnginePipe {
    winsupport::UniqueFileHandle ours;
    winsupport::UniqueFileHandle engines;

    // engineReads: the engine reads this pipe (its standard input).
    bool Create(bool engineReads)
    {
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        if (!::CreatePipe(&read, &write, nullptr, 0)) {
            return false;
        }
        winsupport::UniqueFileHandle readEnd(read);
        winsupport::UniqueFileHandle writeEnd(write);
        ours = engineReads ? std::move(writeEnd) : std::move(readEnd);
        engines = engineReads ? std::move(readEnd) : std::move(writeEnd);
        return ::SetHandleInformation(engines.Get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
};

// The attribute list that names the only handles the engine inherits.
class InheritedHandles {
public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles))
    {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (size > 0 && ::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            initialised_ = true;
            if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                            handles_.data(), handles_.size() * sizeof(HANDLE),
                                            nullptr, nullptr)) {
                list_ = list;
            }
        }
    }
    ~InheritedHandles()
    {
        if (initialised_) {
            ::DeleteProcThreadAttributeList(
                reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
        }
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    // Null when the list could not be made.
    LPPROC_THREAD_ATTRIBUTE_LIST List() const noexcept { return list_; }

private:
    std::vector<HANDLE> handles_; // the list points here
    std::vector<char> storage_;
    bool initialised_ = false;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::string ErrorText(const char* what, DWORD error)
{
    return std::string(what) + " (error " + std::to_string(error) + ")";
}

} // namespace

EmuEngineProcess::~EmuEngineProcess()
{
    End(0);
}

bool EmuEngineProcess::Start(const std::string& program, const std::string& commandLine,
                             const std::string& folder, std::string& why)
{
    EnginePipe input;
    EnginePipe output;
    EnginePipe error;
    if (!input.Create(true) || !output.Create(false) || !error.Create(false)) {
        why = ErrorText("cannot make the engine's pipes", ::GetLastError());
        return false;
    }
    InheritedHandles inherited({input.engines.Get(), output.engines.Get(), error.engines.Get()});
    if (!inherited.List()) {
        why = ErrorText("cannot name the engine's handles", ::GetLastError());
        return false;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = input.engines.Get();
    startup.StartupInfo.hStdOutput = output.engines.Get();
    startup.StartupInfo.hStdError = error.engines.Get();
    startup.lpAttributeList = inherited.List();

    // The program is named apart from the command line, so that nothing in
    // the line can pick another one.
    std::wstring line = winsupport::Utf8ToWide(commandLine);
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(winsupport::Utf8ToWide(program).c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_NEW_CONSOLE | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                          winsupport::Utf8ToWide(folder).c_str(), &startup.StartupInfo, &started)) {
        const DWORD failure = ::GetLastError();
        why = ErrorText(("cannot start " + program).c_str(), failure);
        return false;
    }
    const winsupport::UniqueKernelHandle thread(started.hThread);
    process_.Reset(started.hProcess);
    // Only the engine holds its ends now: its end of output shows as the end
    // of the pipe, and the end of its input as ours closing.
    input_ = std::move(input.ours);
    output_ = std::make_unique<EmuEngineOutput>(std::move(output.ours), std::move(error.ours));
    return true;
}

bool EmuEngineProcess::Alive() const noexcept
{
    return process_ && ::WaitForSingleObject(process_.Get(), 0) == WAIT_TIMEOUT;
}

std::string EmuEngineProcess::EndText() const
{
    DWORD code = 0;
    std::string text = "the emulator engine has ended";
    if (process_ && ::GetExitCodeProcess(process_.Get(), &code)) {
        text += " with exit code " + std::to_string(code);
    }
    const std::string last = output_ ? output_->LastErrorLine() : std::string();
    return last.empty() ? text : text + ": " + last;
}

void EmuEngineProcess::End(DWORD grace) noexcept
{
    input_.Reset();
    if (process_ && ::WaitForSingleObject(process_.Get(), grace) == WAIT_TIMEOUT) {
        ::TerminateProcess(process_.Get(), kTerminatedExitCode);
        ::WaitForSingleObject(process_.Get(), kTerminateWaitMs);
    }
}
