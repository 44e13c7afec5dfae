// The active HEX file as the programming objects read it. The user's file is
// read once and checked; the very bytes checked then go to a private copy in
// the temporary folder, and the copy's path is what IProgramDevice::SetHexFile
// receives. So the ProgramDevice loads the image that was checked, whatever
// another program does to the user's file meanwhile, and a later operation
// tells from the contents (never from the file's times) whether the user's
// file still holds the image loaded: against the size and a digest of the
// bytes checked, kept in memory, so that neither a large copy is read back
// nor a copy that a cleaner deleted passes for a changed file. Paths are UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class HexFileCopy {
public:
    // Larger files are refused before they are read: a HEX image of the
    // largest chip is well under a megabyte.
    static constexpr std::size_t kLargestFile = 256u << 20;

    // The whole file at `path`; false with the system's reason in `fault`.
    static bool ReadWhole(const std::string& path, std::string& bytes, std::string& fault);
    // Whether `bytes` are a valid HEX image: its number of flash bytes, or
    // the first fault with its line ("line 5: ...").
    static bool CheckImage(std::string_view bytes, std::size_t& flashBytes, std::string& fault);

    // Removes from the temporary folder the copies, whole or half written, whose
    // program is gone (killed before it could remove them); the number
    // removed. A copy's name holds its program's process id and start time,
    // so a later process given the same id does not keep it.
    static std::size_t RemoveOrphans() noexcept;

    HexFileCopy() = default;
    HexFileCopy(HexFileCopy&& other) noexcept;
    HexFileCopy& operator=(HexFileCopy&& other) noexcept;
    HexFileCopy(const HexFileCopy&) = delete;
    HexFileCopy& operator=(const HexFileCopy&) = delete;
    // The copy goes with its owner.
    ~HexFileCopy() { Delete(); }

    // Writes `bytes` to a new file of its own in the system's temporary
    // folder, however long its name (a copy held before goes); false with
    // the reason in Reason(), which names the folder.
    bool Write(std::string_view bytes);
    // Whether `bytes` are exactly the bytes the copy was written from. The
    // copy itself is not read.
    bool Holds(std::string_view bytes) const noexcept;
    // Whether the copy is still on disk (a cleaner may have deleted it).
    bool Present() const noexcept;

    const std::string& Path() const noexcept { return path_; }
    const std::string& Reason() const noexcept { return reason_; }

private:
    using Digest = std::array<std::uint64_t, 2>;
    static Digest DigestOf(std::string_view bytes) noexcept;

    void Delete() noexcept;

    std::string path_; // empty while there is no copy
    std::wstring widePath_;
    std::string reason_;
    std::size_t size_ = 0;
    Digest digest_{};
};
