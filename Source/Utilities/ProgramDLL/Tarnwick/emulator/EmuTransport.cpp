// The emulator transport: the exchange with the engine and the link
// operations built on it.
#include "EmuTransport.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "EmuCommandLine.h"
#include "PodAddressMap.h"
#include "PodLinkErrors.h"
#include "ZelmException.h"
#include "winsupport/Utf8.h"

namespace {

std::uint8_t High(std::uint16_t value)
{
    return static_cast<std::uint8_t>(value >> 8);
}

std::uint8_t Low(std::uint16_t value)
{
    return static_cast<std::uint8_t>(value & 0xFF);
}

std::uint8_t ReadSpace(std::uint8_t space)
{
    return static_cast<std::uint8_t>(space | IceCommandRecord::kReadFlag);
}

// Requests whose reply carries nothing the link uses.
bool IsWrite(std::uint8_t type)
{
    return type == EmuRequest::WriteCmdSequence || type == EmuRequest::WriteRange ||
           type == EmuRequest::Write;
}

// The size of the next range-read piece. A piece of as many bytes as its
// request carries could have data equal to the request, and its reply could
// not be told from the request left unanswered: such a piece goes as two.
std::size_t ReadRangePiece(std::size_t left)
{
    constexpr std::size_t kRequestLength = 5;
    const std::size_t count = std::min(EmuMessage::kMaxReadRangeCount, left);
    return count == kRequestLength ? count - 1 : count;
}

// A range must end at 0xFFFF at the latest: the engine's addresses are 16-bit.
void RequireWithinSpace(std::uint16_t start, std::size_t count, HRESULT failure)
{
    if (start + count > 0x10000) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "emulator link: %zu bytes from 0x%04X run past address 0xFFFF", count, start);
        throw CZelmException(failure, text);
    }
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream file(winsupport::Utf8Path(path), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The flash-file text: each byte as two lower-case hex digits and a blank, a
// line end after every eighth byte and after a last short line.
std::string FlashFileText(const ByteVector& bytes)
{
    std::string text;
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(digits, sizeof digits, "%02x ", bytes[i]);
        text += digits;
        if (i % 8 == 7 || i + 1 == bytes.size()) {
            text += "\r\n";
        }
    }
    return text;
}

