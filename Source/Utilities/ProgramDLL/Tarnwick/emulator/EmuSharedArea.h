// The objects the emulator transport shares with its engine: the file
// "PE_SHMem" in the current folder with its 4096-byte mapping, the mutex over
// the area and the request and reply events. The names are fixed, so a link
// never shares them: an object that already exists belongs to another link
// (or to an engine left behind), and making the set fails.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "EmuMessage.h"
#include "winsupport/UniqueHandle.h"

class EmuSharedArea {
    struct Passkey {};

public:
    explicit EmuSharedArea(Passkey) noexcept {}
    // The whole set, or null with `why` saying what stood in the way; what
    // was made before the failure is closed again.
    static std::unique_ptr<EmuSharedArea> Create(std::string& why);
    // Closes everything and deletes the file this set made.
    ~EmuSharedArea();
    EmuSharedArea(const EmuSharedArea&) = delete;
    EmuSharedArea& operator=(const EmuSharedArea&) = delete;

    EmuArea Area() const noexcept
    {
        return EmuArea(static_cast<std::uint8_t*>(view_.Get()), kEmuAreaSize);
    }
    HANDLE Mutex() const noexcept { return mutex_.Get(); }
    HANDLE RequestEvent() const noexcept { return request_.Get(); }
    HANDLE ReplyEvent() const noexcept { return reply_.Get(); }

private:
    bool CreateFileAndView(std::string& why);

    winsupport::UniqueKernelHandle mutex_;
    winsupport::UniqueKernelHandle request_;
    winsupport::UniqueKernelHandle reply_;
    winsupport::UniqueFileHandle file_;
    std::string filePath_; // full path of the file made here; empty: paging-file backed
    winsupport::UniqueKernelHandle mapping_;
    winsupport::UniqueMappedView view_;
};
