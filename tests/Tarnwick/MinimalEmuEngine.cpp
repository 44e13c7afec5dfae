// A second engine program for the emulator link's tests, built from the bare
// message record and nothing else (it does not use the link's header, nor
// the simulated pod): one 64 KB memory per address space. Reads (types 2, 5,
// 6, 7) are answered with the request's type, reserved byte 0, the length
// and the bytes; for writes (types 1, 3, 4) it only sets the reply event and
// leaves the request in the area. Type 9 writes a line that is no reply and
// then a reply line. Type 7 answers the byte at address 0 of space 0x10, so
// a test raises the interrupt by writing it. It ends on type 8, or after a
// minute without a request.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "winsupport/UniqueHandle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using winsupport::UniqueKernelHandle;

constexpr std::size_t kPayloadAt = 8;
constexpr std::int32_t kMaxPayload = 4000;
constexpr std::uint8_t kReadBit = 0x40;
constexpr DWORD kIdleEndMs = 60000;

class Memories {
public:
    std::uint8_t& At(std::uint8_t space, std::uint16_t address)
    {
        Bytes& memory = spaces_[static_cast<std::uint8_t>(space & ~kReadBit)];
        memory.resize(0x10000);
        return memory[address];
    }

private:
    std::map<std::uint8_t, Bytes> spaces_;
};

std::uint16_t Address(const Bytes& p, std::size_t at)
{
    return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

class Engine {
public:
    Engine(std::uint8_t* area, HANDLE mutex, HANDLE replied)
        : area_(area), mutex_(mutex), replied_(replied)
    {
    }

    // Serves one request; false on type 8.
    bool Serve()
    {
        ::WaitForSingleObject(mutex_, INFINITE);
        const std::uint8_t type = area_[0];
        std::int32_t length = 0;
        std::memcpy(&length, area_ + 4, 4);
        Bytes p;
        if (length >= 0 && length <= kMaxPayload) {
            p.assign(area_ + kPayloadAt, area_ + kPayloadAt + length);
        }
        ::ReleaseMutex(mutex_);

        Bytes out;
        switch (type) {
        case 1:
            for (std::size_t i = 0; i + 4 <= p.size(); i += 4) {
                if (!(p[i] & kReadBit)) {
                    memory_.At(p[i], Address(p, i + 1)) = p[i + 3];
                }
            }
            break;
        case 2:
            if (p.size() == 5) {
                for (unsigned i = 0; i < Address(p, 3); ++i) {
                    out.push_back(memory_.At(p[0], static_cast<std::uint16_t>(Address(p, 1) + i)));
                }
            }
            return Answer(type, out);
        case 3:
            for (std::size_t i = 3; i < p.size(); ++i) {
                memory_.At(p[0], static_cast<std::uint16_t>(Address(p, 1) + i - 3)) = p[i];
            }
            break;
        case 4:
            if (p.size() == 4) {
                memory_.At(p[0], Address(p, 1)) = p[3];
            }
            break;
        case 5:
            if (p.size() == 3) {
                out.push_back(memory_.At(p[0], Address(p, 1)));
            }
            return Answer(type, out);
        case 6:
            for (std::size_t i = 1; i + 2 <= p.size(); i += 2) {
                out.push_back(memory_.At(p[0], Address(p, i)));
            }
            return Answer(type, out);
        case 7:
            out.push_back(memory_.At(0x10, 0));
            return Answer(type, out);
        case 8:
            return false;
        case 9:
            Print("minimal engine: polled\r\nTolkRun minimal\r\n");
            break;
        default:
            break;
        }
        ::SetEvent(replied_);
        return true;
    }

private:
    bool Answer(std::uint8_t type, const Bytes& out)
    {
        const auto length = static_cast<std::int32_t>(out.size());
        ::WaitForSingleObject(mutex_, INFINITE);
        area_[0] = type;
        area_[1] = 0;
        std::memcpy(area_ + 4, &length, 4);
        if (!out.empty()) {
            std::memcpy(area_ + kPayloadAt, out.data(), out.size());
        }
        ::ReleaseMutex(mutex_);
        ::SetEvent(replied_);
        return true;
    }

    static void Print(const char* text)
    {
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)),
                    &written, nullptr);
    }

    std::uint8_t* area_;
    HANDLE mutex_;
    HANDLE replied_;
    Memories memory_;
};

} // namespace

int main()
{
    const UniqueKernelHandle mapping(::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "PE_SHMem"));
    const winsupport::UniqueMappedView view(
        mapping ? ::MapViewOfFile(mapping.Get(), FILE_MAP_ALL_ACCESS, 0, 0, 4096) : nullptr);
    const UniqueKernelHandle mutex(::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "PE_SHMemMutex"));
    const UniqueKernelHandle request(::OpenEventA(EVENT_ALL_ACCESS, FALSE, "PE_ExecEmu"));
    const UniqueKernelHandle reply(::OpenEventA(EVENT_ALL_ACCESS, FALSE, "PE_ExecZelm"));
    if (!view || !mutex || !request || !reply) {
        return 3;
    }
    Engine engine(static_cast<std::uint8_t*>(view.Get()), mutex.Get(), reply.Get());
    while (::WaitForSingleObject(request.Get(), kIdleEndMs) == WAIT_OBJECT_0) {
        if (!engine.Serve()) {
            return 0;
        }
    }
    return 0;
}