bool IsFolder(const std::string& path)
{
    const DWORD attributes = ::GetFileAttributesW(winsupport::Utf8ToWide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

CEmuTransport::CEmuTransport()
{
    request_.Clear();
    reply_.Clear();
}

CEmuTransport::~CEmuTransport()
{
    Close();
    if (engine_) {
        engine_->End(kEndGraceMs);
    }
}

// --- Starting and ending ------------------------------------------------------

bool CEmuTransport::Launch(const std::string& toolsFolder, const std::string& workFolder,
                           const std::string& chip, const std::string& flashInputFile)
{
    if (launched_ && !closed_) {
        return true;
    }
    if (launched_) {
        launchFailure_ = "the emulator link was closed; open a new one";
        return false;
    }
    if (!IsPlainToolsFolder(toolsFolder)) {
        launchFailure_ = "the tools folder \"" + toolsFolder + "\" is not a plain absolute path";
        return false;
    }
    // Resolved once: the client may change its current folder later.
    wchar_t full[MAX_PATH];
    const DWORD length = ::GetFullPathNameW(winsupport::Utf8ToWide(workFolder).c_str(), MAX_PATH, full, nullptr);
    if (length == 0 || length >= MAX_PATH || !IsFolder(winsupport::WideToUtf8(full))) {
        launchFailure_ = "the work folder \"" + workFolder + "\" is not a folder";
        return false;
    }
    workFolder_ = winsupport::WideToUtf8(full);
    const std::string program = toolsFolder + "\\" + kProgramName;
    const std::string commandLine = EmuCommandLine(
        program, chip, flashInputFile, EmuOptionsFromText(ReadWholeFile(FolderFile(kOptionFile))));
    if (commandLine.size() > kMaxEmuCommandLine) {
        launchFailure_ = "the engine's command line is longer than process creation takes";
        return false;
    }
    auto shared = EmuSharedArea::Create(launchFailure_);
    if (!shared) {
        return false;
    }
    auto engine = std::make_unique<EmuEngineProcess>();
    if (!engine->Start(program, commandLine, workFolder_, launchFailure_)) {
        return false;
    }
    shared_ = std::move(shared);
    engine_ = std::move(engine);
    launched_ = true;
    return true;
}

void CEmuTransport::Close() noexcept
{
    const winsupport::CriticalSectionLock hold(useLock_);
    // Not while a reply is owed: the engine would write it over the request
    // and then take it for one. Such an engine is ended with its input.
    if (engine_ && !closeSent_ && !replyOwed_ && engine_->Alive()) {
        closeSent_ = true;
        try {
            Request close{EmuRequest::Close, ICE_E_WRITEFAILED, {}};
            Post(close);
        } catch (...) {
            // The engine is ended regardless.
        }
    }
    closed_ = launched_;
}

std::string CEmuTransport::FolderFile(const char* name) const
{
    return workFolder_ + "\\" + name;
}

// --- The exchange -----------------------------------------------------------

void CEmuTransport::RequireOpen()
{
    if (!launched_ || closed_) {
        throw CZelmException(ICE_E_NOTOPEN, "the emulator link is not open");
    }
    if (!engine_->Alive()) {
        EngineEnded();
    }
}

void CEmuTransport::EngineEnded()
{
    closed_ = true;
    throw CZelmException(ICE_E_READFAILED, engine_->EndText());
}

void CEmuTransport::SignalledBeforeWriting(HRESULT failure, const char* what)
{
    closed_ = true;
    replyOwed_ = true; // a late reply may still come
    throw CZelmException(
        failure, std::string("emulator link: the engine signals before it writes: ") + what);
}

void CEmuTransport::NoteArea(ConstEmuArea area) noexcept
{
    const auto record = area.first<kRecordSize>();
    std::copy(record.begin(), record.end(), noted_.begin());
    areaNoted_ = true;
}

bool CEmuTransport::AreaAsNoted(ConstEmuArea area) const noexcept
{
    const auto record = area.first<kRecordSize>();
    return std::equal(record.begin(), record.end(), noted_.begin());
}

void CEmuTransport::WaitWatching(HANDLE object, DWORD milliseconds, HRESULT failure,
                                 bool closeOnTimeout, const char* what, DWORD statedMs)
{
    const HANDLE handles[] = {object, engine_->Handle()};
    const DWORD result = ::WaitForMultipleObjects(2, handles, FALSE, milliseconds);
    if (result == WAIT_OBJECT_0) {
        return;
    }
    if (result == WAIT_ABANDONED_0) {
        // The engine died holding the mutex: what the area holds is not an answer.
        ::ReleaseMutex(object);
        EngineEnded();
    }
    if (result == WAIT_OBJECT_0 + 1) {
        EngineEnded();
    }
    if (closeOnTimeout) {
        closed_ = true;
        replyOwed_ = true;
    }
    char text[192];
    std::snprintf(text, sizeof text, "emulator link: %s within %lu ms", what,
                  static_cast<unsigned long>(statedMs ? statedMs : milliseconds));
    throw CZelmException(failure, text);
}

void CEmuTransport::Post(const Request& request)
{
    request_.Clear();
    reply_.Clear();
    request_.type = request.type;
    request_.reserved = EmuMessage::kReserved;
    request_.SetPayload(request.payload); // every caller keeps within the area
    const bool asNoted = WithArea(request.failure, "no hold of the shared area", [&](EmuArea area) {
        // A change since the last look would be lost under this request.
        if (areaNoted_ && !AreaAsNoted(area)) {
            return false;
        }
        PutEmuMessage(area, request_);
        NoteArea(area);
        return true;
    });
    if (!asNoted) {
        SignalledBeforeWriting(request.failure,
                               "it wrote into the shared area after its last reply event");
    }
    // A reply event still set from an earlier request (an engine may set it
    // twice) must not pass for this request's.
    ::ResetEvent(shared_->ReplyEvent());
    ::SetEvent(shared_->RequestEvent());
}

void CEmuTransport::AwaitReplyEvent(HRESULT failure, ULONGLONG deadline, const char* what,
                                    DWORD statedMs)
{
    for (;;) {
        const ULONGLONG now = ::GetTickCount64();
        WaitWatching(shared_->ReplyEvent(), now < deadline ? static_cast<DWORD>(deadline - now) : 0,
                     failure, true, what, statedMs);
        // The engine sets the reply event only after it has taken the request
        // event: while that is still set, the reply event was an earlier
        // request's.
        if (::WaitForSingleObject(shared_->RequestEvent(), 0) != WAIT_OBJECT_0) {
            return;
        }
        // Untaken, the request must still be in the area as posted.
        if (!WithArea(failure, "no hold of the shared area",
                      [this](EmuArea area) { return AreaAsNoted(area); })) {
            SignalledBeforeWriting(failure, "it wrote into the shared area over a request it "
                                            "had not taken");
        }
        ::SetEvent(shared_->RequestEvent()); // still the engine's to take
    }
}

bool CEmuTransport::TakeReply(const Request& request, std::int32_t& lengthSent)
{
    const ULONGLONG deadline = ::GetTickCount64() + kReplyTimeoutMs;
    ULONGLONG until = deadline;
    const char* what = "no reply";
    DWORD statedMs = kReplyTimeoutMs;
    const bool write = IsWrite(request.type);
    bool seenUnwritten = false;
    for (;;) {
        AwaitReplyEvent(request.failure, until, what, statedMs);
        areaNoted_ = false;
        const bool inBounds = WithArea(request.failure, "no hold of the shared area for the reply",
                                       [&](EmuArea area) {
                                           NoteArea(area);
                                           return TakeEmuMessage(area, reply_, &lengthSent);
                                       });
        // A reply counts only from the engine this link started.
        if (!engine_->Alive()) {
            EngineEnded();
        }
        if (!inBounds || !reply_.SameAs(request_)) {
            // A written reply. Of a write, from an engine that left an
            // earlier write's request as its answer, it is that write's reply,
            // written after its reply event.
            if (IsWrite(reply_.type) && writeAnswers_ == WriteAnswers::RequestLeft) {
                SignalledBeforeWriting(request.failure, "it wrote a reply to a write after an "
                                                        "earlier write's reply event had found "
                                                        "none written");
            }
            if (write) {
                writeAnswers_ = WriteAnswers::ReplyWritten;
            }
            return inBounds;
        }
        // The area still holds the request (no reply repeats its request's
        // bytes). An engine that has never written a reply to a write leaves
        // the request as its answer; otherwise the reply event was early, or
        // a repeat of an earlier request's, and the reply is still to come.
        // An earlier request's event comes at most once more.
        if (write && writeAnswers_ != WriteAnswers::ReplyWritten) {
            writeAnswers_ = WriteAnswers::RequestLeft;
            return true;
        }
        if (seenUnwritten) {
            SignalledBeforeWriting(request.failure,
                                   "its reply event came again with no reply written");
        }
        seenUnwritten = true;
        const ULONGLONG now = ::GetTickCount64();
        until = std::min(deadline, now + kUnwrittenReplyMs);
        what = "the engine signals before it writes: its reply event came with no reply "
               "written, and none followed";
        statedMs = kUnwrittenReplyMs;
    }
}

const EmuMessage& CEmuTransport::Exchange(const Request& request, std::int32_t replyLength)
{
    RequireOpen();
    Post(request);
    std::int32_t lengthSent = 0;
    const bool inBounds = TakeReply(request, lengthSent);
    // A reply other than one to this request, or of a length out of bounds
    // or other than a read asked for, is a failed read.
    const char* fault = !inBounds                    ? "a reply length out of bounds"
                        : reply_.type != request.type ? "a reply of another request type"
                        : replyLength >= 0 && reply_.length != replyLength
                            ? "a reply of the wrong length"
                            : nullptr;
    if (fault) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "emulator link: %s (request type %u, reply type %u, length %ld)", fault,
                      request.type, reply_.type, static_cast<long>(lengthSent));
        reply_.length = 0;
        throw CZelmException(ICE_E_READFAILED, text);
    }
    return reply_;
}

