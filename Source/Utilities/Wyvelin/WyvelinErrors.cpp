// Names of the application's error ids.
#include "WyvelinErrors.h"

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
