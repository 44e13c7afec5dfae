// The application's own error ids (string-table entries whose texts are their
// names) and the failure codes made from them: 0xC0000000 plus the id; and the
// one place where whatever an operation lets out becomes a code and a reason.
#pragma once

#include <windows.h>

#include <appframe/String.h>

class ProgramDeviceProxy;

constexpr int ERR_CREATE_PORT = 32783;
constexpr int ERR_CREATE_PROGRAMMER = 32784;
constexpr int ERR_CREATE_PROGRAMMER_DEVICE = 32785;
constexpr int ERR_SET_PORT = 32786;
constexpr int ERR_OPEN_HEX_FILE = 32787;
constexpr int ERR_ACQUIRE_CHIP = 32788;
constexpr int ERR_CALIBRATE_CHIP = 32789;
constexpr int ERR_READ_PROGRAM = 32790;
constexpr int ERR_VERIFY_PROGRAM = 32791;
constexpr int ERR_GET_CHECKSUM = 32792;
constexpr int ERR_GET_SILICON_ID = 32793;
constexpr int ERR_SET_ACQUIRE_MODE = 32794;
constexpr int ERR_SET_PROGRAMMING_TARGET = 32795;
constexpr int ERR_SET_VOLTAGE = 32796;
constexpr int ERR_SET_CHIP_TYPE = 32797;
constexpr int ERR_PROGRAM_CHIP = 32798;
constexpr int ERR_ERASE_CHIP = 32799;
constexpr int ERR_PROTECT_CHIP = 32800;

constexpr HRESULT ErrorCode(int id) noexcept
{
    return static_cast<HRESULT>(0xC0000000u | static_cast<unsigned>(id));
}

// The name of an id ("ERR_ACQUIRE_CHIP"); "error <id>" style text is the
// caller's for ids outside the table (nullptr).
const char* ErrorName(int id) noexcept;

// Why the operation in flight failed, told from inside its catch handler. An
// error id raised by the document's own steps answers its code, with the
// reason its step stored as the ProgramDevice's last error (`fromDevice`), or
// else its name; a pod-link failure answers the pod link's code with "pod
// link failure", that code and its text; anything else answers E_FAIL with
// what is known of it.
struct Failure {
    HRESULT code = E_FAIL;
    appframe::String reason;
    bool fromDevice = false;

    // As rows and the status text show it: the ProgramDevice's own text, or
    // "Error: " and the reason.
    appframe::String Shown() const
    {
        return fromDevice ? reason : appframe::String("Error: " + reason);
    }
};
Failure CurrentFailure(ProgramDeviceProxy& device) noexcept;

// A step the programming objects refused because another caller's operation
// holds the pod link (a client's Program on an object it was handed): the
// chip was not judged, and the refusing object's text stays its own.
// `reason` is the refusing object's description of the busy link and of the
// operation that runs there.
struct LinkBusy {
    appframe::String reason;
};

// `result`, unless it is the programming objects' busy refusal: LinkBusy is
// raised then, with the description the refusal left in the thread's error object.
HRESULT ThrowIfLinkBusy(HRESULT result);

// Runs a call on a path that must not fail again: whatever it lets out is dropped.
template <typename Call> void Quietly(Call call) noexcept
{
    try {
        call();
    } catch (...) {
    }
}
