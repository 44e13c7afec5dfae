// Appends the memory of the process that started it (a script client, which
// cannot ask for its own) to a file: one line, a label and the working set in
// kB. A measuring tool: it judges nothing.
//
// Usage: ProcessMemory FILE LABEL
#include <cstdio>
#include <string>

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <winsupport/UniqueHandle.h>

namespace {

DWORD ParentProcessId()
{
    // A snapshot fails as a file does, with INVALID_HANDLE_VALUE.
    const winsupport::UniqueFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return 0;
    }
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = ::GetCurrentProcessId();
    for (BOOL more = ::Process32First(snapshot.Get(), &entry); more;
         more = ::Process32Next(snapshot.Get(), &entry)) {
        if (entry.th32ProcessID == self) {
            return entry.th32ParentProcessID;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: ProcessMemory FILE LABEL\n");
        return 2;
    }
    const winsupport::UniqueKernelHandle parent(
        ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ParentProcessId()));
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!parent ||
        !::GetProcessMemoryInfo(parent.Get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                sizeof counters)) {
        std::fprintf(stderr, "ProcessMemory: no figures of the parent process (error %lu)\n",
                     ::GetLastError());
        return 1;
    }
    std::FILE* file = std::fopen(argv[1], "a");
    if (!file) {
        return 1;
    }
    std::fprintf(file, "%s: working set %llu kB\n", argv[2],
                 static_cast<unsigned long long>(counters.WorkingSetSize / 1024));
    std::fclose(file);
    return 0;
}
