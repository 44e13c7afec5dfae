// The transport for the emulator engine program: every link operation is a
// message in the area shared with the engine, answered by the engine's reply
// in the same area. A transfer that fails throws CZelmException; a link whose
// engine has ended, timed out or been closed stays closed.
//
// The application calls one link from several threads. Each operation holds
// the link for all its messages, so one request is outstanding at a time:
// the area then holds a request from the request event until the engine's
// reply event, and the engine's reply from then until the next request.
//
// An engine that sets its reply event before it writes its reply would have
// that reply land on a later request. The link keeps what the area held when
// it last looked, and fails, naming the fault, whenever the engine changed it
// while it had no request to answer; and no request is sent whose reply could
// repeat its own bytes, so that a reply is never taken for a request left
// unanswered.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "EmuEngineProcess.h"
#include "EmuMessage.h"
#include "EmuSharedArea.h"
#include "IceTransport.h"
#include "winsupport/CriticalSection.h"
#include "winsupport/ScopeExit.h"

class CEmuTransport final : public CIceTransport {
public:
    CEmuTransport();
    // Tells the engine to end, ends it for certain and removes the shared objects.
    ~CEmuTransport() override;

    // Starts the engine: tools folder + "\tolk_run.exe", in the work folder,
    // with the chip, the flash input file and the work folder's option file on
    // its command line. False, with nothing started, when it cannot.
    bool Launch(const std::string& toolsFolder, const std::string& workFolder,
                const std::string& chip, const std::string& flashInputFile);
    // Tells the engine to end (type 8), unless a reply it owes is late; the
    // link is closed from then on.
    void Close() noexcept;

    // Why the last Launch failed; the factory answers ICE_E_NOTOPEN alone.
    const std::string& LaunchFailure() const noexcept { return launchFailure_; }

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

    static constexpr char kProgramName[] = "tolk_run.exe";
    static constexpr char kOptionFile[] = "emu_opts.txt";
    static constexpr char kFlashImageFile[] = "flash_image.rom";
    static constexpr char kFlashProtectionFile[] = "flash_prot.rom";
    static constexpr DWORD kReplyTimeoutMs = 10000;
    // How long the mutex may stay with the engine; it holds it only to copy.
    static constexpr DWORD kMutexTimeoutMs = 500;
    // After a reply event that finds the request still in the area, how long
    // the engine may take to write its reply (the event may have been a
    // repeat of an earlier one).
    static constexpr DWORD kUnwrittenReplyMs = 500;
    // After the reply event of a message poll, how long its line may take.
    static constexpr DWORD kLineTimeoutMs = 1000;
    // How long the engine may take to end by itself before it is terminated.
    static constexpr DWORD kEndGraceMs = 2000;

private:
    // The request being built: type and payload; failure is the code a
    // failed exchange throws (ICE_E_READFAILED or ICE_E_WRITEFAILED).
    struct Request {
        std::uint8_t type;
        HRESULT failure;
        ByteVector payload;
    };

    // Throws ICE_E_NOTOPEN on a closed link, ICE_E_READFAILED once the engine
    // has ended (the link closes).
    void RequireOpen();
    // Sends the request and takes the reply; throws on every failure: the
    // request's failure code when no reply comes in time, ICE_E_READFAILED
    // for a reply of another request type, a reply length out of bounds or
    // other than `replyLength` (when given) and for an engine that has ended.
    // Writes use no reply, and an engine may leave their request in the area.
    const EmuMessage& Exchange(const Request& request, std::int32_t replyLength = -1);
    // Clears the reply event, puts the request into the area and sets the
    // request event.
    void Post(const Request& request);
    // Waits, until `deadline` (tick count), for the reply event set for the
    // request just posted, passing over one that was set for an earlier
    // request while the area still holds this one.
    void AwaitReplyEvent(HRESULT failure, ULONGLONG deadline, const char* what, DWORD statedMs);
    // Waits for the engine's reply to the request just posted and copies it
    // into reply_: false for a length out of bounds. `lengthSent` gets the
    // length field as the engine wrote it.
    bool TakeReply(const Request& request, std::int32_t& lengthSent);
    // Waits for `object` while watching the engine; throws `failure` (and
    // closes the link with the reply owed, when `closeOnTimeout`) when
    // `milliseconds` pass, naming `statedMs` (when not 0) as the time waited.
    void WaitWatching(HANDLE object, DWORD milliseconds, HRESULT failure, bool closeOnTimeout,
                      const char* what, DWORD statedMs = 0);
    [[noreturn]] void EngineEnded();
    // The engine wrote into the area when it had no request to answer, or
    // wrote no reply after its reply event: what it writes later would land
    // on a later request, so the link closes.
    [[noreturn]] void SignalledBeforeWriting(HRESULT failure, const char* what);
    // Runs `use` on the area while holding its mutex (throwing `failure` when
    // it cannot be had).
    template <typename Use> auto WithArea(HRESULT failure, const char* what, Use&& use)
    {
        WaitWatching(shared_->Mutex(), kMutexTimeoutMs, failure, false, what);
        const winsupport::ScopeExit release([this] { ::ReleaseMutex(shared_->Mutex()); });
        return use(shared_->Area());
    }
    // Notes what the area holds now; the mutex is held.
    void NoteArea(ConstEmuArea area) noexcept;
    // Whether the area holds what was noted last; the mutex is held.
    bool AreaAsNoted(ConstEmuArea area) const noexcept;
    bool WriteFlashFile(const char* name, const ByteVector& bytes, std::uint8_t written);
    std::string FolderFile(const char* name) const;

    // Held by each operation for all its messages; re-entrant, for the
    // operations built on others.
    winsupport::CriticalSection useLock_;
    std::string workFolder_;
    bool launched_ = false;
    // Read without the lock by IsLinkOpen and the flag operations, which never
    // wait for another thread's exchange.
    std::atomic<bool> closed_ = false;
    bool closeSent_ = false;
    // A reply did not come in time: the engine may still write it, so
    // nothing more is posted.
    bool replyOwed_ = false;
    // How the engine answers writes: with a reply written, or by the reply
    // event alone, leaving the request in the area. Once it has written one,
    // a write whose request stays in the area is not answered yet; once it
    // has left one, a reply written to a write was written late.
    enum class WriteAnswers { Unknown, RequestLeft, ReplyWritten };
    WriteAnswers writeAnswers_ = WriteAnswers::Unknown;
    // What the message record's bytes of the area held when the link last
    // looked (after posting, after taking a reply); nothing noted before the
    // first request and after a look that failed.
    static constexpr std::size_t kRecordSize = EmuMessage::kHeaderSize + EmuMessage::kMaxPayload;
    std::array<std::uint8_t, kRecordSize> noted_{};
    bool areaNoted_ = false;
    std::atomic<bool> fpgaProgrammed_ = true;
    std::atomic<bool> interrupt_ = false;
    std::string launchFailure_;
    // Declared before the engine, so the engine ends before its objects go.
    std::unique_ptr<EmuSharedArea> shared_;
    std::unique_ptr<EmuEngineProcess> engine_;
    EmuMessage request_;
    EmuMessage reply_;
};
