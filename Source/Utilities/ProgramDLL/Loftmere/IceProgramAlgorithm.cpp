// Programming, read-back and the forwarded operations on the pod link.
#include "IceProgramAlgorithm.h"

#include <algorithm>

#include <appframe/String.h>
#include <winsupport/ErrorPropagation.h>

#include "DeviceOpsEngine.h"
#include "DeviceopsProxy.h"
#include "IceHighWayProxy.h"
#include "ProgramDeviceProxy.h"
#include "ProgrammerPortProxy.h"
#include "ProgrammingErrors.h"

namespace {

// A text naming a block as the chip numbers it: `format` gets the block's
// index within its bank, and the bank follows on a chip of several banks.
std::string BlockText(const char* format, long block, const FlashLayout& layout)
{
    appframe::String text;
    // The number is passed as a variable argument, so `format` must hold exactly one conversion
    // for it. With two banks of 256 blocks, block 300 and "Write block %ld" give "Write block 44
    // in bank 1".
    text.Format(format, layout.WithinBank(block));
    if (layout.Geometry().banks > 1) {
        appframe::String bank;
        bank.Format(" in bank %ld", layout.BankOf(block));
        text += bank;
    }
    return text;
}

// What the chip's block buffer holds where the image ends.
constexpr unsigned char kBlockFill = 0x30;
// Protection bytes per bank: one byte per 256 bytes of flash.
constexpr long kFlashBytesPerProtectionByte = 256;

} // namespace

// Constructor and destructor are defined here because the header only declares IceHighWayProxy,
// and the unique_ptr member needs the complete type to delete it.
IceProgramAlgorithm::IceProgramAlgorithm() = default;

IceProgramAlgorithm::~IceProgramAlgorithm()
{
    transport_.reset();
}

HRESULT IceProgramAlgorithm::Attach(IProgramDevice* device,
                                    std::unique_ptr<ProgrammerProxy>& programmer,
                                    ProgrammerPortProxy* port)
{
    // The base class comes first, since Port() and Device() are used from here on; if it fails,
    // the present transport and device operations stay as they are.
    RETURN_IF_FAILED(ProgramAlgorithm::Attach(device, programmer, port));
    IUnknown* transport = Port() ? Port()->GetTransport() : nullptr; // borrowed
    // Drops the old link before the new proxy is made; assignment alone would keep both alive for
    // a moment.
    transport_.reset();
    transport_ = std::make_unique<IceHighWayProxy>(transport);
    SetDeviceops(std::make_unique<DeviceopsProxy>());
    IProgramDevice* deviceInterface = nullptr;
    Device()->GetInterface(&deviceInterface);
    IProgrammerPort* portInterface = nullptr;
    if (Port()) {
        Port()->GetInterface(&portInterface);
    }
    // Comes last because it needs all three ends. Without a port, both the port interface and the
    // transport are passed as null.
    Deviceops()->SetCom(deviceInterface, portInterface, transport);
    return S_OK;
}

HRESULT IceProgramAlgorithm::Calibrate()
{
    if (!Deviceops()) {
        return E_FAIL;
    }
    long result = 0;
    const HRESULT hr = Deviceops()->Calibrate0(&result);
    // Three outcomes: success marks the timings as read, a failure with a status records why they
    // are missing, and a failure with status 0 only returns its code and changes neither the last
    // error nor the timings state.
    if (SUCCEEDED(hr)) {
        TimingsRead();
    } else if (result != 0) {
        // The calibration call answers its own code; a failure with another
        // code and a status is the read of the calibration table after it.
        const bool call = hr == DEVOPS_E_CALIBRATE0;
        SetLastError(WithReason(call ? "" : "the calibration table could not be read", hr, result));
        TimingsNotRead(WithReason(call ? "the calibration call failed"
                                       : "the calibration table could not be read",
                                  hr, result),
                       hr);
    }
    return hr;
}

