// What the engine program answers: each request of the engine link (types 1
// to 7) served from the pod model and its chip, with the reply it gets. Free
// of Windows headers, like the model.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "EmuMessage.h"
#include "pod/PodModel.h"

namespace zelmsim {

class EngineRequests {
public:
    explicit EngineRequests(PodModel& model) noexcept : model_(model) {}

    // The reply: the request's type, reserved byte 0 and the payload. A request
    // that breaks the format (or a type this does not serve) changes nothing
    // and gets an empty payload; `refusal` then says why, else it is "".
    EmuMessage Serve(const EmuMessage& request, std::string& refusal);

    // The interrupt line: raised by the knob, reported (and lowered) by type 7.
    void RaiseInterrupt() noexcept { interrupt_ = true; }

    // Hears every byte written to pod register 0x108, after the model took it.
    void OnFilesRegister(std::function<void(std::uint8_t)> listener)
    {
        filesRegister_ = std::move(listener);
    }

private:
    std::uint8_t Read(std::uint8_t space, std::uint16_t address);
    void Write(std::uint8_t space, std::uint16_t address, std::uint8_t data);
    // Why a request breaks the format, or null.
    const char* Check(const EmuMessage& request) const;

    PodModel& model_;
    bool interrupt_ = false;
    std::function<void(std::uint8_t)> filesRegister_;
};

} // namespace zelmsim
