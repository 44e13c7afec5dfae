// The transport for the pod on a PC parallel port: every pod access becomes
// command records sent with the pod device's handshake routines.
//
// The link may be used from two threads at once (the application's interface
// thread and its worker), so each operation builds its records in buffers of
// its own and holds the device lock from its first record to its last byte.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "IceTransport.h"
#include "LptPodDevice.h"
#include "PortLock.h"

class CLptTransport final : public CIceTransport {
public:
    // Opens the port the name picks: "LPT1" (or any other name) index 0,
    // "LPT2" index 1, "LPT3" index 2, whatever the letter case. It keeps
    // `portLock` (the port's, taken by the factory) until the port is closed.
    explicit CLptTransport(const std::string& portName, PortLock portLock = {});
    ~CLptTransport() override;

    static int PortIndexOf(const std::string& portName);
    // The name of the port that index opens: "LPT1" to "LPT3".
    static std::string PortNameOf(int portIndex);

    HRESULT RunCommand(ByteVector& sequence) override;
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

    // Why opening the port or loading the FPGA failed, for the user.
    std::string OpenFailure() const { return device_->Failure(); }
    // TransportIntegrity, saying on a failure what the pod answered.
    HRESULT TestLink(std::string& why);

private:
    // Throws ICE_E_NOTOPEN unless the FPGA is loaded: a link without it would
    // take every write and give 0 for every read without a word.
    void RequireReady() const;
    void Send(std::span<const std::uint8_t> bytes, const char* what, std::uint8_t space,
              std::uint16_t address);

    PortLock portLock_; // given back after the device has closed the port
    std::unique_ptr<CLptPodDevice> device_;
    std::atomic<bool> fpgaProgrammed_{false};
    bool linkOpen_ = false;
};
