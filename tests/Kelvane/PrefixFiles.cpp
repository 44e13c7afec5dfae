// Files of the test prefix and the source folders of the installer tests.
#include "PrefixFiles.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <windows.h>

namespace fs = std::filesystem;

namespace kelvane_test {

// Moves files as exact bytes between disk and memory, and ties the state of whole folders to the
// life of an object. Reads report a missing file as no value or as empty, while WriteWholeFile
// throws. FolderRestoreScope copies the folder through FolderContents in its constructor and
// compares against that copy in its destructor. SourceFolder builds a folder below the test
// program from the fixtures and deletes it at the end.
std::string TestFolder()
{
    char path[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    const std::string program = path;
    // Cuts at the last backslash and drops it, so C:\t\a.exe gives C:\t and callers add their own
    // separator.
    return program.substr(0, program.rfind('\\'));
}

std::string WindowsPath(const std::string& relative)
{
    char folder[MAX_PATH] = {};
    ::GetWindowsDirectoryA(folder, MAX_PATH);
    return std::string(folder) + "\\" + relative;
}

std::optional<std::string> ReadWholeFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream text;
    // For an empty file this sets the fail state of text, yet str() still gives an empty string,
    // so an empty file stays distinct from a missing one.
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text after the last line end counts as a line, but a closing line end adds no empty one:
    // "a\r\n\nb" gives a, an empty line and b.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> ReadLines(const std::string& path)
{
    return SplitLines(ReadWholeFile(path).value_or(""));
}

void WriteWholeFile(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::map<std::string, std::string> FolderContents(const std::string& folder)
{
    std::map<std::string, std::string> contents;
    std::error_code error;
    // With an error code, a folder that cannot be opened gives an empty map instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::string name = entry.path().filename().string();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        contents[name] = ReadWholeFile(entry.path().string()).value_or("");
    }
    return contents;
}

// before_ is filled by Contents(), which reads folder_ and names_, so those two must stay declared
// ahead of it in the class.
FolderRestoreScope::FolderRestoreScope(std::string folder, std::vector<std::string> names)
    : folder_(std::move(folder)), names_(std::move(names)), before_(Contents()),
      existed_(fs::exists(folder_))
{
}

std::map<std::string, std::string> FolderRestoreScope::Contents() const
{
    auto contents = FolderContents(folder_);
    // The comparison is exact and FolderContents lower-cases its keys, so a name given with
    // capitals would match nothing.
    if (!names_.empty()) {
        std::erase_if(contents, [&](const auto& entry) {
            return std::find(names_.begin(), names_.end(), entry.first) == names_.end();
        });
    }
    return contents;
}

FolderRestoreScope::~FolderRestoreScope()
{
    std::error_code error;
    if (!existed_) {
        fs::remove_all(folder_, error);
        return;
    }
    for (const auto& [name, content] : Contents()) {
        if (!before_.contains(name)) {
            fs::remove(folder_ + "\\" + name, error);
        }
    }
    // Listed again after the deletions; a file whose content still matches is not rewritten.
    const auto now = Contents();
    for (const auto& [name, content] : before_) {
        const auto found = now.find(name);
        if (found == now.end() || found->second != content) {
            WriteWholeFile(folder_ + "\\" + name, content);
        }
    }
}

const std::vector<std::string>& DriverFixtureFiles()
{
    static const std::vector<std::string> files = {
        "zelmadaptraw.inf", "zelmadapt.inf", "zelmvorn.inf", "ZLMUSBME.SYS",
        "ZLMUSBRM.SYS",     "ZLMVRNME.SYS",  "QRVNME.SYS",   "ZELMADA.SPT"};
    return files;
}

SourceFolder::SourceFolder(const std::string& name, bool withFixtures)
    : path_(TestFolder() + "\\sources\\" + name)
{
    std::error_code error;
    // Leftovers must go first, because copy_file throws when the target is already there.
    fs::remove_all(path_, error);
    fs::create_directories(path_);
    if (withFixtures) {
        for (const auto& file : DriverFixtureFiles()) {
            fs::copy_file(TestFolder() + "\\drivers\\" + file, FilePath(file));
        }
    }
}

SourceFolder::~SourceFolder()
{
    std::error_code error;
    fs::remove_all(path_, error);
}

void SourceFolder::Remove(const std::string& file) const
{
    fs::remove(FilePath(file));
}

void SourceFolder::Write(const std::string& file, const std::string& text) const
{
    WriteWholeFile(FilePath(file), text);
}

void SourceFolder::Edit(const std::string& file, const std::string& from,
                        const std::string& to) const
{
    std::string text = ReadWholeFile(FilePath(file)).value();
    // The search resumes behind the inserted text; a replacement that itself contains "from" would
    // otherwise be found again without end. "from" must not be empty, as an empty string is found
    // at every position.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    Write(file, text);
}

} // namespace kelvane_test
