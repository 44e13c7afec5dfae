// The engine's side of the objects the pod link shares with it: the mapping
// "PE_SHMem", the mutex and the two events, opened by name and never created,
// since the link makes them before it starts the engine.
#pragma once

#include <string>

#include <windows.h>

#include "EmuMessage.h"
#include "winsupport/UniqueHandle.h"

namespace zelmsim {

class EngineLink {
public:
    // False, with the name of the first missing object, when one is missing.
    bool Open(std::string& missing);

    EmuArea Area() const noexcept
    {
        return EmuArea(static_cast<std::uint8_t*>(view_.Get()), kEmuAreaSize);
    }
    HANDLE Mutex() const noexcept { return mutex_.Get(); }
    HANDLE RequestEvent() const noexcept { return request_.Get(); }
    HANDLE ReplyEvent() const noexcept { return reply_.Get(); }

private:
    winsupport::UniqueKernelHandle mapping_;
    winsupport::UniqueMappedView view_;
    winsupport::UniqueKernelHandle mutex_;
    winsupport::UniqueKernelHandle request_;
    winsupport::UniqueKernelHandle reply_;
};

} // namespace zelmsim
