// Walks a configuration descriptor as the device sent it: descriptor by
// descriptor by bLength, never past the bytes received.
#pragma once

#include "KernelApi.h"

struct CONFIGURATION_WALK {
    const UCHAR* Bytes;
    ULONG Length;
};

constexpr ULONG kInterfaceDescriptorLength = 9;
constexpr ULONG kEndpointDescriptorLength = 7;

// STATUS_INVALID_PARAMETER when a descriptor inside claims a length of 0 or
// 1 (the walk could not advance); success otherwise. A descriptor that
// would pass the end ends the walk.
NTSTATUS CheckDescriptorLengths(const CONFIGURATION_WALK& walk);

// The offset of the interface descriptor with this number and setting; the
// first one of the number when anySetting; Length when there is none.
ULONG FindInterface(const CONFIGURATION_WALK& walk, UCHAR number, UCHAR alternate,
                    bool anySetting = false);

// The endpoint descriptors between an interface descriptor and the next
// one, up to max: their offsets in found (when given), their number as the
// answer.
ULONG CollectEndpoints(const CONFIGURATION_WALK& walk, ULONG interfaceOffset, ULONG found[],
                       ULONG max);

inline USHORT ReadWord(const UCHAR* bytes)
{
    return static_cast<USHORT>(bytes[0] | bytes[1] << 8);
}
