// A scratch folder under the prefix's temporary folder, removed with its
// contents (read-only files too) at the end of the test, and small file
// helpers; names are UTF-8. A disk that fills up, for the files that
// replace their targets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <windows.h>

#include <winsupport/UniqueHandle.h>
#include <winsupport/Utf8.h>

#include <ReplacingFile.h>

class ScratchFolder {
public:
    ScratchFolder()
    {
        char temp[MAX_PATH] = {};
        ::GetTempPathA(MAX_PATH, temp);
        static int serial = 0;
        path_ = std::string(temp) + "ZelmTest" + std::to_string(::GetCurrentProcessId()) + "_" +
                std::to_string(++serial);
        Remove(path_);
        EXPECT_TRUE(::CreateDirectoryA(path_.c_str(), nullptr)) << path_;
    }
    ~ScratchFolder() { Remove(path_); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& Path() const noexcept { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

    void MakeFolder(const std::string& name) const
    {
        ::CreateDirectoryW(winsupport::Utf8ToWide(*this / name).c_str(), nullptr);
    }
    // Writes the bytes exactly (binary).
    void Write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream out(winsupport::Utf8Path(*this / name), std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(out.is_open()) << name;
        out << bytes;
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(winsupport::Utf8Path(path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    static void Remove(const std::string& folder) { Remove(winsupport::Utf8ToWide(folder)); }
    static void Remove(const std::wstring& folder)
    {
        WIN32_FIND_DATAW found{};
        const HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                if (name == L"." || name == L"..") {
                    continue;
                }
                const std::wstring path = folder + L"\\" + name;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    Remove(path);
                } else {
                    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                    ::DeleteFileW(path.c_str());
                }
            } while (::FindNextFileW(search, &found));
            ::FindClose(search);
        }
        ::RemoveDirectoryW(folder.c_str());
    }

    std::string path_;
};

// Writes `text` over the file in place and puts its times back, as a copy
// tool that keeps times does.
inline void RewriteKeepingTimes(const std::string& path, const std::string& text)
{
    const std::wstring wide = winsupport::Utf8ToWide(path);
    FILETIME created{};
    FILETIME accessed{};
    FILETIME written{};
    {
        const winsupport::UniqueFileHandle file(::CreateFileW(
            wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(file && ::GetFileTime(file.Get(), &created, &accessed, &written));
    }
    {
        std::fstream out(winsupport::Utf8Path(path), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(out.is_open());
        out << text;
    }
    const winsupport::UniqueFileHandle file(::CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES,
                                                          FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                          0, nullptr));
    ASSERT_TRUE(file && ::SetFileTime(file.Get(), &created, &accessed, &written));
}

// A symbolic link to `targetName`, a file in the same folder, made through
// the system where it makes links; under Wine, whose call answers success and
// makes none, with the Unix side's ln, as a user there does. The link goes
// with the object, under Wine through the Unix side too: Wine's DeleteFile
// leaves such a link, and once its target is gone Wine neither lists nor
// deletes it, which would keep its folder.
class SymbolicLink {
public:
    SymbolicLink(const std::string& link, const std::string& targetName) : link_(winsupport::Utf8ToWide(link))
    {
        if (::CreateSymbolicLinkW(link_.c_str(), winsupport::Utf8ToWide(targetName).c_str(), 0) && Made()) {
            return;
        }
        unixName_ = UnixName(link_);
        if (!unixName_.empty() && RunUnix(L"Z:\\bin\\ln", "/bin/ln -s \"" + targetName + "\" \"" + unixName_ + "\"")) {
            for (int wait = 0; wait < 100 && !Made(); ++wait) {
                ::Sleep(50); // the Unix program's end may reach us before its link shows
            }
        }
    }
    ~SymbolicLink()
    {
        if (unixName_.empty()) {
            ::DeleteFileW(link_.c_str());
        } else {
            RunUnix(L"Z:\\bin\\rm", "/bin/rm -f \"" + unixName_ + "\"");
        }
    }
    SymbolicLink(const SymbolicLink&) = delete;
    SymbolicLink& operator=(const SymbolicLink&) = delete;

    bool Made() const { return ::GetFileAttributesW(link_.c_str()) != INVALID_FILE_ATTRIBUTES; }

private:
    // The path as the Unix side names it; empty outside Wine.
    static std::string UnixName(const std::wstring& path)
    {
        using UnixNameCall = char*(CDECL*)(const wchar_t*);
        const auto call = reinterpret_cast<UnixNameCall>(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
        char* name = call ? call(path.c_str()) : nullptr;
        const std::string result = name ? name : "";
        ::HeapFree(::GetProcessHeap(), 0, name);
        return result;
    }
    static bool RunUnix(const wchar_t* program, const std::string& commandLine)
    {
        std::wstring command = winsupport::Utf8ToWide(commandLine);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!::CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &process)) {
            return false;
        }
        ::WaitForSingleObject(process.hProcess, 10000);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        return true;
    }

    std::wstring link_;
    std::string unixName_; // set when the Unix side made the link
};

// A disk with `diskRoom` bytes left: a write takes what fits, as the system
// does, and the next one finds the disk full.
inline std::atomic<DWORD> diskRoom{0};

inline BOOL FullDiskWrite(HANDLE file, const void* data, DWORD size, DWORD* written)
{
    *written = 0;
    const DWORD part = std::min(size, diskRoom.load());
    if (part == 0) {
        ::SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    if (!::WriteFile(file, data, part, written, nullptr)) {
        return FALSE;
    }
    diskRoom -= *written;
    return TRUE;
}

// While it lives, every replacing file writes to such a disk.
class FullDisk {
public:
    explicit FullDisk(DWORD room)
    {
        diskRoom = room;
        ReplacingFile::SetWriteCall(&FullDiskWrite);
    }
    ~FullDisk() { ReplacingFile::SetWriteCall(nullptr); }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;
};

// The system's text for an error code, without its line end.
inline std::string SystemText(DWORD code)
{
    char text[256] = {};
    ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                     sizeof(text), nullptr);
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    return message;
}

// The temporary folder of this process, as the system finds it (TMP, then
// TEMP), set to `folder` for the scope's life and then put back.
class TemporaryFolderScope {
public:
    explicit TemporaryFolderScope(const std::wstring& folder)
        : tmp_(Value(L"TMP")), temp_(Value(L"TEMP"))
    {
        ::SetEnvironmentVariableW(L"TMP", folder.c_str());
        ::SetEnvironmentVariableW(L"TEMP", folder.c_str());
    }
    ~TemporaryFolderScope()
    {
        ::SetEnvironmentVariableW(L"TMP", tmp_.empty() ? nullptr : tmp_.c_str());
        ::SetEnvironmentVariableW(L"TEMP", temp_.empty() ? nullptr : temp_.c_str());
    }
    TemporaryFolderScope(const TemporaryFolderScope&) = delete;
    TemporaryFolderScope& operator=(const TemporaryFolderScope&) = delete;

private:
    static std::wstring Value(const wchar_t* name)
    {
        std::wstring value(32768, L'\0');
        value.resize(::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
        return value;
    }

    std::wstring tmp_;
    std::wstring temp_;
};