HRESULT IceProgramAlgorithm::Erase()
{
    if (!Deviceops()) {
        return E_FAIL;
    }
    // Without timings the erase is refused before the chip is touched, and the code of
    // RequireTimings is answered.
    RETURN_IF_FAILED(RequireTimings());
    long result = 0;
    const HRESULT hr = Deviceops()->EraseAll(&result);
    // Only a nonzero result holds a status worth turning into a text; otherwise the code alone is
    // returned.
    if (FAILED(hr) && result != 0) {
        SetLastError(WithReason("", hr, result));
    }
    return hr;
}

HRESULT IceProgramAlgorithm::Protect()
{
    if (!Deviceops()) {
        return E_FAIL;
    }
    RETURN_IF_FAILED(RequireTimings());
    // A failing bank leaves its number in bits 8-15 of the result and its
    // error byte in bits 0-7.
    long result = 0;
    const HRESULT hr = Deviceops()->ProtectBlocks(ProtectionImage(), &result);
    if (FAILED(hr) && result != 0) {
        appframe::String bank;
        // A result of 0x0103 reads as bank 1 with error byte 0x03.
        bank.Format("bank %ld", (result >> 8) & 0xFF);
        SetLastError(WithReason(bank, hr, result));
    }
    return hr;
}

HRESULT IceProgramAlgorithm::Checksum(long lastBlock, long& checksum)
{
    Bytes id;
    // Only the success of this read counts; the table bytes are dropped. If it fails, no checksum
    // is compared and `checksum` stays as the caller passed it.
    RETURN_IF_FAILED(ReadIdTables(id));
    return CompareChecksum(lastBlock, checksum);
}

HRESULT IceProgramAlgorithm::SetSiliconId(const Bytes& id)
{
    ProgramAlgorithm::SetSiliconId(id);
    return E_FAIL;
}

HRESULT IceProgramAlgorithm::Program()
{
    const Bytes& image = FlashImage();
    // Tested before the chip is identified, so a missing image costs no traffic. It also
    // guarantees that the loop below writes at least one block.
    if (image.empty()) {
        SetLastError("HEX file not loaded");
        return E_FAIL;
    }
    // The silicon id sets the chip's geometry and timings; without it the
    // blocks would be placed by whatever chip the device operations knew.
    FlashGeometry geometry;
    RETURN_IF_FAILED(IdentifyChip(geometry));
    const FlashLayout layout(geometry);
    const size_t flashSize = layout.Bytes();
    // An image that fills the flash exactly is accepted. The test stands before the first write,
    // so an oversized image never leaves the chip partly programmed.
    if (image.size() > flashSize) {
        appframe::String text;
        text.Format("HEX file holds %lu bytes, more than the device's %lu bytes",
                    static_cast<unsigned long>(image.size()), static_cast<unsigned long>(flashSize));
        SetLastError(text);
        return PROG_E_IMAGETOOLARGE;
    }

    HRESULT hr = E_FAIL;
    Bytes buffer(static_cast<size_t>(geometry.blockSize));
    for (const BankBlocks& bank : layout.BanksFor(0, layout.BlocksHolding(image.size()))) {
        // Selected once per bank, before the bank's first block; `block` itself stays the absolute
        // number, which FirstByte needs to find the place in the image.
        Deviceops()->SetBank(bank.bank);
        for (long block = bank.first; block < bank.end; ++block) {
            const size_t offset = layout.FirstByte(block);
            // Cuts the last block at the image's end. With 64-byte blocks and a 100-byte image,
            // block 1 runs from 64 to 100: 36 bytes are copied and 28 keep the fill value.
            const size_t end = std::min(offset + buffer.size(), image.size());
            // The buffer is reused, so without this refill a short last block would carry the tail
            // of the block before it.
            std::fill(buffer.begin(), buffer.end(), kBlockFill);
            std::copy(image.begin() + static_cast<std::ptrdiff_t>(offset),
                      image.begin() + static_cast<std::ptrdiff_t>(end), buffer.begin());
            long result = 0;
            const std::string where = BlockText("Write block %ld", block, layout);
            hr = Noting(where, [&] { return Deviceops()->WriteBlock(buffer, block, &result); });
            if (FAILED(hr)) {
                // Stops at the first failing block; the blocks before it remain written.
                SetLastError(WithReason(where, hr, result));
                return hr;
            }
        }
    }
    return hr;
}

