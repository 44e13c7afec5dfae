// Knobs of the simulated chip: what it is connected to, how its calls behave
// and the faults a test can give it. Each fault serves a test that shows the
// programming objects cope with a chip that misbehaves that way.
#pragma once

#include <cstdint>
#include <optional>

namespace zelmsim {

// The unlock keys the chip's supervisory program checks.
struct ChipKeys {
    std::uint8_t key1 = 0;
    std::uint8_t key2 = 0;
    std::uint8_t protectKey2 = 0;

    bool operator==(const ChipKeys&) const = default;
};

struct ChipFaults {
    // Acquire. A chip that is absent never acquires. A chip that needs pod
    // power is powered only while pod register 0x130 bit 1 is clear (by
    // default it has a supply of its own). A PALLET part wants 0x184 = 1,
    // any other part anything but 1. 0x181-0x183 must reach the threshold:
    // attempt d of an acquire writes (d + 1) x 3125 there, so a threshold of
    // k x 3125 acquires from attempt k on.
    bool absent = false;
    bool needsPodPower = false;
    bool pallet = false;
    std::uint32_t acquireThreshold = 3125;
    // Acquired from the start, without an acquire sequence.
    bool startAcquired = false;
    // Every RAM byte at power-up.
    std::uint8_t ramPattern = 0x00;

    // The keys the supervisory program checks; none: every call fails with
    // the key error.
    std::optional<ChipKeys> keys;
    // Strict timing: timing bytes and clock code must be those the chip
    // computes from its own calibration bytes.
    bool strictTiming = true;

    // Error byte: every call that matches all the filters given fails with it.
    std::optional<std::uint8_t> errorByte;
    std::optional<std::uint8_t> errorFunction;
    std::optional<std::uint32_t> errorBank;
    // Absolute block (bank x blocks per bank + FA), for calls with a block.
    std::optional<std::uint32_t> errorBlock;

    // Bit n: calls of function n never finish; bit t of the tables: a table
    // read of table t never finishes.
    std::uint32_t neverFinishFunctions = 0;
    std::uint32_t neverFinishTables = 0;
    // A call finishes at this read of pod register 0x100 (1: the first), for
    // every function or only the one given.
    std::uint32_t finishAtRead = 1;
    std::optional<std::uint8_t> finishFunction;
    // Real time: a call takes at least this percentage of its time budget (0: off).
    std::uint32_t realTimePercent = 0;

    // The flash byte at this address (absolute) reads back with bit 0
    // flipped, in block reads and checksums alike; the stored byte is right.
    std::optional<std::uint32_t> badReadAddress;

    bool operator==(const ChipFaults&) const = default;
};

} // namespace zelmsim