// --- Link operations ----------------------------------------------------------

HRESULT CEmuTransport::RunCommand(ByteVector&)
{
    return E_FAIL;
}

bool CEmuTransport::IsLinkOpen()
{
    return !closed_ && (!engine_ || engine_->Alive());
}

HRESULT CEmuTransport::ProgramFPGA(const std::uint8_t*, std::uint32_t)
{
    fpgaProgrammed_ = true;
    return S_OK;
}

bool CEmuTransport::IsFPGAProgrammed()
{
    return fpgaProgrammed_;
}

void CEmuTransport::SetFPGAProgrammed(bool programmed)
{
    fpgaProgrammed_ = programmed;
}

bool CEmuTransport::WriteFlashImage(const ByteVector& image)
{
    return WriteFlashFile(kFlashImageFile, image, EmulatorFilesValue::FlashImage);
}

bool CEmuTransport::WriteFlashProtection(const ByteVector& protection)
{
    return WriteFlashFile(kFlashProtectionFile, protection, EmulatorFilesValue::FlashProtection);
}

bool CEmuTransport::WriteFlashFile(const char* name, const ByteVector& bytes, std::uint8_t written)
{
    const winsupport::CriticalSectionLock hold(useLock_);
    if (!IsLinkOpen()) {
        return false;
    }
    const std::string text = FlashFileText(bytes);
    {
        std::ofstream file(winsupport::Utf8Path(FolderFile(name)), std::ios::binary | std::ios::trunc);
        if (!file || !file.write(text.data(), static_cast<std::streamsize>(text.size())) ||
            !file.flush()) {
            return false;
        }
    }
    try {
        Write(PodSpace::Registers, PodRegister::EmulatorFiles, written);
    } catch (const CZelmException&) {
        return false;
    }
    return true;
}

