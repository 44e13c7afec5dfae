// The NIL link: a transport that reaches no pod. Writes vanish, reads give
// 0xFF, and everything that needs a pod is refused.
#pragma once

#include "IceTransport.h"

// Lets code that expects a transport run without hardware. Each pure operation of the interface is
// answered here with a fixed result, while the operations the interface implements itself, such as
// RunCommand and the timeout and RAM page calls, keep their base behaviour. IsLinkOpen stays false
// even though transfers appear to work, so the success of a transfer says nothing about a pod
// being present.
class CNilTransport final : public CIceTransport {
public:
    bool IsLinkOpen() override;
    HRESULT ProgramFPGA(const std::uint8_t* bitstream, std::uint32_t count) override;
    bool IsFPGAProgrammed() override;
    void SetFPGAProgrammed(bool programmed) override;
    bool WriteFlashImage(const ByteVector& image) override;
    bool WriteFlashProtection(const ByteVector& protection) override;
    void Write(std::uint8_t space, std::uint16_t address, std::uint8_t data) override;
    std::uint8_t Read(std::uint8_t space, std::uint16_t address) override;
    std::uint8_t ReadModifyWrite(std::uint8_t space, std::uint16_t address, std::uint8_t mask,
                                 std::uint8_t value) override;
    void WriteRange(std::uint8_t space, std::uint16_t start, const ByteVector& data) override;
    void ReadRange(std::uint8_t space, std::uint16_t start, ByteVector& data) override;
    void WriteCmdSequence(const ByteVector& sequence) override;
    void ReadIndirect(std::uint8_t space, const AddressVector& addresses,
                      ByteVector& data) override;
    bool TestInterruptFlag() override;
    void ClearInterruptFlag() override;
    void PollIceMessages() override;
    HRESULT SpareOperation(std::uint32_t argument) override;
    HRESULT TransportIntegrity() override;
    HRESULT IsIceAlive() override;
    HRESULT Disable_Cache() override;
    HRESULT Enable_Cache() override;

private:
    // Holds what SetFPGAProgrammed was last given; ProgramFPGA fails without touching it.
    bool fpgaProgrammed_ = false;
};
