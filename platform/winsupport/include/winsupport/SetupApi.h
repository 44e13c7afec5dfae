// Owning wrappers for SetupAPI handles: device information lists and opened
// INF files. Users link setupapi themselves.
#pragma once

#include <windows.h>

#include <setupapi.h>

#include "winsupport/UniqueHandle.h"

namespace winsupport {

struct DevInfoTraits {
    using Handle = HDEVINFO;
    static Handle Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(Handle h) noexcept { ::SetupDiDestroyDeviceInfoList(h); }
};

struct InfFileTraits {
    using Handle = HINF;
    static Handle Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(Handle h) noexcept { ::SetupCloseInfFile(h); }
};

using UniqueDevInfo = UniqueHandle<DevInfoTraits>;
using UniqueInfFile = UniqueHandle<InfFileTraits>;

} // namespace winsupport
