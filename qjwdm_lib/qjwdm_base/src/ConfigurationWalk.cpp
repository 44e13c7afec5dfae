// Walks a configuration descriptor as the device sent it.
#include "ConfigurationWalk.h"

namespace {

// The next descriptor's offset, or Length when the walk ends here.
ULONG Next(const CONFIGURATION_WALK& walk, ULONG at)
{
    // The first test keeps the length byte and type byte inside the buffer before the length is
    // read. With Length 32, a 7-byte descriptor at 25 gives 32, which ends the walk.
    if (at + 2 > walk.Length || walk.Bytes[at] < 2 || at + walk.Bytes[at] > walk.Length) {
        return walk.Length;
    }
    return at + walk.Bytes[at];
}

bool Whole(const CONFIGURATION_WALK& walk, ULONG at)
{
    return at + 2 <= walk.Length && walk.Bytes[at] >= 2 && at + walk.Bytes[at] <= walk.Length;
}

} // namespace

NTSTATUS CheckDescriptorLengths(const CONFIGURATION_WALK& walk)
{
    for (ULONG at = 0; at < walk.Length; at = Next(walk, at)) {
        // Tested before Next runs, since Next answers Length for such a descriptor and the loop
        // would end in success.
        if (at + 1 <= walk.Length && walk.Bytes[at] < 2) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    return STATUS_SUCCESS;
}

ULONG FindInterface(const CONFIGURATION_WALK& walk, UCHAR number, UCHAR alternate, bool anySetting)
{
    for (ULONG at = 0; Whole(walk, at); at = Next(walk, at)) {
        const UCHAR* d = walk.Bytes + at;
        // The length test comes before d[2] and d[3] are read, so a short descriptor is skipped.
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= kInterfaceDescriptorLength &&
            d[2] == number && (anySetting || d[3] == alternate)) {
            return at;
        }
    }
    return walk.Length;
}

ULONG CollectEndpoints(const CONFIGURATION_WALK& walk, ULONG interfaceOffset, ULONG found[],
                       ULONG max)
{
    ULONG count = 0;
    // Starts behind the interface descriptor, whose own type would end the loop at once. An offset
    // equal to Length yields 0.
    for (ULONG at = Next(walk, interfaceOffset); Whole(walk, at) && count < max;
         at = Next(walk, at)) {
        const UCHAR* d = walk.Bytes + at;
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            break;
        }
        if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && d[0] >= kEndpointDescriptorLength) {
            if (found) {
                found[count] = at;
            }
            ++count;
        }
    }
    return count;
}
