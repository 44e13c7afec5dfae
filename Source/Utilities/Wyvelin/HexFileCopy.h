// The active HEX file as the programming objects read it. The user's file is
// read once and checked; the very bytes checked then go to a private copy in
// the temporary folder, and the copy's path is what IProgramDevice::SetHexFile
// receives. So the ProgramDevice loads the image that was checked, whatever
// another program does to the user's file meanwhile, and a later operation
// tells from the contents (never from the file's times) whether the user's
// file still holds the image loaded. Paths are UTF-8.
#pragma once

#include <cstddef>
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

    HexFileCopy() = default;
    HexFileCopy(HexFileCopy&& other) noexcept;
    HexFileCopy& operator=(HexFileCopy&& other) noexcept;
    HexFileCopy(const HexFileCopy&) = delete;
    HexFileCopy& operator=(const HexFileCopy&) = delete;
    // The copy goes with its owner.
    ~HexFileCopy() { Delete(); }

    // Writes `bytes` to a new file of its own (a copy held before goes);
    // false with the reason in Reason().
    bool Write(std::string_view bytes);
    // Whether the copy still holds exactly `bytes`.
    bool Holds(std::string_view bytes) const;

    const std::string& Path() const noexcept { return path_; }
    const std::string& Reason() const noexcept { return reason_; }

private:
    void Delete() noexcept;

    std::string path_; // empty while there is no copy
    std::wstring widePath_;
    std::string reason_;
};
