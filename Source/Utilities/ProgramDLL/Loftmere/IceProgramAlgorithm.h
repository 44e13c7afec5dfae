// The programming algorithm on the pod link: it creates and wires its own
// Deviceops object, writes the HEX image block by block, reads the flash back
// with a status per block and the protection bytes, and forwards calibrate,
// erase, protect and checksum to the device operations.
//
// Read-back layout: cell index = absolute block x 64 + offset in the block;
// protection bytes bank after bank from bank 0, each bank's (bank size / 256)
// bytes, one byte per four blocks with the lowest block in the lowest 2 bits.
#pragma once

#include <memory>

#include "ProgramAlgorithm.h"

class IceHighWayProxy;

class IceProgramAlgorithm : public ProgramAlgorithm {
public:
    IceProgramAlgorithm();
    ~IceProgramAlgorithm() override;

    HRESULT Calibrate() override;
    HRESULT Erase() override;
    // Refuses an image without bytes or larger than the chip, writing nothing.
    HRESULT Program() override;
    HRESULT Protect() override;
    HRESULT Checksum(long lastBlock, long& checksum) override;
    HRESULT SetSiliconId(const Bytes& id) override;
    // Makes the Deviceops object (by class id: the server must be registered)
    // and wires it to the ProgramDevice, its port and the port's pod link.
    HRESULT Attach(IProgramDevice* device, std::unique_ptr<ProgrammerProxy>& programmer,
                   ProgrammerPortProxy* port) override;
    // Reads blocks firstBlock .. firstBlock + blockCount - 1 into a vector of
    // (firstBlock + blockCount) x 64 cells; cells below firstBlock get
    // NotReadCell. Protection bytes cover banks 0 up to the last one read.
    HRESULT ReadProgram(long firstBlock, long blockCount, Cells& cells,
                        Bytes& protection) override;

private:
    // Appends the protection bytes of the selected bank.
    HRESULT ReadBankProtection(long bank, long bankSize, Bytes& protection);

    std::unique_ptr<IceHighWayProxy> transport_; // keeps the pod link alive
};
