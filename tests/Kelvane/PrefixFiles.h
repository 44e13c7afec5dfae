// Files of the test prefix that the installer reads or changes: the source
// folders handed to it, the INF folder and the older line's driver folders,
// each put back as it was after a test.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvane_test {

// The folder of the test program, where the probes and fixtures are built.
std::string TestFolder();

// "<Windows>\<relative>".
std::string WindowsPath(const std::string& relative);

std::optional<std::string> ReadWholeFile(const std::string& path);
// The lines of a text without their line ends; a missing file has none.
std::vector<std::string> SplitLines(const std::string& text);
std::vector<std::string> ReadLines(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& text);

// The files directly in a folder, name (lower case) to content.
std::map<std::string, std::string> FolderContents(const std::string& folder);

// Puts a folder's files back when the scope ends: files added go, files
// changed or deleted come back; a folder that was not there goes. With names
// (lower case) only those files are looked after.
class FolderRestoreScope {
public:
    explicit FolderRestoreScope(std::string folder, std::vector<std::string> names = {});
    ~FolderRestoreScope();
    FolderRestoreScope(const FolderRestoreScope&) = delete;
    FolderRestoreScope& operator=(const FolderRestoreScope&) = delete;

private:
    std::map<std::string, std::string> Contents() const;

    std::string folder_;
    std::vector<std::string> names_;
    std::map<std::string, std::string> before_;
    bool existed_;
};

// A source folder for fnKelvane below the test program's folder, filled from
// the checked-in driver fixtures; removed when it ends.
class SourceFolder {
public:
    explicit SourceFolder(const std::string& name, bool withFixtures = true);
    ~SourceFolder();
    SourceFolder(const SourceFolder&) = delete;
    SourceFolder& operator=(const SourceFolder&) = delete;

    const std::string& Path() const noexcept { return path_; }
    std::string FilePath(const std::string& file) const { return path_ + "\\" + file; }
    void Remove(const std::string& file) const;
    void Write(const std::string& file, const std::string& text) const;
    // The fixture's text with every "from" replaced by "to".
    void Edit(const std::string& file, const std::string& from, const std::string& to) const;

private:
    std::string path_;
};

// The names of the checked-in driver fixtures.
const std::vector<std::string>& DriverFixtureFiles();

} // namespace kelvane_test
