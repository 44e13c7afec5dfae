// A second process for the library tests: loads ZelmUsbSim.dll from its own
// folder, as the pod link would, and writes the instance id of every pod
// interface it finds, one per line, to the file its argument names.
// With "--read-then-end" first, it opens the older pod AB12 instead, lets a
// thread start a read on its endpoint 0x86 and end with the read pending,
// and writes what became of the read before the process ends.
#include <cstring>
#include <fstream>
#include <string>

#include <windows.h>

#include "UsbDriverInterface.h"
#include "deviceaccess/DeviceAccessTable.h"
#include "winsupport/ModuleFolder.h"

namespace {

constexpr char kPodAB12[] =
    "\\\\?\\USB#VID_A7C3&PID_F105#AB12#{9C2E5A12-B7D4-4F63-A1E8-5D07C3B94F2A}";

struct Reading {
    const DeviceAccessTable* table;
    HANDLE pod;
    OVERLAPPED overlapped;
    unsigned char buffer[sizeof(UsbTransferHeader) + 64];
    DWORD submitError;
};

// Starts the read and ends the thread with it pending.
DWORD WINAPI StartReadAndEnd(void* context)
{
    auto& reading = *static_cast<Reading*>(context);
    UsbTransferHeader header{};
    header.EndpointAddress = 0x86;
    header.DataOffset = sizeof header;
    header.DataLength = 64;
    std::memcpy(reading.buffer, &header, sizeof header);
    const BOOL done = reading.table->DeviceIoControl(
        reading.table->context, reading.pod, IOCTL_USBDRV_PIPE_TRANSFER, reading.buffer,
        sizeof reading.buffer, reading.buffer, sizeof reading.buffer, nullptr, &reading.overlapped);
    reading.submitError = done ? ERROR_SUCCESS : ::GetLastError();
    return 0;
}

int ReadThenEnd(const DeviceAccessTable& table, std::ofstream& out)
{
    static Reading reading{};
    reading.table = &table;
    reading.pod = table.OpenDevice(table.context, kPodAB12, GENERIC_READ | GENERIC_WRITE, 0,
                                   FILE_FLAG_OVERLAPPED);
    if (reading.pod == INVALID_HANDLE_VALUE) {
        out << "open failed " << ::GetLastError() << "\n";
        return 4;
    }
    reading.overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE thread = ::CreateThread(nullptr, 0, StartReadAndEnd, &reading, 0, nullptr);
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    out << "submitted " << reading.submitError << "\n";
    DWORD transferred = 0;
    const BOOL finished = table.GetOverlappedResult(table.context, reading.pod,
                                                    &reading.overlapped, &transferred, FALSE);
    out << "after the thread's end " << (finished ? ERROR_SUCCESS : ::GetLastError()) << "\n";
    // The handle is left to the process's end.
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const bool readThenEnd = argc == 3 && std::string(argv[1]) == "--read-then-end";
    if (argc != 2 && !readThenEnd) {
        return 2;
    }
    const std::string folder = winsupport::ModuleFolderOf(reinterpret_cast<const void*>(&main));
    const HMODULE library = ::LoadLibraryA((folder + "ZelmUsbSim.dll").c_str());
    const auto get = library ? reinterpret_cast<GetDeviceAccessTableProc>(reinterpret_cast<void*>(
                                   ::GetProcAddress(library, kGetDeviceAccessTableExport)))
                             : nullptr;
    const DeviceAccessTable* table = get ? get(sizeof(DeviceAccessTable)) : nullptr;
    if (!table) {
        return 3;
    }
    const auto settle = reinterpret_cast<void (*)()>(
        reinterpret_cast<void*>(::GetProcAddress(library, "ZelmUsbSimSettle")));
    settle();
    std::ofstream out(argv[argc - 1], std::ios::trunc);
    if (readThenEnd) {
        return ReadThenEnd(*table, out);
    }
    const GUID guids[] = {
        {0x9C2E5A12, 0xB7D4, 0x4F63, {0xA1, 0xE8, 0x5D, 0x07, 0xC3, 0xB9, 0x4F, 0x2A}},
        {0x9C2E5A14, 0xB7D4, 0x4F63, {0xA1, 0xE8, 0x5D, 0x07, 0xC3, 0xB9, 0x4F, 0x2A}},
    };
    for (const GUID& guid : guids) {
        void* list = table->OpenInterfaceList(table->context, &guid, TRUE);
        DeviceInterfaceEntry entry{};
        for (DWORD i = 0; table->GetInterface(table->context, list, &guid, i, &entry); ++i) {
            out << entry.instanceId << "\n";
        }
        table->CloseInterfaceList(table->context, list);
    }
    return 0;
}
