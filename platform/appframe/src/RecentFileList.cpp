// The recent-file list in the profile and in a menu.
#include "appframe/RecentFileList.h"

#include <algorithm>

#include <winsupport/Registry.h>

namespace appframe {

namespace {

// Keeps a list of file paths, newest first, in memory, in the user's registry and in a menu. Load
// replaces the list in memory, while Add and Remove change it and save it at once. The menu
// changes only when ShowIn is called. Its items use the command ids from firstCommand_ on, so
// size_ ids in a row must be kept free for them.
constexpr char kListKey[] = "\\Recent File List";

// Value names count from 1, so index 0 is "File1".
std::string ValueName(size_t index)
{
    std::string name = "File";
    name += std::to_string(index + 1);
    return name;
}

// "&1 C:\path" with any "&" of the path doubled, so that it shows as itself.
std::string MenuText(size_t index, const std::string& path)
{
    std::string text(1, '&');
    text += std::to_string(index + 1);
    text += ' ';
    for (const char c : path) {
        text += c;
        if (c == '&') {
            text += '&';
        }
    }
    return text;
}

} // namespace

RecentFileList::RecentFileList(std::string profileKey, size_t size, UINT firstCommand)
    : key_(std::move(profileKey) + kListKey), size_(size), firstCommand_(firstCommand)
{
}

void RecentFileList::Load()
{
    entries_.clear();
    const auto key = winsupport::OpenRegKey(HKEY_CURRENT_USER, key_);
    if (!key) {
        return;
    }
    for (size_t i = 0; i < size_; ++i) {
        const auto path = winsupport::ReadRegString(key.Get(), ValueName(i).c_str());
        // Missing or empty values are skipped and close up: with no "File2", the path in "File3"
        // becomes the second entry.
        if (path && !path->empty()) {
            entries_.push_back(*path);
        }
    }
}

void RecentFileList::Add(const std::string& path)
{
    if (path.empty()) {
        return;
    }
    // The same path in other letter case counts as equal, so adding a known file moves it to the
    // front and does not list it twice.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const std::string& entry) {
                                      return ::lstrcmpiA(entry.c_str(), path.c_str()) == 0;
                                  }),
                   entries_.end());
    entries_.insert(entries_.begin(), path);
    // The oldest entry drops off the end when the list outgrows its size.
    if (entries_.size() > size_) {
        entries_.resize(size_);
    }
    Save();
}

void RecentFileList::Remove(size_t index)
{
    if (index < entries_.size()) {
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
        Save();
    }
}

void RecentFileList::Save() const
{
    const auto key = winsupport::CreateRegKey(HKEY_CURRENT_USER, key_);
    if (!key) {
        return;
    }
    // Runs over all size_ slots, because values left over from a longer list would come back at
    // the next Load.
    for (size_t i = 0; i < size_; ++i) {
        const std::string name = ValueName(i);
        if (i < entries_.size()) {
            winsupport::WriteRegString(key.Get(), name.c_str(), entries_[i]);
        } else {
            ::RegDeleteValueA(key.Get(), name.c_str());
        }
    }
}

// With firstCommand_ 100 and three entries, 100 to 102 give 0 to 2, and 103 gives nothing.
std::optional<size_t> RecentFileList::IndexOfCommand(UINT command) const noexcept
{
    if (command < firstCommand_ || command >= firstCommand_ + entries_.size()) {
        return std::nullopt;
    }
    return command - firstCommand_;
}

void RecentFileList::ShowIn(HMENU popup, UINT beforeCommand)
{
    if (!popup) {
        return;
    }
    // Removes each id the list could have used, as an earlier showing may have had more entries
    // than there are now.
    for (size_t i = 0; i < size_; ++i) {
        ::DeleteMenu(popup, firstCommand_ + static_cast<UINT>(i), MF_BYCOMMAND);
    }
    int position = -1;
    for (int i = 0; i < ::GetMenuItemCount(popup); ++i) {
        if (::GetMenuItemID(popup, i) == beforeCommand) {
            position = i;
            break;
        }
    }
    if (position < 0) {
        return;
    }
    // Above the separator that stands over that item, when there is one.
    if (position > 0 && ::GetMenuItemID(popup, position - 1) == 0) {
        // At the first showing in Open, separator, Exit, with Exit as beforeCommand, the position
        // goes from 2 to 1.
        --position;
    }
    if (separatorShown_ && position > 0) {
        ::DeleteMenu(popup, static_cast<UINT>(position - 1), MF_BYPOSITION);
        --position;
    }
    separatorShown_ = false;
    if (entries_.empty()) {
        return;
    }
    // Moves on with each insertion, so the entries follow the new separator in list order: from
    // position 1, the separator takes 1 and the entries take 2, 3 and so on.
    UINT at = static_cast<UINT>(position);
    ::InsertMenuA(popup, at++, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
    separatorShown_ = true;
    for (size_t i = 0; i < entries_.size(); ++i) {
        ::InsertMenuA(popup, at++, MF_BYPOSITION | MF_STRING, firstCommand_ + static_cast<UINT>(i),
                      MenuText(i, entries_[i]).c_str());
    }
}

} // namespace appframe
