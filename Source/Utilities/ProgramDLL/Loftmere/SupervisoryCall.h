// The supervisory call on the pod link: routines of the chip's built-in
// supervisory program that the device operations run for every flash
// operation.
//
// A call is one command sequence of 23 records: halt, the 8-byte parameter
// block into target RAM 0xF8-0xFF, the 5-byte register block, the entry into
// the supervisory program, run. The pod's status register shows the target
// running while the call works; the runner polls it until the call is done or
// both 1000 reads and the operation's time budget have passed, then halts the
// target. The results are read back from RAM 0xF8-0xFF by the caller.
#pragma once

#include <array>
#include <cstdint>

#include <windows.h>

#include <winsupport/ScopeExit.h>

class CallClock;
class IceHighWayProxy;

// Register block: function (0xF0), 0xF4, 0xF5, 0xF6, 0xF7.
using SupervisoryRegisterBlock = std::array<std::uint8_t, 5>;
// Parameter block, RAM 0xF8-0xFF: keys, FA (block, table or count), FB
// (buffer address), FC (timing), FD, FE (clock code), FF (supervisory address).
using SupervisoryParameterBlock = std::array<std::uint8_t, 8>;
constexpr std::uint16_t SupervisoryParameterAddress = 0xF8;

// The function numbers of the supervisory program.
namespace SupervisoryFunction {
constexpr std::uint8_t SWBoot = 0x00;
constexpr std::uint8_t ReadBlock = 0x01;
constexpr std::uint8_t WriteBlock = 0x02;
constexpr std::uint8_t Protect = 0x04;
constexpr std::uint8_t EraseAll = 0x05;
constexpr std::uint8_t TableRead = 0x06;
constexpr std::uint8_t Checksum = 0x07;
constexpr std::uint8_t Calibrate0 = 0x08;
constexpr std::uint8_t Calibrate1 = 0x09;
constexpr std::uint8_t ReadSupervisoryFamily0 = 0x09;
constexpr std::uint8_t ReadSupervisory = 0x10;
constexpr std::uint8_t WriteSupervisory = 0x11;
constexpr std::uint8_t Extended12 = 0x12;
constexpr std::uint8_t WriteGeneral = 0x14;
constexpr std::uint8_t PEFun0 = 0x15;
constexpr std::uint8_t PEFun1 = 0x16;
} // namespace SupervisoryFunction

// Time budgets of the operations' calls, in milliseconds: a call is given at
// least this long (and at least 1000 status reads) before it counts as timed out.
namespace CallBudget {
constexpr unsigned long SWBoot = 0;
constexpr unsigned long ReadBlock = 20;
constexpr unsigned long WriteBlock = 15;
constexpr unsigned long Protect = 25;
constexpr unsigned long EraseAll = 1416;
constexpr unsigned long TableRead = 20;
constexpr unsigned long BankChecksum = 600;
constexpr unsigned long Calibrate0 = 15;
constexpr unsigned long Calibrate1 = 416;
constexpr unsigned long ReadSupervisory = 416;
constexpr unsigned long Extended = 416;
} // namespace CallBudget

// Sends one call with the keys already in the parameter block and polls
// until it is done: S_OK when it finished, E_FAIL when it timed out, the
// target halted either way. The first poll comes 5 ms after the sequence has
// gone out, each next one 1 ms after the one before; a call counts as timed
// out only after 1000 polls and once a poll began `budgetMs` after the
// sequence. The link's exceptions pass (see HaltTargetOnExit).
HRESULT RunSupervisoryCallOn(IceHighWayProxy& link, CallClock& clock,
                             const SupervisoryRegisterBlock& registers,
                             const SupervisoryParameterBlock& parameters, unsigned long budgetMs);

// Halts the target and selects the lower IO bank when a link operation left
// the scope without releasing the guard, so that a link failure does not
// leave the target running; a failure of these writes is ignored.
void HaltTargetQuietly(IceHighWayProxy& link) noexcept;

inline auto HaltTargetOnExit(IceHighWayProxy& link) noexcept
{
    return winsupport::ScopeExit([&link]() noexcept { HaltTargetQuietly(link); });
}
