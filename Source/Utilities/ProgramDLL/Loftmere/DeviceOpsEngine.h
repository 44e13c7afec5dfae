// The device-operations engine behind the Deviceops object: one virtual
// operation per chip-level operation, carried out on one kind of programmer
// link. This base holds the chip parameters, does what needs no link (the
// chip-parameter factory, calibration values, geometry, the device-wide
// checksum) and answers every link operation with DEVOPS_E_NOTSUPPORTED.
//
// Data are byte vectors; status and sum are pointers to 32-bit integers that
// an operation writes only when they are not null. A "bank form" takes a bank
// and a block within it, the other form an absolute block. Operations on a
// link let the link's exceptions (CZelmException) pass.
#pragma once

#include <memory>
#include <vector>

// The OLE headers build on the types of windows.h, so it comes first.
#include <windows.h>

#include <unknwn.h>

#include "ChipParameters.h"

class ProgrammerPortProxy;
class ProgrammerProxy;
class ReportProxy;

// Codes of the device operations (facility 3, severity error).
constexpr HRESULT DEVOPS_E_NOTSUPPORTED = static_cast<HRESULT>(0x80030003);
constexpr HRESULT DEVOPS_E_PEFUN1 = static_cast<HRESULT>(0x80030004);
constexpr HRESULT DEVOPS_E_PEFUN0 = static_cast<HRESULT>(0x80030005);
constexpr HRESULT DEVOPS_E_WRITEGENERAL = static_cast<HRESULT>(0x80030007);
constexpr HRESULT DEVOPS_E_EXTENDED12 = static_cast<HRESULT>(0x80030008);
constexpr HRESULT DEVOPS_E_WRITESUPERVISORY = static_cast<HRESULT>(0x80030009);
constexpr HRESULT DEVOPS_E_READSUPERVISORY = static_cast<HRESULT>(0x8003000A);
constexpr HRESULT DEVOPS_E_ERASEALL = static_cast<HRESULT>(0x8003000B);
constexpr HRESULT DEVOPS_E_PROTECT = static_cast<HRESULT>(0x8003000C);
constexpr HRESULT DEVOPS_E_CALIBRATE1 = static_cast<HRESULT>(0x8003000D);
constexpr HRESULT DEVOPS_E_CALIBRATE0 = static_cast<HRESULT>(0x8003000E);
// A table read the chip refused: its status holds the chip's error byte.
constexpr HRESULT DEVOPS_E_TABLEREAD = static_cast<HRESULT>(0x8003000F);
constexpr HRESULT DEVOPS_E_ERASEBLOCK = static_cast<HRESULT>(0x80030010);
// A checksum call the chip refused: the sum holds the chip's error byte.
constexpr HRESULT DEVOPS_E_CHECKSUM = static_cast<HRESULT>(0x80030011);
// With DEVOPS_E_CHECKSUM, a sum with this bit holds in its low 16 bits an
// answer that may be a refusal and that no block read could confirm.
constexpr long DEVOPS_CHECKSUM_UNCONFIRMED = 0x10000;
constexpr HRESULT DEVOPS_E_WRITEBLOCK = static_cast<HRESULT>(0x80030012);
constexpr HRESULT DEVOPS_E_SWBOOT = static_cast<HRESULT>(0x80030013);
// The engine has no link to the pod.
constexpr HRESULT DEVOPS_E_NOTRANSPORT = static_cast<HRESULT>(0x80010001);

class DeviceOpsEngine {
public:
    using Bytes = std::vector<unsigned char>;

    DeviceOpsEngine();
    DeviceOpsEngine(const DeviceOpsEngine&) = delete;
    DeviceOpsEngine& operator=(const DeviceOpsEngine&) = delete;

