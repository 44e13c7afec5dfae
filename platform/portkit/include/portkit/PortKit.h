// Stand-in for the raw port I/O kit: exactly the calls the parallel-port pod
// device makes. There is no kit driver on this machine, so every device open
// fails, unless the simulation setting (see Simulation.h) attaches a simulated
// pod to that port; then the kit serves the simulated port instead.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

// The kit's device object for one port; made by DxCreateDevice, released by
// DxFreeDevice.
class CDxDevice;

// What the kit throws when a user-function call fails.
class CDxException {
public:
    explicit CDxException(std::string text) : text_(std::move(text)) {}
    const std::string& Text() const noexcept { return text_; }

private:
    std::string text_;
};

// A port-level routine the kit runs for one call, with the device's port
// registers at hand (DxReadPortRegister and DxWritePortRegister); it stores
// the number of output bytes it wrote in *returned.
using DxUserFunction = void (*)(CDxDevice* device, const std::uint8_t* input,
                                std::uint32_t inputLength, std::uint8_t* output,
                                std::uint32_t outputLength, std::uint32_t* returned);

// Whether the kit's driver service is registered.
bool DxIsDriverInstalled() noexcept;
// Installs the kit's driver; the stand-in records the call and changes nothing.
bool DxInstallDriver() noexcept;
// Prepares the kit's settings for one parallel port.
bool DxPrepareParallelPort(int portIndex, int count) noexcept;

CDxDevice* DxCreateDevice();
// Opens the device by its kit name ("DriverX_ParPort0" for the first port);
// zero means failure.
int DxOpenDevice(CDxDevice* device, const char* name) noexcept;
bool DxStartDevice(CDxDevice* device) noexcept;
void DxStopDevice(CDxDevice* device) noexcept;
void DxCloseDevice(CDxDevice* device) noexcept;
void DxFreeDevice(CDxDevice* device) noexcept;

// Registers routine `number` (0-15) and links the registered routines into
// the driver; the results say nothing the caller needs.
int HwSetUserFunction(CDxDevice* device, int number, DxUserFunction routine, int flags) noexcept;
int HwLinkUserFunctions(CDxDevice* device, int first, int flags) noexcept;
// Runs a linked routine at once, on the calling thread. Throws CDxException
// when the device is not open and started or the routine is not linked.
void DxCallUserFunction(CDxDevice* device, int number, const std::uint8_t* input,
                        std::uint32_t inputLength, std::uint8_t* output, std::uint32_t outputLength,
                        std::uint32_t* returned);

// Port registers by index from the port's base: 0 data, 1 status, 2 control.
// Safe to call from several threads at once. An unopened device reads 0xFF.
std::uint8_t DxReadPortRegister(CDxDevice* device, int index) noexcept;
void DxWritePortRegister(CDxDevice* device, int index, std::uint8_t value) noexcept;