void CEmuTransport::Write(std::uint8_t space, std::uint16_t address, std::uint8_t data)
{
    const winsupport::CriticalSectionLock hold(useLock_);
    Exchange({EmuRequest::Write, ICE_E_WRITEFAILED, {space, High(address), Low(address), data}});
}

std::uint8_t CEmuTransport::Read(std::uint8_t space, std::uint16_t address)
{
    const winsupport::CriticalSectionLock hold(useLock_);
    return Exchange({EmuRequest::Read,
                     ICE_E_READFAILED,
                     {ReadSpace(space), High(address), Low(address)}},
                    1)
        .payload[0];
}

std::uint8_t CEmuTransport::ReadModifyWrite(std::uint8_t space, std::uint16_t address,
                                            std::uint8_t mask, std::uint8_t value)
{
    const winsupport::CriticalSectionLock hold(useLock_);
    const std::uint8_t old = Read(space, address);
    Write(space, address, static_cast<std::uint8_t>((old & ~mask) | (mask & value)));
    return old;
}

void CEmuTransport::WriteRange(std::uint8_t space, std::uint16_t start, const ByteVector& data)
{
    const winsupport::CriticalSectionLock hold(useLock_);
    RequireOpen();
    RequireWithinSpace(start, data.size(), ICE_E_WRITEFAILED);
    for (std::size_t done = 0; done < data.size(); done += EmuMessage::kMaxWriteRangeData) {
        const std::size_t count = std::min(EmuMessage::kMaxWriteRangeData, data.size() - done);
        const auto address = static_cast<std::uint16_t>(start + done);
        Request request{
            EmuRequest::WriteRange, ICE_E_WRITEFAILED, {space, High(address), Low(address)}};
        request.payload.insert(request.payload.end(), data.begin() + done,
                               data.begin() + done + count);
        Exchange(request);
    }
}

