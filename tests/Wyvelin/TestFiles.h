// A scratch folder under the prefix's temporary folder, removed with its
// contents at the end of the test, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <windows.h>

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
        ::CreateDirectoryA((*this / name).c_str(), nullptr);
    }
    // Writes the bytes exactly (binary).
    void Write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream out(*this / name, std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(out.is_open()) << name;
        out << bytes;
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    static void Remove(const std::string& folder)
    {
        WIN32_FIND_DATAA found{};
        const HANDLE search = ::FindFirstFileA((folder + "\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::string name = found.cFileName;
                if (name == "." || name == "..") {
                    continue;
                }
                const std::string path = folder + "\\" + name;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    Remove(path);
                } else {
                    ::DeleteFileA(path.c_str());
                }
            } while (::FindNextFileA(search, &found));
            ::FindClose(search);
        }
        ::RemoveDirectoryA(folder.c_str());
    }

    std::string path_;
};
