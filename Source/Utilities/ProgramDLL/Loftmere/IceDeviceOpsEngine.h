// The device-operations engine on the pod link (IIceHighWay): it halts and
// runs the target, reads and writes the target's IO registers and RAM,
// selects the flash bank, and runs a supervisory call (SupervisoryCall.h) for
// every flash operation, reading its results back from RAM 0xF8-0xFF.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "CallClock.h"
#include "DeviceOpsEngine.h"
#include "SupervisoryCall.h"
#include "SupervisoryKeys.h"

class IceHighWayProxy;

// No supervisory call without the key setting (see SupervisoryKeys.h):
// missing or malformed, a call answers this code (the Win32 error
// ERROR_BAD_CONFIGURATION as an HRESULT) and nothing is sent.
constexpr HRESULT DEVOPS_E_NOKEYS = static_cast<HRESULT>(0x8007064A);

class IceDeviceOpsEngine : public DeviceOpsEngine {
public:
    IceDeviceOpsEngine();
    ~IceDeviceOpsEngine() override;

    // The forms of the base this engine keeps.
    using DeviceOpsEngine::EraseSupervisory;
    using DeviceOpsEngine::PEFun0;
    using DeviceOpsEngine::PEFun1;
    using DeviceOpsEngine::ReadGeneral;
    using DeviceOpsEngine::WriteGeneral;
    using DeviceOpsEngine::WriteSupervisory;

    // Target access.
    HRESULT Stop() override;
    HRESULT Run() override;
    // Sizes outside 0..32767, and ranges that reach beyond the target's RAM
    // (0x000-0x7FF) or IO registers (0x000-0x1FF), answer E_INVALIDARG and
    // send nothing; so do banks the chip does not have and table numbers
    // outside 0..7.
    HRESULT ReadIO(long address, long size, Bytes& data) override;
    HRESULT WriteIO(long address, long size, const Bytes& data) override;
    HRESULT WriteRam(long address, long size, const Bytes& data) override;
    HRESULT ReadRam(long address, long size, Bytes& data) override;
    HRESULT SetBank(long bank) override;

    // Flash operations. Blocks and banks outside the chip answer E_INVALIDARG
    // and send nothing.
    HRESULT ReadBlock(Bytes& data, long bank, long block, long* status) override;
    HRESULT ReadBlock(Bytes& data, long block, long* status) override;
    // Exactly one block (64 bytes), or E_INVALIDARG.
    HRESULT WriteBlock(const Bytes& data, long bank, long block, long* status) override;
    HRESULT WriteBlock(const Bytes& data, long block, long* status) override;
    // Not supported: the chip has no single-block erase call.
    HRESULT EraseBlock(long block, long unused, long* status) override;
    HRESULT EraseBlock(long block, long* status) override;
    HRESULT EraseAll(long* status) override;
    // A bank's bytes are cut or padded with 0xFF (nothing protected) to the
    // bank's size, so that no stale RAM becomes protection.
    HRESULT ProtectBlocks(const Bytes& bytes, long bank, long* status) override;
    // Bank by bank from bank 0. A bank that fails stops it and leaves its
    // number in bits 8-15 of the status and its error byte in bits 0-7 (0xFF:
    // the call did not finish); on success the status is not written.
    HRESULT ProtectBlocks(const Bytes& bytes, long* status) override;
    // A call the chip refused answers DEVOPS_E_CHECKSUM with its error byte
    // as the sum (0xFF when it wrote none). An answer that reads like a
    // refusal is checked against the blocks read and summed; when a block
    // does not read, it answers DEVOPS_E_CHECKSUM with
    // DEVOPS_CHECKSUM_UNCONFIRMED and the answer as the sum.
    HRESULT BankChecksum(long count, long bank, long* sum) override;
    // A table read the chip refused answers DEVOPS_E_TABLEREAD with its error
    // byte in the status; like a read that did not finish, it gives eight
    // 0xFF bytes and XA 0xFF.
    HRESULT TableRead(long* xa, Bytes& table, long tableNumber, long* status) override;
    // A failure leaves why in the status: the call's error byte, or 0xFF
    // when the call or the table read after it did not finish (a failed
    // table read answers its own code, not the calibration's).
    HRESULT Calibrate0(long* status) override;
    HRESULT Calibrate1(long* status) override;
    HRESULT ReadSupervisory(Bytes& data, long block, long* status) override;
    HRESULT SWBoot(long unused) override;