    virtual ~DeviceOpsEngine();
    // Binds the report proxy (made on first use) to the sink; its answer.
    virtual HRESULT SetReport(IUnknown* sink);
    // Replaces the chip parameters by the variant for the low bytes of family and id.
    virtual HRESULT SetDevice(long family, long id);
    // Hands the low byte of each value to the chip parameters.
    virtual HRESULT SetParameters(long a, long b, long c);
    virtual HRESULT Stop();
    virtual HRESULT Run();
    virtual HRESULT ReadIO(long address, long size, Bytes& data);
    virtual HRESULT WriteIO(long address, long size, const Bytes& data);
    virtual HRESULT WriteRam(long address, long size, const Bytes& data);
    virtual HRESULT ReadRam(long address, long size, Bytes& data);
    virtual HRESULT Reserved1(long argument);
    virtual HRESULT Reserved2(long argument);
    virtual HRESULT PEFun1(Bytes& data, long bank, long* status);
    virtual HRESULT PEFun1(Bytes& data, long* status);
    virtual HRESULT PEFun0(Bytes& data, long bank, long* status);
    virtual HRESULT PEFun0(Bytes& data, long* status);
    virtual HRESULT WriteGeneral(const Bytes& data, long bank, long block, long* status);
    virtual HRESULT WriteGeneral(const Bytes& data, long block, long* status);
    virtual HRESULT ReadGeneral(Bytes& data, long bank, long block, long* status);
    virtual HRESULT ReadGeneral(Bytes& data, long block, long* status);
    virtual HRESULT EraseSupervisory(long bank, long block, long* status);
    virtual HRESULT EraseSupervisory(long block, long* status);
    virtual HRESULT WriteSupervisory(const Bytes& data, long bank, long block, long* status);
    virtual HRESULT WriteSupervisory(const Bytes& data, long block, long* status);
    virtual HRESULT ReadSupervisory(Bytes& data, long bank, long block, long* status);
    virtual HRESULT ReadSupervisory(Bytes& data, long block, long* status);
    virtual HRESULT EraseAll(long* status);
    virtual HRESULT ProtectBlocks(const Bytes& bytes, long bank, long* status);
    virtual HRESULT ProtectBlocks(const Bytes& bytes, long* status);
    virtual HRESULT Calibrate1(long* status);
    virtual HRESULT Calibrate0(long* status);
    virtual HRESULT BankChecksum(long count, long bank, long* sum);
    // The 16-bit sum over `count` blocks from block 0, bank by bank. A bank
    // whose call the chip refused stops it with DEVOPS_E_CHECKSUM and the
    // chip's error byte as the sum.
    virtual HRESULT Checksum(long count, long* sum);
    virtual HRESULT TableRead(long* xa, Bytes& table, long tableNumber, long* status);
    virtual HRESULT EraseBlock(long block, long unused, long* status);
    virtual HRESULT EraseBlock(long block, long* status);
    virtual HRESULT WriteBlock(const Bytes& data, long bank, long block, long* status);
    virtual HRESULT WriteBlock(const Bytes& data, long block, long* status);
    virtual HRESULT ReadBlock(Bytes& data, long bank, long block, long* status);
    virtual HRESULT ReadBlock(Bytes& data, long block, long* status);
    virtual HRESULT SWBoot(long unused);
    virtual HRESULT SetBank(long bank);
    virtual unsigned long GetFlashBanks() const;
    virtual unsigned long GetFlashBlocksPerBank() const;
    virtual unsigned long GetFlashSectorSize() const;
    // Records both proxies (not owned, never read); S_OK.
    virtual HRESULT SetProgrammer(ProgrammerPortProxy* port, ProgrammerProxy* programmer);
    virtual HRESULT Reserved3(long first, long second);

    // The current chip parameters.
    const ChipParameters& Chip() const noexcept { return *chip_; }

    // The table Calibrate0 reads after its call.
    long CalibrateTableNumber = 3;

protected:
    ChipParameters& MutableChip() noexcept { return *chip_; }

private:
    std::unique_ptr<ReportProxy> report_;
    ProgrammerPortProxy* port_ = nullptr;
    ProgrammerProxy* programmer_ = nullptr;
    std::unique_ptr<ChipParameters> chip_;
};
