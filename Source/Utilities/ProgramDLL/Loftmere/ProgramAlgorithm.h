// The programming algorithm that a ProgramDevice builds once it knows its
// programmer's link. This base holds the loaded HEX image, reads the silicon
// id and sets the chip up from it, compares checksums and verifies the flash;
// the operations that write the chip answer PROG_E_NOALGORITHM here and are
// IceProgramAlgorithm's. Every text a user should see goes into the owning
// ProgramDevice's last error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "FlashLayout.h"
#include "Loftmere.h"
#include "ProgrammingErrors.h"

class DeviceopsProxy;
class ProgramDeviceProxy;
class ProgrammerPortProxy;
class ProgrammerProxy;
class ReportProxy;

// One cell of read-back program data: bits 0-7 the flash byte, bits 8-15 the
// status of its block's read (0: read normally; non-zero: protected, failed
// or not read). Crosses COM as VT_I2.
using ReadBackCell = std::uint16_t;

class ProgramAlgorithm {
public:
    using Bytes = std::vector<unsigned char>;
    using Cells = std::vector<ReadBackCell>;

    // The status byte of cells that no read reached.
    static constexpr ReadBackCell NotReadCell = 0xFF00;

    ProgramAlgorithm();
    ProgramAlgorithm(const ProgramAlgorithm&) = delete;
    ProgramAlgorithm& operator=(const ProgramAlgorithm&) = delete;

    virtual HRESULT ReleaseProgrammer();
    virtual ~ProgramAlgorithm();
    virtual HRESULT Calibrate();
    virtual HRESULT Erase();
    virtual HRESULT Program();
    virtual HRESULT Protect();
    // The device checksum over `lastBlock` blocks from block 0, compared with
    // the image's.
    virtual HRESULT Checksum(long lastBlock, long& checksum);
    // Four id bytes; also sets the chip's kind and timings in the device
    // operations. A failure sets the last error.
    virtual HRESULT ReadSiliconId(Bytes& id);
    virtual HRESULT SetSiliconId(const Bytes& id);
    // Answers the number of read-protected blocks (a success code) when the
    // flash matches the image. A block whose read failed counts as protected
    // only when the chip's protection bytes protect it against reading;
    // otherwise, and when no block could be compared although the image has
    // readable blocks, Verify fails.
    virtual HRESULT Verify();
    // Binds the algorithm to its ProgramDevice: adopts `device` (no
    // reference), takes over `programmer` and borrows `port`.
    virtual HRESULT Attach(IProgramDevice* device, std::unique_ptr<ProgrammerProxy>& programmer,
                           ProgrammerPortProxy* port);
    virtual HRESULT SetHexFile(const std::string& fileName);

    // The HEX image loaded, handed on to the algorithm that replaces this one.
    struct LoadedImage {
        Bytes flash;
        Bytes protection;
        std::int32_t checksum = 0;
    };
    LoadedImage TakeImage() noexcept;
    void KeepImage(LoadedImage image) noexcept;
    virtual HRESULT ReadProgram(long firstBlock, long blockCount, Cells& cells, Bytes& protection);
    virtual HRESULT SetReport(IUnknown* sink);
    // The Deviceops object, without a reference of its own.
    virtual HRESULT GetDeviceops(IUnknown** deviceops);

    // The programmer proxy taken over at Attach (null before).
    ProgrammerProxy* Programmer() const noexcept { return programmer_.get(); }

protected:
    // The base Checksum: the device checksum against the image's.
    HRESULT CompareChecksum(long lastBlock, long& checksum);
    // `text`, followed by why a device operation failed as far as its answer
    // and status tell: the chip's error byte, or that the chip did not answer
    // (the reason alone when `text` is empty).
    static std::string WithReason(const std::string& text, HRESULT hr, long status = 0);
    // The device checksum over `blocks` blocks; a failure sets the last error.
    HRESULT ReadDeviceChecksum(long blocks, long& checksum);
    // Runs a device operation; when the pod link throws, the last error says
    // `where` before the exception goes on to the ProgramDevice, which adds
    // what the exception was.
    template <typename Operation> HRESULT Noting(const std::string& where, Operation&& operation)
    {
        try {
            return operation();
        } catch (...) {
            SetLastError(where);
            throw;
        }
    }
    // Sets the owning ProgramDevice's last error.
    void SetLastError(const std::string& text);
    // Geometry of the chip the device operations were last set up for.
    FlashGeometry ReadGeometry();
    // ReadSiliconId; a failure sets the last error, with the chip's error
    // byte when it refused a table read.
    HRESULT ReadIdTables(Bytes& id);
    // Sets the chip up from its silicon id, then reads its geometry (valid
    // on success). Without device operations E_FAIL; another failure has its
    // reason as the last error.
    HRESULT IdentifyChip(FlashGeometry& geometry);
    // Erase and Protect send the chip's timings, which only a silicon id read
    // or a calibration gives: until one did, this sets the last error to say
    // so (and why, when one failed) and answers the failed read's code, or
    // PROG_E_TIMINGSNOTREAD when none was tried; afterwards S_OK.
    HRESULT RequireTimings();
    void TimingsRead() noexcept;
    // A read that was to give the timings failed with `code`; `why` says how.
    void TimingsNotRead(const std::string& why, HRESULT code);

    DeviceopsProxy* Deviceops() const noexcept { return deviceops_.get(); }
    void SetDeviceops(std::unique_ptr<DeviceopsProxy> deviceops);
    ProgramDeviceProxy* Device() const noexcept { return device_.get(); }
    ProgrammerPortProxy* Port() const noexcept { return port_; }
    const Bytes& FlashImage() const noexcept { return flash_; }
    const Bytes& ProtectionImage() const noexcept { return protection_; }

private:
    // ReadSiliconId, with the status of a failed table read.
    HRESULT ReadIdWithStatus(Bytes& id, long& status);
    struct VerifyTally;
    VerifyTally Tally(const Cells& cells, const Bytes& chipProtection,
                      const FlashLayout& layout) const;
    bool ImageHasReadableBlocks(const FlashLayout& layout) const;

    std::unique_ptr<ReportProxy> report_;
    std::unique_ptr<ProgramDeviceProxy> device_;
    std::unique_ptr<ProgrammerProxy> programmer_;
    ProgrammerPortProxy* port_ = nullptr;
    std::unique_ptr<DeviceopsProxy> deviceops_;
    Bytes givenSiliconId_;
    Bytes flash_;
    Bytes protection_;
    std::int32_t imageChecksum_ = 0;
    bool timingsRead_ = false;
    std::string timingsFailure_;
    HRESULT timingsFailureCode_ = PROG_E_TIMINGSNOTREAD;
};
