// Opening the shared objects of the engine link.
#include "engine/EngineLink.h"

namespace zelmsim {

bool EngineLink::Open(std::string& missing)
{
    mapping_.reset(::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kEmuAreaName));
    if (mapping_) {
        view_.reset(::MapViewOfFile(mapping_.get(), FILE_MAP_ALL_ACCESS, 0, 0, kEmuAreaSize));
    }
    mutex_.reset(::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, kEmuMutexName));
    request_.reset(::OpenEventA(EVENT_ALL_ACCESS, FALSE, kEmuRequestEventName));
    reply_.reset(::OpenEventA(EVENT_ALL_ACCESS, FALSE, kEmuReplyEventName));
    missing = !view_      ? kEmuAreaName
              : !mutex_   ? kEmuMutexName
              : !request_ ? kEmuRequestEventName
              : !reply_   ? kEmuReplyEventName
                          : "";
    return missing.empty();
}

} // namespace zelmsim