void CEmuTransport::ReadRange(std::uint8_t space, std::uint16_t start, ByteVector& data)
{
    const winsupport::CriticalSectionLock hold(useLock_);
    RequireOpen();
    RequireWithinSpace(start, data.size(), ICE_E_READFAILED);
    for (std::size_t done = 0, piece = 0; done < data.size(); done += piece) {
        piece = ReadRangePiece(data.size() - done);
        const auto count = static_cast<std::uint16_t>(piece);
        const auto address = static_cast<std::uint16_t>(start + done);
        const EmuMessage& reply =
            Exchange({EmuRequest::ReadRange,
                      ICE_E_READFAILED,
                      {ReadSpace(space), High(address), Low(address), High(count), Low(count)}},
                     count);
        std::copy_n(reply.payload.begin(), count, data.begin() + done);
    }
}

void CEmuTransport::WriteCmdSequence(const ByteVector& sequence)
{
    const winsupport::CriticalSectionLock hold(useLock_);
    RequireOpen();
    for (std::size_t done = 0; done < sequence.size(); done += EmuMessage::kMaxPayload) {
        const std::size_t count = std::min(EmuMessage::kMaxPayload, sequence.size() - done);
        Exchange({EmuRequest::WriteCmdSequence, ICE_E_WRITEFAILED,
                  ByteVector(sequence.begin() + done, sequence.begin() + done + count)});
    }
}

void CEmuTransport::ReadIndirect(std::uint8_t space, const AddressVector& addresses,
                                 ByteVector& data)
{
    const winsupport::CriticalSectionLock hold(useLock_);
    RequireOpen();
    ByteVector values;
    values.reserve(addresses.size());
    for (std::size_t done = 0; done < addresses.size(); done += EmuMessage::kMaxIndirectAddresses) {
        const std::size_t count =
            std::min(EmuMessage::kMaxIndirectAddresses, addresses.size() - done);
        Request request{EmuRequest::ReadIndirect, ICE_E_READFAILED, {space}};
        for (std::size_t i = done; i < done + count; ++i) {
            request.payload.push_back(High(addresses[i]));
            request.payload.push_back(Low(addresses[i]));
        }
        const EmuMessage& reply = Exchange(request, static_cast<std::int32_t>(count));
        values.insert(values.end(), reply.payload.begin(), reply.payload.begin() + count);
    }
    data = std::move(values);
}

bool CEmuTransport::TestInterruptFlag()
{
    const winsupport::CriticalSectionLock hold(useLock_);
    if (Exchange({EmuRequest::TestInterruptFlag, ICE_E_READFAILED, {}}, 1).payload[0] != 0) {
        interrupt_ = true;
    }
    return interrupt_;
}

void CEmuTransport::ClearInterruptFlag()
{
    interrupt_ = false;
}

void CEmuTransport::PollIceMessages()
{
    const winsupport::CriticalSectionLock hold(useLock_);
    RequireOpen();
    Post({EmuRequest::PollIceMessages, ICE_E_READFAILED, {}});
    AwaitReplyEvent(ICE_E_READFAILED, ::GetTickCount64() + kReplyTimeoutMs,
                    "no answer to a message poll", kReplyTimeoutMs);
    // An engine may answer in the area too.
    areaNoted_ = false;
    WithArea(ICE_E_READFAILED, "no hold of the shared area after a message poll",
             [this](EmuArea area) { NoteArea(area); });
    // The engine writes its line before it sets the event; a line that does
    // not follow soon is not coming.
    if (!engine_->Output().NextLine("TolkRun", kLineTimeoutMs)) {
        if (!engine_->Alive()) {
            EngineEnded();
        }
        closed_ = true;
        throw CZelmException(ICE_E_READFAILED, "emulator link: a message poll got no reply line");
    }
}

HRESULT CEmuTransport::SpareOperation(std::uint32_t)
{
    return E_FAIL;
}

HRESULT CEmuTransport::TransportIntegrity()
{
    return S_OK;
}

HRESULT CEmuTransport::IsIceAlive()
{
    return S_FALSE;
}

HRESULT CEmuTransport::Disable_Cache()
{
    return S_OK;
}

HRESULT CEmuTransport::Enable_Cache()
{
    return S_OK;
}
