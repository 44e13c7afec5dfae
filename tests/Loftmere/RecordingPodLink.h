// A pod link (IIceHighWay) that records every transfer the device engine makes
// as one line, and answers like a very small pod: target RAM and registers are
// memories, reads of the pod's status register 0x100 follow a script, and a
// finished call can leave a result block in RAM 0xF8-0xFF.
//
// A transfer can be made to fail: it then throws the pod link's exception, as
// Tarnwick's object lets its transport's exception pass to an in-process caller.
//
// Lines: "SEQ 92" (a command sequence, kept whole in `sequences`),
// "W 10:00FF=13", "R 00:0100", "WR 20:0080 FFFF..." (the bytes), "RR 20:00F8 8",
// "DISABLE_CACHE". Each line also has the times on the performance counter
// when its transfer began and ended, for checks on the waits between them.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "LoftmereMocks.h"
#include "VariantTestData.h"
#include "ZelmException.h"
#include "winsupport/PerformanceClock.h"
#include "winsupport/SafeArray.h"

class RecordingPodLink {
public:
    using Bytes = std::vector<unsigned char>;

private:
    // A transfer's action that also notes when it ended.
    template <typename Action> auto Stamped(Action action)
    {
        return [this, action](auto... arguments) {
            const HRESULT hr = action(arguments...);
            ended.back() = winsupport::PerformanceNow();
            return hr;
        };
    }

public:
    RecordingPodLink()
    {
        using ::testing::_;
        ON_CALL(link_, WriteCmdSequence(_)).WillByDefault(Stamped([this](VARIANT* v) {
            Bytes bytes;
            winsupport::ReadByteArray(v, bytes);
            const HRESULT hr = Record("SEQ " + std::to_string(bytes.size()));
            if (FAILED(hr)) {
                return hr;
            }
            sequences.push_back(bytes);
            ++calls_;
            reads_ = 0;
            for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
                Store(bytes[i], static_cast<std::uint16_t>(bytes[i + 1] << 8 | bytes[i + 2]),
                      bytes[i + 3]);
            }
            return S_OK;
        }));
        ON_CALL(link_, Write(_, _, _))
            .WillByDefault(Stamped([this](char space, short address, char data) {
                const auto s = static_cast<std::uint8_t>(space);
                const auto a = static_cast<std::uint16_t>(address);
                const HRESULT hr =
                    Record(Text("W %02X:%04X=%02X", s, a, static_cast<std::uint8_t>(data)));
                if (SUCCEEDED(hr)) {
                    Store(s, a, static_cast<std::uint8_t>(data));
                }
                return hr;
            }));
        ON_CALL(link_, Read(_, _, _))
            .WillByDefault(Stamped([this](char space, short address, unsigned char* data) {
                const auto s = static_cast<std::uint8_t>(space);
                const auto a = static_cast<std::uint16_t>(address);
                const HRESULT hr = Record(Text("R %02X:%04X", s, a));
                if (FAILED(hr)) {
                    return hr;
                }
                if (s == 0x00 && a == 0x0100) {
                    *data = status(calls_, ++reads_);
                    if (!(*data & 0x08)) {
                        const auto own = resultOf.find(calls_);
                        if (own != resultOf.end()) {
                            std::copy(own->second.begin(), own->second.end(), ram.begin() + 0xF8);
                        } else if (result) {
                            std::copy(result->begin(), result->end(), ram.begin() + 0xF8);
                        }
                        for (const auto& [reg, value] : registersOnFinish) {
                            registers[reg] = value;
                        }
                    }
                } else {
                    *data = Load(s, a);
                }
                return S_OK;
            }));
        ON_CALL(link_, WriteRange(_, _, _))
            .WillByDefault(Stamped([this](int space, short address, VARIANT* v) {
                Bytes bytes;
                winsupport::ReadByteArray(v, bytes);
                const auto s = static_cast<std::uint8_t>(space);
                const auto a = static_cast<std::uint16_t>(address);
                std::string line = Text("WR %02X:%04X ", s, a);
                for (const auto byte : bytes) {
                    line += Text("%02X", byte);
                }
                const HRESULT hr = Record(line);
                if (SUCCEEDED(hr)) {
                    for (std::size_t i = 0; i < bytes.size(); ++i) {
                        Store(s, static_cast<std::uint16_t>(a + i), bytes[i]);
                    }
                }
                return hr;
            }));
        ON_CALL(link_, ReadRangesize(_, _, _, _))
            .WillByDefault(Stamped([this](char space, short address, short size, VARIANT* v) {
                const auto s = static_cast<std::uint8_t>(space);
                const auto a = static_cast<std::uint16_t>(address);
                const HRESULT hr = Record(Text("RR %02X:%04X %d", s, a, size));
                if (FAILED(hr)) {
                    return hr;
                }
                Bytes bytes;
                for (int i = 0; i < size; ++i) {
                    bytes.push_back(Load(s, static_cast<std::uint16_t>(a + i)));
                }
                PutBytes(v, bytes);
                return S_OK;
            }));
        ON_CALL(link_, Disable_Cache()).WillByDefault(Stamped([this] {
            return Record("DISABLE_CACHE");
        }));
    }

    IIceHighWay* Interface() { return &link_; }
    // References the engine holds.
    long References() const { return link_.ExtraReferences(); }

    // Status read `read` (from 1) of call `call` (from 1, counted by
    // sequences). By default every call finishes at its first poll.
    std::function<std::uint8_t(int call, int read)> status = [](int, int) { return 0x00; };
    // What a finished call leaves at RAM 0xF8 (none: RAM as the host wrote it).
    std::optional<std::array<std::uint8_t, 8>> result = std::array<std::uint8_t, 8>{};
    // What a finished call leaves at RAM 0xF8, by call (before `result`).
    std::map<int, std::array<std::uint8_t, 8>> resultOf;
    // Target registers a finished call sets (as a table read sets A and X).
    std::map<std::uint16_t, std::uint8_t> registersOnFinish;
    // A transfer whose line begins with one of these texts throws its code.
    std::vector<std::pair<std::string, HRESULT>> failOn;

    std::vector<std::string> transfers;
    // When each transfer began and ended (for a transfer that threw: began).
    std::vector<std::chrono::nanoseconds> began;
    std::vector<std::chrono::nanoseconds> ended;
    std::vector<Bytes> sequences;
    std::array<std::uint8_t, 0x800> ram{};
    std::map<std::uint16_t, std::uint8_t> registers; // target, by full address
    std::map<std::uint16_t, std::uint8_t> pod;       // pod registers

    static std::string Text(const char* format, auto... values)
    {
        char text[64];
        std::snprintf(text, sizeof text, format, values...);
        return text;
    }

private:
    HRESULT Record(const std::string& line)
    {
        began.resize(transfers.size()); // aligned again after a test cleared the lines
        ended.resize(transfers.size());
        began.push_back(winsupport::PerformanceNow());
        ended.push_back(began.back());
        transfers.push_back(line);
        for (const auto& [prefix, failure] : failOn) {
            if (line.rfind(prefix, 0) == 0) {
                throw CZelmException(failure, "recorded failure of " + line);
            }
        }
        return S_OK;
    }
    void Store(std::uint8_t space, std::uint16_t address, std::uint8_t data)
    {
        if (space == 0x20) {
            ram[address % ram.size()] = data;
        } else if (space == 0x10) {
            registers[address] = data;
        } else if (space == 0x00) {
            pod[address] = data;
        }
    }
    std::uint8_t Load(std::uint8_t space, std::uint16_t address)
    {
        if (space == 0x20) {
            return ram[address % ram.size()];
        }
        auto& memory = space == 0x10 ? registers : pod;
        const auto found = memory.find(address);
        return found == memory.end() ? 0 : found->second;
    }

    ::testing::NiceMock<MockIceHighWay> link_;
    int calls_ = 0;
    int reads_ = 0;
};
