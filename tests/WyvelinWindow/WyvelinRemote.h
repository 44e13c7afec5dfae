// Wyvelin.exe's window seen from another process, as a user reads it: the
// program's processes and main window, texts, the results rows and the
// status bar panes, and a wait that keeps this thread's messages flowing.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <windows.h>

#include <commctrl.h>
#include <tlhelp32.h>

#include <winsupport/UniqueHandle.h>

#include <WyvelinResources.h>

namespace wyvelin_remote {

inline std::set<DWORD> WyvelinProcesses()
{
    std::set<DWORD> ids;
    winsupport::UniqueFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32First(snapshot.Get(), &entry); more;
         more = ::Process32Next(snapshot.Get(), &entry)) {
        if (::lstrcmpiA(entry.szExeFile, "Wyvelin.exe") == 0) {
            ids.insert(entry.th32ProcessID);
        }
    }
    return ids;
}

// The visible top-level window of a process, or null.
inline HWND MainWindowOf(DWORD process)
{
    struct Search {
        DWORD process;
        HWND found;
    } search{process, nullptr};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            if (owner == s.process && ::IsWindowVisible(window) && !::GetWindow(window, GW_OWNER)) {
                s.found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

inline std::string TextOf(HWND window)
{
    char text[1024] = {};
    ::GetWindowTextA(window, text, sizeof(text));
    return text;
}

inline bool WaitFor(const std::function<bool()>& done, DWORD timeoutMs = 30000)
{
    const ULONGLONG end = ::GetTickCount64() + timeoutMs;
    while (!done()) {
        if (::GetTickCount64() > end) {
            return false;
        }
        MSG msg;
        while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::DispatchMessageA(&msg);
        }
        ::Sleep(50);
    }
    return true;
}

// Memory in another process, for the common controls' messages that carry
// pointers (they are not carried across processes).
class RemoteBuffer {
public:
    RemoteBuffer(DWORD process, size_t size)
        : process_(::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE,
                                 process)),
          size_(size)
    {
        if (process_) {
            address_ = ::VirtualAllocEx(process_.Get(), nullptr, size, MEM_COMMIT, PAGE_READWRITE);
        }
    }
    ~RemoteBuffer()
    {
        if (address_) {
            ::VirtualFreeEx(process_.Get(), address_, 0, MEM_RELEASE);
        }
    }
    RemoteBuffer(const RemoteBuffer&) = delete;
    RemoteBuffer& operator=(const RemoteBuffer&) = delete;

    char* Address(size_t offset = 0) const { return static_cast<char*>(address_) + offset; }
    void Write(const void* bytes, size_t size, size_t offset = 0) const
    {
        ::WriteProcessMemory(process_.Get(), Address(offset), bytes, size, nullptr);
    }
    void Read(void* bytes, size_t size, size_t offset = 0) const
    {
        ::ReadProcessMemory(process_.Get(), Address(offset), bytes, size, nullptr);
    }
    std::string Text(size_t offset) const
    {
        std::vector<char> text(size_ - offset, '\0');
        Read(text.data(), text.size() - 1, offset);
        return text.data();
    }

private:
    winsupport::UniqueKernelHandle process_;
    size_t size_;
    void* address_ = nullptr;
};