HRESULT IceProgramAlgorithm::ReadBankProtection(long bank, long bankSize, Bytes& protection)
{
    Bytes supervisory;
    long result = 0;
    appframe::String failed;
    failed.Format("Read protection of bank %ld failed", bank);
    // Reads whichever bank is selected, so the caller must have called SetBank; `bank` serves only
    // the error text.
    const HRESULT hr =
        Noting(failed, [&] { return Deviceops()->ReadSupervisory(supervisory, 0, &result); });
    if (FAILED(hr)) {
        // No bytes is no answer: zero padding would read as a protection code.
        SetLastError(WithReason(failed, hr, result));
        return hr;
    }
    // A bank of 16384 bytes gives 64 protection bytes.
    const size_t count = static_cast<size_t>(bankSize / kFlashBytesPerProtectionByte);
    // Pads a short answer with zeros and never shrinks a long one, so `count` bytes exist for the
    // insert, which takes just those. Each bank thus adds the same number of bytes and later banks
    // keep their place.
    supervisory.resize(std::max(supervisory.size(), count), 0);
    protection.insert(protection.end(), supervisory.begin(),
                      supervisory.begin() + static_cast<std::ptrdiff_t>(count));
    return S_OK;
}

HRESULT IceProgramAlgorithm::ReadProgram(long firstBlock, long blockCount, Cells& cells,
                                         Bytes& protection)
{
    FlashGeometry geometry;
    RETURN_IF_FAILED(IdentifyChip(geometry));
    const FlashLayout layout(geometry);
    const long total = geometry.Blocks();
    // Must pass before `cells` is sized and indexed from these two numbers.
    if (!layout.Holds(firstBlock, blockCount)) {
        appframe::String text;
        text.Format("Blocks %ld to %ld are outside the device's %ld blocks", firstBlock,
                    firstBlock + blockCount - 1, total);
        SetLastError(text);
        return E_INVALIDARG;
    }

    const size_t blockSize = static_cast<size_t>(geometry.blockSize);
    // Sized from block 0, so that a cell's index is its flash address: blocks 2 to 4 of 64 bytes
    // need 320 cells, of which the first 128 are marked as not read.
    cells.resize(layout.FirstByte(firstBlock + blockCount));
    // Filled explicitly because resize keeps the values of cells that already existed.
    std::fill(cells.begin(),
              cells.begin() + static_cast<std::ptrdiff_t>(layout.FirstByte(firstBlock)),
              NotReadCell);
    Bytes buffer(blockSize);
    HRESULT hr = S_OK;
    for (const BankBlocks& bank : layout.BanksFor(firstBlock, blockCount)) {
        Deviceops()->SetBank(bank.bank);
        // Needs the bank selected just above. The bytes are appended to `protection`, which is not
        // emptied here, so the caller passes it in empty.
        RETURN_IF_FAILED(ReadBankProtection(bank.bank, geometry.BankSize(), protection));
        for (long block = bank.first; block < bank.end; ++block) {
            // Bytes that a read leaves unwritten then show the fill value and not the previous
            // block's data.
            std::fill(buffer.begin(), buffer.end(), kBlockFill);
            long status = 0;
            const std::string where = BlockText("Read block %ld failed", block, layout);
            hr = Noting(where, [&] {
                return Deviceops()->ReadBlock(buffer.data(), static_cast<long>(blockSize), block,
                                              &status);
            });
            if (FAILED(hr)) {
                SetLastError(WithReason(where, hr));
                return hr;
            }
            // Only the low byte of the status is kept and moved above the data byte: status 0x01
            // and data 0x30 make the cell 0x0130.
            const auto statusBits = static_cast<ReadBackCell>((status & 0xFF) << 8);
            const size_t first = layout.FirstByte(block);
            for (size_t offset = 0; offset < blockSize; ++offset) {
                cells[first + offset] = static_cast<ReadBackCell>(statusBits | buffer[offset]);
            }
        }
    }
    return hr;
}
