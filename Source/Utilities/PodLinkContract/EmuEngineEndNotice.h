// What an emulator engine whose link has gone tells the next link. Such an
// engine may linger a while before it ends, holding the link's shared objects,
// so that no new link opens meanwhile. While it lingers, our engine keeps a
// small named mapping that says which process it is and when it ends; a link
// whose objects already exist reads it to tell the user. An engine without
// the notice leaves the link without those details. Free of Windows headers,
// since the engine program in sim/ writes it.
#pragma once

#include <array>
#include <cstdint>

inline constexpr char kEmuEngineEndNoticeName[] = "PE_SHMemEngineEnds";

struct EmuEngineEndNotice {
    static constexpr std::array<char, 8> kMagic{'T', 'o', 'l', 'k', 'E', 'n', 'd', 's'};

    std::array<char, 8> magic = kMagic;
    std::uint32_t processId = 0;
    std::uint32_t reserved = 0;
    // When the engine ends by itself: 100-ns units since 1601-01-01, UTC (a
    // FILETIME).
    std::uint64_t endsAtUtc = 0;

    bool Valid() const noexcept { return magic == kMagic; }
};

static_assert(sizeof(EmuEngineEndNotice) == 24);