inline HWND ChildWithId(HWND parent, int id)
{
    struct Search {
        int id;
        HWND found;
    } search{id, nullptr};
    ::EnumChildWindows(
        parent,
        [](HWND window, LPARAM data) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(data);
            if (::GetDlgCtrlID(window) == s.id) {
                s.found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The programmer's window in another process, read as a user reads it.
class RemoteWindow {
public:
    RemoteWindow(DWORD process, HWND frame)
        : process_(process), statusBar_(::FindWindowExA(frame, nullptr, STATUSCLASSNAMEA, nullptr)),
          list_(ChildWithId(frame, IDC_RESULTS)), ports_(ChildWithId(frame, IDC_PORT))
    {
    }

    // The port list, in its order.
    std::vector<std::string> Ports() const
    {
        std::vector<std::string> ports;
        // The texts cross from the other process as wide ones.
        const LRESULT count = ::SendMessageW(ports_, CB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            const LRESULT length =
                ::SendMessageW(ports_, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
            if (length < 0) {
                continue;
            }
            std::vector<wchar_t> text(static_cast<size_t>(length) + 1, L'\0');
            ::SendMessageW(ports_, CB_GETLBTEXT, static_cast<WPARAM>(i),
                           reinterpret_cast<LPARAM>(text.data()));
            std::string name;
            for (const wchar_t* c = text.data(); *c; ++c) {
                name += static_cast<char>(*c < 0x80 ? *c : '?');
            }
            ports.push_back(name);
        }
        return ports;
    }
    bool ListsPort(const std::string& name) const
    {
        const std::vector<std::string> ports = Ports();
        return std::find(ports.begin(), ports.end(), name) != ports.end();
    }
    // Chooses a port as a user does: the selection, then its notice to the form.
    bool ChoosePort(const std::string& name) const
    {
        const std::vector<std::string> ports = Ports();
        const auto found = std::find(ports.begin(), ports.end(), name);
        const auto index = static_cast<LRESULT>(found - ports.begin());
        if (found == ports.end() ||
            ::SendMessageA(ports_, CB_SETCURSEL, static_cast<WPARAM>(index), 0) != index) {
            return false;
        }
        ::SendMessageA(::GetParent(ports_), WM_COMMAND, MAKEWPARAM(IDC_PORT, CBN_SELCHANGE),
                       reinterpret_cast<LPARAM>(ports_));
        return true;
    }

    // Panes by index: 1 power, 2 verdict, 3 busy, 4 connection. They are
    // drawn by the frame, so their texts are checked in this process's own
    // window tests; here the screen shows their colours.
    RECT PaneRect(int index) const
    {
        RemoteBuffer buffer(process_, sizeof(RECT));
        ::SendMessageA(statusBar_, SB_GETRECT, static_cast<WPARAM>(index),
                       reinterpret_cast<LPARAM>(buffer.Address()));
        RECT rect{};
        buffer.Read(&rect, sizeof(rect));
        ::MapWindowPoints(statusBar_, nullptr, reinterpret_cast<POINT*>(&rect), 2);
        ::InflateRect(&rect, -2, -2);
        return rect;
    }
    std::vector<std::pair<std::string, std::string>> Rows() const
    {
        std::vector<std::pair<std::string, std::string>> rows;
        const int count = static_cast<int>(::SendMessageA(list_, LVM_GETITEMCOUNT, 0, 0));
        RemoteBuffer buffer(process_, sizeof(LVITEMA) + 1024);
        for (int i = 0; i < count; ++i) {
            std::string columns[2];
            for (int column = 0; column < 2; ++column) {
                LVITEMA item{};
                item.iSubItem = column;
                item.pszText = buffer.Address(sizeof(LVITEMA));
                item.cchTextMax = 1023;
                buffer.Write(&item, sizeof(item));
                ::SendMessageA(list_, LVM_GETITEMTEXTA, static_cast<WPARAM>(i),
                               reinterpret_cast<LPARAM>(buffer.Address()));
                columns[column] = buffer.Text(sizeof(LVITEMA));
            }
            rows.emplace_back(columns[0], columns[1]);
        }
        return rows;
    }
    bool HasRow(const std::string& action, const char* result = nullptr) const
    {
        for (const auto& [first, second] : Rows()) {
            if (first.rfind(action, 0) == 0 && (!result || second == result)) {
                return true;
            }
        }
        return false;
    }

private:
    DWORD process_;
    HWND statusBar_;
    HWND list_;
    HWND ports_;
};

inline std::string ColourText(COLORREF c)
{
    char text[32];
    std::snprintf(text, sizeof(text), "(%d, %d, %d)", GetRValue(c), GetGValue(c), GetBValue(c));
    return text;
}

} // namespace wyvelin_remote
