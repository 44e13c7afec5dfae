// HRESULT codes of the programming objects (the device operations' own codes
// are in DeviceOpsEngine.h). Callers test them by sign; the object's last-error
// text says what went wrong.
#pragma once

#include <string>
#include <windows.h>

#include "PodLinkOperation.h" // PROG_E_BUSY: another thread's operation runs (OperationLock.h)

// Wiring.
constexpr HRESULT PROG_E_NOTRANSPORT = static_cast<HRESULT>(0x80010006);  // no pod port open
constexpr HRESULT PROG_E_NOALGORITHM = static_cast<HRESULT>(0x8003001F);  // ProgramDevice not wired to a pod
constexpr HRESULT PROG_E_NOPROGRAMMER = static_cast<HRESULT>(0x80030020); // ProgramDevice without Programmer
constexpr HRESULT PROG_E_NOPROGRAMDEVICE = static_cast<HRESULT>(0x8003001C);
constexpr HRESULT PROG_E_NOTSUPPORTED = static_cast<HRESULT>(0x80020001); // the programmer cannot do it

// Results of the programming operations.
constexpr HRESULT PROG_E_CHECKSUM = static_cast<HRESULT>(0x80030017);   // mismatch, or no image
constexpr HRESULT PROG_E_VERIFY = static_cast<HRESULT>(0x8003001A);     // verify found differences
constexpr HRESULT PROG_E_HEXFILEOPEN = static_cast<HRESULT>(0x8003001D); // HEX file cannot be opened
constexpr HRESULT PROG_E_RUNPROGRAMMER = static_cast<HRESULT>(0x80030023);
// Erase or Protect before anything read the chip's timings (the platform's
// E_ILLEGAL_METHOD_CALL: a call at a time it cannot be made).
constexpr HRESULT PROG_E_TIMINGSNOTREAD = static_cast<HRESULT>(0x8000000E);
// The image is larger than the chip's flash.
constexpr HRESULT PROG_E_IMAGETOOLARGE = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);

// What a ProgramDevice method answers when the operation it forwards throws.
constexpr HRESULT PROG_E_PROGRAMFAILED = static_cast<HRESULT>(0x80030016);
constexpr HRESULT PROG_E_SILICONIDFAILED = static_cast<HRESULT>(0x80030018);
constexpr HRESULT PROG_E_CALIBRATEFAILED = static_cast<HRESULT>(0x80030026);
constexpr HRESULT PROG_E_ERASEFAILED = static_cast<HRESULT>(0x80030015);
constexpr HRESULT PROG_E_PROTECTFAILED = static_cast<HRESULT>(0x8003000C);
constexpr HRESULT PROG_E_CHECKSUMFAILED = PROG_E_CHECKSUM;
constexpr HRESULT PROG_E_HEXFILEFAILED = PROG_E_HEXFILEOPEN;
constexpr HRESULT PROG_E_RUNFAILED = PROG_E_RUNPROGRAMMER;
constexpr HRESULT PROG_E_SETSILICONIDFAILED = static_cast<HRESULT>(0x80030019);
constexpr HRESULT PROG_E_VERIFYFAILED = PROG_E_VERIFY;
constexpr HRESULT PROG_E_RELEASEFAILED = static_cast<HRESULT>(0x80030025);
constexpr HRESULT PROG_E_READPROGRAMFAILED = static_cast<HRESULT>(0x8003001E);

// What a code of the objects means, for a failure that left no text of its
// own; empty for codes that say no more than themselves.
inline std::string ProgrammingErrorText(HRESULT code)
{
    switch (code) {
    case PROG_E_NOTRANSPORT:
        return "no pod port is open";
    case PROG_E_NOALGORITHM:
        return "no pod link is wired: SetProgrammer with a Programmer on an open port first";
    case PROG_E_NOPROGRAMMER:
        return "no Programmer is set";
    case PROG_E_NOTSUPPORTED:
        return "the programmer does not support this";
    default:
        return {};
    }
}
