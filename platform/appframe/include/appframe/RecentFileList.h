// The recent-file list: the last files the user opened, newest first, kept in
// the application's profile key ("File1" .. "FileN" under "Recent File List")
// and shown as numbered items of a menu, each one command.
#pragma once

#include <optional>
#include <string>
#include <vector>
#include <windows.h>

namespace appframe {

class RecentFileList {
public:
    // `profileKey` is the application's key under HKEY_CURRENT_USER; the
    // entries' commands are `firstCommand` onwards.
    RecentFileList(std::string profileKey, size_t size, UINT firstCommand);

    // Reads the list from the profile; missing entries are skipped.
    void Load();
    // Puts a file at the top (once, whatever the spelling's case) and stores
    // the list at once, so that it survives however the program ends.
    void Add(const std::string& path);
    void Remove(size_t index);
    const std::vector<std::string>& Entries() const noexcept { return entries_; }

    // The entry a command stands for, if any.
    std::optional<size_t> IndexOfCommand(UINT command) const noexcept;
    // Shows the entries in `popup` above the item of `beforeCommand` (and
    // above the separator over it), with a separator of their own in front;
    // what an earlier call showed there goes first.
    void ShowIn(HMENU popup, UINT beforeCommand);

private:
    void Save() const;

    std::string key_;
    size_t size_;
    UINT firstCommand_;
    std::vector<std::string> entries_;
    bool separatorShown_ = false;
};

} // namespace appframe