    // Extended calls (nothing in the system calls them).
    HRESULT ReadSupervisory(Bytes& data, long bank, long block, long* status) override;
    HRESULT WriteSupervisory(const Bytes& data, long bank, long block, long* status) override;
    HRESULT WriteGeneral(const Bytes& data, long bank, long block, long* status) override;
    HRESULT PEFun0(Bytes& data, long bank, long* status) override;
    HRESULT PEFun1(Bytes& data, long bank, long* status) override;

    // S_OK when the call finished, E_FAIL when it timed out (the target is
    // halted either way), as RunSupervisoryCallOn. Bytes 0 and 1 of
    // `parameters` are replaced by the keys of the setting. An exception from
    // the link leaves after a try to halt the target and select the lower IO
    // bank.
    virtual HRESULT RunSupervisoryCall(const SupervisoryRegisterBlock& registers,
                                       SupervisoryParameterBlock parameters,
                                       unsigned long budgetMs);
    // Appends one command record: space, address high byte, low byte, data.
    virtual void QueueWrite(Bytes& sequence, std::uint8_t space, std::uint16_t address,
                            std::uint8_t data);
    // Extended call 0x12 on a bank.
    virtual HRESULT ExtendedCall12(long bank);
    virtual HRESULT Reserved4(long first, long second, long third);
    // Takes a reference of its own to the transport's pod link, switches the
    // link's memory cache off and reads the supervisory key setting (while
    // it is missing, each call reads it again); the port and programmer are
    // not kept.
    virtual HRESULT Attach(ProgrammerPortProxy* port, ProgrammerProxy* programmer,
                           IceHighWayProxy* transport);

    // Tests only: the clock the calls wait on (null: real time).
    void SetClock(CallClock* clock) noexcept;

private:
    bool Linked() const noexcept;
    // A call with the standard register block for `function`.
    HRESULT Call(std::uint8_t function, std::uint8_t fa, std::uint8_t fb, std::uint8_t fc,
                 std::uint8_t fe, std::uint8_t ff, unsigned long budgetMs);
    HRESULT ReadBack(SupervisoryParameterBlock& result);
    // The parameter block a finished call (not a protect call) went in with;
    // only once the keys are known.
    SupervisoryParameterBlock Sent(std::uint8_t fa, std::uint8_t fb, std::uint8_t fc,
                                   std::uint8_t fe, std::uint8_t ff) const;
    // The status of a call the chip refused, from RAM 0xF8: its error byte,
    // or 0xFF when the chip left Key1 there (a key is never shown).
    long RefusalStatus(std::uint8_t f8) const noexcept;
    // What a table read that gives no table leaves: eight 0xFF bytes, XA 0xFF.
    static void NoTable(long* xa, Bytes& table);
    // One checksum call over `count` blocks of the selected bank: RAM 0xF9,
    // 0xF8 read back.
    HRESULT ChecksumCall(long count, std::uint16_t& value);
    // The sum of the first `count` blocks of `bank` (0: 256) as the block
    // reads give them, or the status of the first block that does not read.
    struct BlockSum {
        std::uint16_t sum = 0;
        std::uint8_t unreadStatus = 0;
    };
    HRESULT SumBlocksRead(long count, long bank, BlockSum& result);
    // The call's error byte read back: non-zero fails with `failure`, the byte
    // going to `status` (when given).
    HRESULT ErrorByteResult(HRESULT failure, long* status);
    void SetTargetRead();
    // Sets the pod's target-read bit and selects the IO bank of `address`.
    void SelectIoBank(long address);
    // An extended call on a bank whose error byte answers `code`.
    HRESULT ExtendedCall(std::uint8_t function, long bank, std::uint8_t fa, std::uint8_t fc,
                         std::uint8_t fe, HRESULT code, long* status, bool errorToStatus);
    // The bank and block within it of an absolute block; false outside the chip.
    bool Split(long block, long& bank, long& within) const noexcept;
    bool InChip(long bank, long block) const noexcept;
    std::uint8_t EraseTimingByte() const;
    std::uint8_t WriteTimingByte() const;
    std::uint8_t ClockCodeByte() const;

    std::unique_ptr<IceHighWayProxy> link_;
    std::optional<SupervisoryKeys> keys_;
    CallClock* clock_;
};
