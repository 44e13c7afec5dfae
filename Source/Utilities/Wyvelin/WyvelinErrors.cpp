// Names of the application's error ids, and failures told from exceptions.
#include "WyvelinErrors.h"

#include <exception>
#include <string>

#include <ProgramDeviceProxy.h>

#include <PodLinkOperation.h>
#include <ZelmException.h>
#include <winsupport/ErrorObject.h>

// Turns failures into things the program can show and return. An int thrown by a step becomes a
// code through ErrorCode and a reason, taken first from the device and otherwise from the id's
// name here. CurrentFailure does this inside a catch handler by rethrowing what is in flight and
// sorting it by type. ThrowIfLinkBusy works earlier, on returned HRESULTs, and raises a busy pod
// link as a type of its own.
const char* ErrorName(int id) noexcept
{
    switch (id) {
    case ERR_CREATE_PORT:
        return "ERR_CREATE_PORT";
    case ERR_CREATE_PROGRAMMER:
        return "ERR_CREATE_PROGRAMMER";
    case ERR_CREATE_PROGRAMMER_DEVICE:
        return "ERR_CREATE_PROGRAMMER_DEVICE";
    case ERR_SET_PORT:
        return "ERR_SET_PORT";
    case ERR_OPEN_HEX_FILE:
        return "ERR_OPEN_HEX_FILE";
    case ERR_ACQUIRE_CHIP:
        return "ERR_ACQUIRE_CHIP";
    case ERR_CALIBRATE_CHIP:
        return "ERR_CALIBRATE_CHIP";
    case ERR_READ_PROGRAM:
        return "ERR_READ_PROGRAM";
    case ERR_VERIFY_PROGRAM:
        return "ERR_VERIFY_PROGRAM";
    case ERR_GET_CHECKSUM:
        return "ERR_GET_CHECKSUM";
    case ERR_GET_SILICON_ID:
        return "ERR_GET_SILICON_ID";
    case ERR_SET_ACQUIRE_MODE:
        return "ERR_SET_ACQUIRE_MODE";
    case ERR_SET_PROGRAMMING_TARGET:
        return "ERR_SET_PROGRAMMING_TARGET";
    case ERR_SET_VOLTAGE:
        return "ERR_SET_VOLTAGE";
    case ERR_SET_CHIP_TYPE:
        return "ERR_SET_CHIP_TYPE";
    case ERR_PROGRAM_CHIP:
        return "ERR_PROGRAM_CHIP";
    case ERR_ERASE_CHIP:
        return "ERR_ERASE_CHIP";
    case ERR_PROTECT_CHIP:
        return "ERR_PROTECT_CHIP";
    default:
        return nullptr;
    }
}

Failure CurrentFailure(ProgramDeviceProxy& device) noexcept
{
    Failure failure;
    try {
        try {
            // Needs an exception in flight: with none, a bare throw ends the process. Id 32788
            // (0x8014) comes out as code 0xC0008014.
            throw;
        } catch (int id) {
            failure.code = ErrorCode(id);
            // The device call may itself fail; dropping that leaves the reason empty, so the id's
            // name is used below.
            Quietly([&] { device.GetLastError(failure.reason); });
            failure.fromDevice = !failure.reason.empty();
            if (!failure.fromDevice) {
                const char* name = ErrorName(id);
                failure.reason = name ? std::string(name) : "error " + std::to_string(id);
            }
        } catch (const CZelmException& e) {
            failure.code = e.Code();
            failure.reason.Format("pod link failure 0x%08lX %s",
                                  static_cast<unsigned long>(e.Code()), e.Text().c_str());
        } catch (const std::exception& e) {
            failure.reason = e.what();
        } catch (...) {
            failure.reason = "unexpected failure";
        }
    } catch (...) {
        // A code set before the text failed is kept.
        failure.reason.clear(); // no memory even for the reason
        failure.fromDevice = false;
    }
    return failure;
}

HRESULT ThrowIfLinkBusy(HRESULT result)
{
    if (result != PROG_E_BUSY) {
        return result;
    }
    // The busy result alone carries no text, so an empty description gets a general one.
    std::string reason = winsupport::TakeErrorDescription();
    if (reason.empty()) {
        reason = "the pod link is busy with another caller's operation (0x80030030)";
    }
    throw LinkBusy{appframe::String(reason)};
}
