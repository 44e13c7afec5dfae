// Opening the shared objects of the engine link.
#include "engine/EngineLink.h"

namespace zelmsim {

// Tries each object even after one has failed, then reports the first absent one in a fixed order,
// leaving whatever did open held by the members.
bool EngineLink::Open(std::string& missing)
{
    mapping_.Reset(::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kEmuAreaName));
    if (mapping_) {
        view_.Reset(::MapViewOfFile(mapping_.Get(), FILE_MAP_ALL_ACCESS, 0, 0, kEmuAreaSize));
    }
    mutex_.Reset(::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, kEmuMutexName));
    request_.Reset(::OpenEventA(EVENT_ALL_ACCESS, FALSE, kEmuRequestEventName));
    reply_.Reset(::OpenEventA(EVENT_ALL_ACCESS, FALSE, kEmuReplyEventName));
    // A mapping that does not open leaves no view either, so testing the view covers both.
    missing = !view_      ? kEmuAreaName
              : !mutex_   ? kEmuMutexName
              : !request_ ? kEmuRequestEventName
              : !reply_   ? kEmuReplyEventName
                          : "";
    return missing.empty();
}

} // namespace zelmsim
