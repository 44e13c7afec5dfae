// Registers, RAM, flash, acquire and the supervisory program of the simulated chip.
#include "chip/TargetChip.h"

#include <algorithm>
#include <cstdio>

namespace zelmsim {

namespace {

// The chip takes target registers by the low byte of the address (the bank
// select says which bank).
constexpr std::uint8_t Low(std::uint16_t targetRegister) noexcept
{
    return static_cast<std::uint8_t>(WithinIoBank(targetRegister));
}

// RAM: the parameter and result block.
constexpr std::uint16_t F8 = 0xF8, F9 = 0xF9, FA = 0xFA, FB = 0xFB, FC = 0xFC, FE = 0xFE, FF = 0xFF;

// PreambleInCode compares these with the start of the pod's code memory, and TryAcquire fails
// unless all eight match.
constexpr std::array<std::uint8_t, 8> kPreamble = {0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x8F, 0xFF};
constexpr std::size_t kEntryBytes = 5; // code memory 0-4 hold 0x30 for a call
constexpr std::uint32_t kBlockSize = ChipPreset::kBlockSize;

namespace fn {
constexpr std::uint8_t SWBoot = 0x00, ReadBlock = 0x01, WriteBlock = 0x02, Protect = 0x04,
                       EraseAll = 0x05, TableRead = 0x06, Checksum = 0x07, Calibrate0 = 0x08,
                       Calibrate1 = 0x09, ReadSupervisory = 0x10, WriteSupervisory = 0x11,
                       Extended12 = 0x12, WriteGeneral = 0x14, PEFun0 = 0x15, PEFun1 = 0x16;
} // namespace fn

std::int32_t Round(double x)
{
    return static_cast<std::int32_t>(x + 0.5);
}

std::string Hex(std::uint8_t byte)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

} // namespace

// Flash and supervisory areas start at 0xFF, so each 2-bit protection code reads 3. With the
// startAcquired knob the chip answers at once, without the strobe sequence, unless it is also
// absent.
TargetChip::TargetChip(const ChipPreset& preset, const PortLog& log, const ChipFaults& faults)
    : preset_(preset), log_(log), faults_(faults), ram_(kRamSize, faults.ramPattern),
      flash_(preset.flashSize, 0xFF), supervisory_(preset.banks * kSupervisoryAreaSize, 0xFF),
      acquired_(faults.startAcquired && !faults.absent)
{
}

TargetChip::~TargetChip()
{
    // The model holds a plain pointer to an attached chip, so it has to outlive the chip for this
    // call to work.
    if (model_) {
        model_->DetachTarget(this);
    }
}

void TargetChip::AttachTo(PodModel& model) noexcept
{
    // Both sides keep a pointer: the model passes target accesses to the chip, and the chip reads
    // the code memory through the model.
    model_ = &model;
    model.AttachTarget(this);
}

void TargetChip::SetFaults(const ChipFaults& faults)
{
    // Taken before the knobs change, because Powered() depends on needsPodPower and PowerChanged
    // needs the old answer to see an edge.
    const bool wasPowered = Powered();
    // Only a change of this knob from off to on acquires the chip. Setting the same knobs again
    // does not bring back a chip that was released meanwhile.
    const bool startAcquired = faults.startAcquired && !faults_.startAcquired;
    faults_ = faults;
    if (startAcquired && !faults_.absent && Powered() && !acquired_) {
        acquired_ = true;
        Changed();
    }
    PowerChanged(wasPowered);
}

void TargetChip::SetStateListener(std::function<void(const TargetChip&)> listener)
{
    listener_ = std::move(listener);
    // Any value other than changes_ will do. With changes_ at 0 the unsigned subtraction wraps to
    // the largest value, which still differs, so the next QuietPoint reports.
    reportedChanges_ = changes_ - 1; // the new listener hears the state once
}

void TargetChip::FlushState()
{
    QuietPoint();
}

void TargetChip::QuietPoint()
{
    // Many changes between two quiet points become one report. Starting or finishing a run does
    // not count as a change by itself, so running_ is compared separately; a run that starts and
    // ends between two quiet points shows only through what it altered.
    if (!listener_ || (changes_ == reportedChanges_ && running_ == reportedRunning_)) {
        return;
    }
    reportedChanges_ = changes_;
    reportedRunning_ = running_;
    listener_(*this);
}

bool TargetChip::Powered() const noexcept
{
    // Without the needsPodPower knob the chip has power whatever the pod does. With it, the zeroed
    // pod_ still means power on, until the host sets the PowerOff bit.
    return !faults_.needsPodPower ||
           !(pod_[PodRegister::TargetControl] & TargetControlBit::PowerOff);
}

// --- Registers and RAM ------------------------------------------------------

std::uint8_t TargetChip::ReadTarget(std::uint8_t space, std::uint16_t address)
{
    const auto reg = static_cast<std::uint8_t>(address & 0xFF);
    // Reading the control register is what completes an acquire: TryAcquire runs here and may
    // change the state. It has to come before the acquired check below, or no chip could ever
    // become acquired by the strobe sequence.
    if (space == PodSpace::Target && reg == Low(TargetRegister::Control)) {
        const bool acquired = acquired_ || TryAcquire();
        QuietPoint();
        return acquired ? 0x01 : 0xFF;
    }
    if (!acquired_) {
        return 0xFF; // nobody answers for the target
    }
    // RAM addresses wrap at 2048, so 0x8F8 reaches the same byte as 0xF8.
    if (space == PodSpace::TargetRam) {
        return ram_[address % kRamSize];
    }
    if (reg == Low(TargetRegister::IoBankSelect)) {
        return select_;
    }
    // Only the value 0x10 in the select register means the upper bank; every other value gives the
    // lower one.
    return UpperBank() ? upper_[reg] : lower_[reg];
}

void TargetChip::WriteTarget(std::uint8_t space, std::uint16_t address, std::uint8_t data)
{
    const auto reg = static_cast<std::uint8_t>(address & 0xFF);
    // Control writes pass even when the chip is not acquired, so a run write then still sets
    // running_ and StartCall logs it as a run without a call. Other writes to such a chip are
    // dropped below.
    if (space == PodSpace::Target && reg == Low(TargetRegister::Control)) {
        ControlWrite(data);
        return;
    }
    if (!acquired_) {
        return;
    }
    if (space == PodSpace::TargetRam) {
        ram_[address % kRamSize] = data;
    } else if (reg == Low(TargetRegister::IoBankSelect)) {
        select_ = data;
    } else {
        (UpperBank() ? upper_ : lower_)[reg] = data;
    }
}

bool TargetChip::Conceals(std::uint8_t space, std::uint16_t address) const
{
    // Folded the same way as a RAM access, so that a mirror of 0xF8 or 0xF9, such as 0x8F9, is
    // concealed too.
    const auto at = address % kRamSize;
    return space == PodSpace::TargetRam && (at == F8 || at == F9);
}

std::uint8_t TargetChip::Io(bool upper, std::uint8_t reg) const noexcept
{
    return reg == Low(TargetRegister::IoBankSelect) ? select_ : (upper ? upper_ : lower_)[reg];
}

std::uint8_t TargetChip::Ram(std::uint16_t address) const noexcept
{
    return ram_[address % kRamSize];
}

std::span<const std::uint8_t> TargetChip::Bank(std::uint32_t bank) const
{
    // The bank must be below preset_.banks, since subspan requires a range inside the flash.
    const std::size_t size = preset_.flashSize / preset_.banks;
    return std::span(flash_).subspan(bank * size, size);
}

std::span<const std::uint8_t> TargetChip::SupervisoryArea(std::uint32_t bank) const
{
    return std::span(supervisory_).subspan(bank * kSupervisoryAreaSize, kSupervisoryAreaSize);
}

std::vector<std::uint8_t> TargetChip::Protection() const
{
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t bank = 0; bank < preset_.banks; ++bank) {
        const auto area = SupervisoryArea(bank).first(preset_.ProtectionBytesPerBank());
        bytes.insert(bytes.end(), area.begin(), area.end());
    }
    return bytes;
}

bool TargetChip::LoadFlash(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > flash_.size()) {
        return false;
    }
    // std::copy returns the place after the last copied byte and the fill goes on from there, so
    // an empty input erases the whole flash.
    std::fill(std::copy(bytes.begin(), bytes.end(), flash_.begin()), flash_.end(), 0xFF);
    Changed();
    return true;
}

bool TargetChip::LoadProtection(std::span<const std::uint8_t> bytes)
{
    const std::uint32_t perBank = preset_.ProtectionBytesPerBank();
    if (bytes.size() > std::size_t{perBank} * preset_.banks) {
        return false;
    }
    for (std::uint32_t bank = 0; bank < preset_.banks; ++bank) {
        const auto area = supervisory_.begin() + bank * kSupervisoryAreaSize;
        for (std::uint32_t i = 0; i < perBank; ++i) {
            // The input has no gaps between banks, while the areas lie 256 bytes apart. With 32
            // protection bytes per bank, byte 5 of bank 1 comes from input byte 37. The rest of
            // each area is not touched.
            const std::size_t at = std::size_t{bank} * perBank + i;
            area[i] = at < bytes.size() ? bytes[at] : 0xFF;
        }
    }
    Changed();
    return true;
}

std::uint8_t TargetChip::PodRegister(std::uint16_t address) const noexcept
{
    // PodRegisterWritten stores only the registers it watches, so other addresses give 0 here even
    // if the host wrote them.
    return address < pod_.size() ? pod_[address] : 0;
}

// --- Acquire and power ------------------------------------------------------

void TargetChip::PodRegisterWritten(std::uint16_t address, std::uint8_t data)
{
    const bool watched =
        address == PodRegister::TargetControl || address == PodRegister::ResetLine ||
        address == PodRegister::AcquireStart ||
        (address >= PodRegister::AcquireWindow && address <= PodRegister::AcquireFamily);
    if (!watched) {
        return;
    }
    // Powered() reads the register that is about to be stored, so the old answer has to be taken
    // first.
    const bool wasPowered = Powered();
    if (pod_[address] != data) {
        pod_[address] = data;
        Changed();
    }
    if (address == PodRegister::TargetControl) {
        // A strobe edge counts only when the bit was written low and then high after the last 1 to
        // the start register. If the strobe was already high at that moment, writing it high again
        // is not enough.
        if (!(data & TargetControlBit::AcquireStrobe)) {
            strobeLow_ = true;
        } else if (strobeLow_) {
            strobeRose_ = true;
        }
        PowerChanged(wasPowered);
    } else if (address == PodRegister::AcquireStart && data == 1) {
        // A repeated 1 leaves the stored byte as it was, so the comparison above sees nothing new;
        // the new attempt is therefore marked as a change here. It also gives up a chip that was
        // already acquired, and the strobe must start over.
        ++attempts_;
        Changed();
        strobeLow_ = false;
        strobeRose_ = false;
        Release("0x132 written 1");
    }
    QuietPoint();
}

std::uint8_t TargetChip::PodRegisterRead(std::uint16_t address, std::uint8_t stored)
{
    if (address != PodRegister::Status) {
        return stored;
    }
    // Calls make progress only here, one step per status read. With finishAt_ at 3, two reads show
    // the chip busy and the third finishes the call first, so that same read already shows it
    // idle. A call that never finishes stays busy until a halt or a power loss.
    if (inCall_ && !neverFinishes_) {
        ++pollReads_;
        // With the real-time knob both conditions must hold: enough reads and the time budget used
        // up. Without it, notBefore_ is empty and the reads alone decide.
        const bool late = !notBefore_ || Clock::now() >= *notBefore_;
        if (pollReads_ >= finishAt_ && late) {
            FinishCall();
        }
    }
    // Bit 3 is the chip's: what the host writes there never shows.
    return static_cast<std::uint8_t>((stored & ~PodStatus::TargetRunning) |
                                     (running_ ? PodStatus::TargetRunning : 0));
}

void TargetChip::PowerChanged(bool wasPowered)
{
    const bool powered = Powered();
    if (powered == wasPowered) {
        return;
    }
    Changed();
    if (!powered) {
        // A power loss drops a pending call without its effects and without a CallCancelled event.
        running_ = false;
        inCall_ = false;
        Release("power lost");
    } else {
        // RAM is refilled at power-up, so keys and results from before are gone, while flash and
        // protection survive.
        std::fill(ram_.begin(), ram_.end(), faults_.ramPattern);
    }
}

void TargetChip::Release(const char* why)
{
    // Leaving early keeps the log to one TargetReleased event for each loss of the chip.
    if (!acquired_) {
        return;
    }
    acquired_ = false;
    Changed();
    log_.Add(PodEvent::Of(PodEventKind::TargetReleased, why));
}

bool TargetChip::PreambleInCode() const
{
    // A chip that is not attached has no code memory to look at, so the strobe sequence cannot
    // acquire it.
    if (!model_) {
        return false;
    }
    const auto code = model_->CodeMemory();
    return std::equal(kPreamble.begin(), kPreamble.end(), code.begin());
}

bool TargetChip::TryAcquire()
{
    // The window registers hold a 24-bit number, lowest byte first: 0x10, 0x27, 0x00 give 0x2710,
    // which is 10000.
    const std::uint32_t level = pod_[PodRegister::AcquireWindow] |
                                pod_[PodRegister::AcquireWindow + 1] << 8 |
                                pod_[PodRegister::AcquireWindow + 2] << 16;
    // All conditions must hold at the moment of the status read: the strobe must have risen and
    // still be high, and the reset line must be 0. The family register must be 1 for a pallet chip
    // and anything else for the others. A failed try changes nothing, so the host can simply read
    // again.
    const bool ready = !faults_.absent && Powered() && PreambleInCode() &&
                       (pod_[PodRegister::TargetControl] & TargetControlBit::AcquireStrobe) &&
                       strobeRose_ && pod_[PodRegister::ResetLine] == 0 &&
                       level >= faults_.acquireThreshold &&
                       (pod_[PodRegister::AcquireFamily] == 1) == faults_.pallet;
    if (ready) {
        acquired_ = true;
        Changed();
        log_.Add(PodEvent::Counted(PodEventKind::TargetAcquired, attempts_));
    }
    return ready;
}

// --- Calls ------------------------------------------------------------------

void TargetChip::ControlWrite(std::uint8_t data)
{
    if (data == TargetValue::Halt) {
        // Call effects happen only in FinishCall, so a call cancelled here has nothing to undo in
        // RAM or flash.
        if (inCall_) {
            CancelCall();
        }
        running_ = false;
        QuietPoint();
    } else if (data == TargetValue::Run && !running_) {
        // Reached only when the chip is not running yet: a second run write must not restart the
        // call and its read count.
        running_ = true;
        StartCall();
    }
}

void TargetChip::StartCall()
{
    const auto code = model_ ? model_->CodeMemory() : std::span<const std::uint8_t>();
    // The size test also covers the chip without a model, whose empty span has no bytes to
    // compare.
    const bool entry = code.size() >= kEntryBytes &&
                       std::all_of(code.begin(), code.begin() + kEntryBytes,
                                   [](std::uint8_t b) { return b == 0x30; });
    if (!acquired_ || !entry) {
        // Running, but not in the supervisory program: it never reports done.
        log_.Add(PodEvent::Of(PodEventKind::RunWithoutCall,
                              acquired_ ? "code memory 0-4 are not 0x30" : "target not acquired"));
        // running_ stays set, so the status register shows busy until a halt or a power loss.
        return;
    }
    const std::uint8_t function = lower_[Low(TargetRegister::Function)];
    inCall_ = true;
    pollReads_ = 0;
    // The mask keeps the shift below 32, and the test at the end rejects larger numbers: function
    // 0x25 shifts by 5 but does not count as function 5.
    neverFinishes_ = ((faults_.neverFinishFunctions >> (function & 31)) & 1u) && function < 32;
    if (function == fn::TableRead && ram_[FA] < 32 &&
        ((faults_.neverFinishTables >> ram_[FA]) & 1u)) {
        neverFinishes_ = true;
    }
    // If finishFunction names a function, the others finish at the first read. A finishAtRead of 0
    // is raised to 1.
    finishAt_ = (!faults_.finishFunction || *faults_.finishFunction == function)
                    ? std::max<std::uint32_t>(faults_.finishAtRead, 1)
                    : 1;
    notBefore_.reset();
    // A percentage of the budget: Checksum at 50 gives 600 * 50 / 100 = 300 ms. SWBoot has a
    // budget of 0 and so does not wait.
    if (faults_.realTimePercent > 0) {
        notBefore_ = Clock::now() + std::chrono::milliseconds(BudgetMs(function) *
                                                              faults_.realTimePercent / 100);
    }
    // The text starts at FA, because F8 and F9 hold the keys that Conceals keeps out of sight.
    PodEvent event = PodEvent::Of(
        PodEventKind::CallStarted,
        "FA " + Hex(ram_[FA]) + " FB " + Hex(ram_[FB]) + " FC " + Hex(ram_[FC]) + " FD " +
            Hex(ram_[0xFD]) + " FE " + Hex(ram_[FE]) + " FF " + Hex(ram_[FF]) +
            (neverFinishes_ ? " (never finishes)" : ""));
    event.value = function;
    event.address = upper_[Low(TargetRegister::FlashBank)];
    event.count = ram_[FA];
    log_.Add(std::move(event));
}

void TargetChip::CancelCall()
{
    inCall_ = false;
    PodEvent event = PodEvent::Of(PodEventKind::CallCancelled);
    event.value = lower_[Low(TargetRegister::Function)];
    log_.Add(std::move(event));
}

void TargetChip::FinishCall()
{
    inCall_ = false;
    running_ = false;
    // Refused calls count here as well, not just successful ones.
    ++callsFinished_;
    // Function number and parameters are read now, not at the run write, so what the host changes
    // while the call is busy takes effect.
    const std::uint8_t function = lower_[Low(TargetRegister::Function)];
    // Check comes first so that a refused call leaves flash, protection and tables alone and only
    // sets F8. On success Execute has already filled F8 with 0 or a result byte, which must not be
    // overwritten.
    std::uint8_t error = Check(function);
    if (error == 0) {
        error = Execute(function);
    }
    if (error != 0) {
        ram_[F8] = error;
    }
    PodEvent event = PodEvent::Counted(PodEventKind::CallFinished, error, function);
    log_.Add(std::move(event));
}

std::uint32_t TargetChip::BudgetMs(std::uint8_t function) noexcept
{
    switch (function) {
    case fn::SWBoot:
        return 0;
    case fn::ReadBlock:
    case fn::TableRead:
        return 20;
    case fn::WriteBlock:
    case fn::Calibrate0:
        return 15;
    case fn::Protect:
        return 25;
    case fn::EraseAll:
        return 1416;
    case fn::Checksum:
        return 600;
    // Unknown function numbers land here too: such a call runs its time and then fails with
    // chiperror::Function.
    default:
        return 416;
    }
}

std::int32_t TargetChip::EraseTiming() const noexcept
{
    const ChipTable table = preset_.Family0() ? preset_.table7 : preset_.table3;
    double a = table[3], b = table[4];
    if (preset_.Family0()) {
        // One zero among the three calibration bytes discards them all in favour of fixed values:
        // 46 - 2 * 16 / 256 = 45.875, rounded to 46.
        if (table[3] == 0 || table[4] == 0 || table[5] == 0) {
            a = 16;
            b = 46;
        }
        return Round(b - 2 * a / 256);
    }
    // The factor 3 is applied before rounding: bytes 16 and 46 give 45.875 * 3 = 137.625, so 138.
    return Round((b - 2 * a / 256) * 3);
}

std::int32_t TargetChip::WriteTiming() const noexcept
{
    const ChipTable table = preset_.Family0() ? preset_.table7 : preset_.table3;
    double c = table[5];
    if (preset_.Family0() && (table[3] == 0 || table[4] == 0 || table[5] == 0)) {
        c = 64;
    }
    // The erase time is cut to one byte before use, as TimingMatches does when it compares with
    // FC. With the fixed values the result is 46 * 64 / 64 = 46.
    const auto e = static_cast<std::uint8_t>(EraseTiming());
    return Round(e * c / 64);
}

bool TargetChip::TimingMatches(std::uint8_t function) const
{
    const std::uint8_t fc = ram_[FC];
    const std::uint8_t fe = ram_[FE];
    const auto erase = static_cast<std::uint8_t>(EraseTiming());
    const auto write = static_cast<std::uint8_t>(WriteTiming());
    // The supervisory read has a different number in family 0. It is the only one of the remaining
    // functions with a rule here; the rest pass with whatever FC and FE hold.
    const std::uint8_t readSupervisory =
        preset_.Family0() ? fn::Calibrate1 : fn::ReadSupervisory;
    switch (function) {
    case fn::ReadBlock:
    case fn::TableRead:
        return fc == 3;
    case fn::WriteBlock:
    case fn::Protect:
        return fc == write && fe == kClockCode;
    case fn::EraseAll:
        return fc == erase && fe == kClockCode;
    case fn::Checksum:
    case fn::Calibrate0:
        return fc == 6;
    default:
        return function != readSupervisory || fe == 0xC0;
    }
}

std::uint8_t TargetChip::Check(std::uint8_t function) const
{
    const bool protect = function == fn::Protect;
    // The order of these checks decides which error is seen when several things are wrong. Without
    // configured keys every call ends here.
    if (!faults_.keys || ram_[F8] != faults_.keys->key1) {
        return chiperror::Key1;
    }
    if (ram_[F9] != (protect ? faults_.keys->protectKey2 : faults_.keys->key2)) {
        return chiperror::Key2;
    }
    if (lower_[0xF4] != 3 || lower_[0xF5] != 0 || lower_[0xF6] != (protect ? 0xC0 : 0x60)) {
        return chiperror::RegisterBlock;
    }
    const std::uint32_t bank = upper_[Low(TargetRegister::FlashBank)];
    // Execute and its helpers compute flash and supervisory offsets from the bank without checking
    // it, so a wrong one must stop here.
    if (bank >= preset_.banks) {
        return chiperror::Bank;
    }
    if (faults_.strictTiming && !TimingMatches(function)) {
        return chiperror::Timing;
    }
    // Injected errors come last, so they hit only calls that would otherwise be accepted, and they
    // prevent the call's effects. An error byte of 0 injects nothing.
    if (faults_.errorByte && *faults_.errorByte != 0) {
        const bool hasBlock = function == fn::ReadBlock || function == fn::WriteBlock ||
                              function == fn::WriteGeneral;
        // Every knob that is set must match. errorBlock counts through all banks: with 128 blocks
        // per bank, FA 5 in bank 1 is block 133. It never matches a function without a block, such
        // as EraseAll.
        const bool matches =
            (!faults_.errorFunction || *faults_.errorFunction == function) &&
            (!faults_.errorBank || *faults_.errorBank == bank) &&
            (!faults_.errorBlock ||
             (hasBlock && *faults_.errorBlock == bank * preset_.BlocksPerBank() + ram_[FA]));
        if (matches) {
            return *faults_.errorByte;
        }
    }
    return 0;
}

std::uint8_t TargetChip::Execute(std::uint8_t function)
{
    const std::uint32_t bank = upper_[Low(TargetRegister::FlashBank)];
    const bool family0 = preset_.Family0();
    std::uint8_t error = 0;
    switch (function) {
    // These functions are accepted without doing anything; the end of the method reports success
    // for them.
    case fn::SWBoot:
    case fn::Calibrate0:
    case fn::WriteSupervisory:
    case fn::Extended12:
    case fn::WriteGeneral:
    case fn::PEFun0:
    case fn::PEFun1:
        break;
    case fn::ReadBlock:
        error = ReadBlock(bank, ram_[FA]);
        break;
    case fn::WriteBlock:
        error = WriteBlock(bank, ram_[FA]);
        break;
    case fn::Protect: {
        auto area = supervisory_.begin() + bank * kSupervisoryAreaSize;
        for (std::uint32_t i = 0; i < preset_.ProtectionBytesPerBank(); ++i) {
            // Protection bits can only be cleared. A stored 0xFC with 0xFB in RAM gives 0xF8:
            // block 0 stays at code 0 and block 1 drops from 3 to 2. Going back to 3 takes
            // EraseAll or LoadProtection.
            area[i] &= ram_[(ram_[FB] + i) % kRamSize];
        }
        Changed();
        break;
    }
    case fn::EraseAll: // every bank, whatever FA says
        std::fill(flash_.begin(), flash_.end(), 0xFF);
        std::fill(supervisory_.begin(), supervisory_.end(), 0xFF);
        Changed();
        break;
    case fn::TableRead: {
        const ChipTable table = preset_.Table(ram_[FA]);
        std::copy(table.begin(), table.end(), ram_.begin() + F8);
        // Revision and family replace the function and X registers, so the host must write the
        // function again before its next call. FinishCall logs from its own copy of the number.
        lower_[Low(TargetRegister::Function)] = preset_.revision;
        lower_[Low(TargetRegister::TableX)] = preset_.family;
        return 0; // F8 holds table byte 0
    }
    case fn::Checksum: {
        // FA 0 stands for 256 blocks, and the count is capped at the bank: with 32 blocks per
        // bank, FA 0 sums 32 * 64 = 2048 bytes.
        const std::uint32_t count =
            std::min<std::uint32_t>(ram_[FA] == 0 ? 256 : ram_[FA], preset_.BlocksPerBank());
        std::uint32_t sum = 0;
        for (std::uint32_t offset = 0; offset < count * kBlockSize; ++offset) {
            sum += FlashByte(bank, offset);
        }
        // The sum is kept to 16 bits, low byte first: 0x12345 leaves 0x45 in F8 and 0x23 in F9.
        // Returning here avoids the clearing of F8 below.
        ram_[F8] = static_cast<std::uint8_t>(sum & 0xFF);
        ram_[F9] = static_cast<std::uint8_t>((sum >> 8) & 0xFF);
        return 0;
    }
    case fn::Calibrate1:
        if (!family0) {
            break;
        }
        [[fallthrough]]; // family 0's supervisory read
    case fn::ReadSupervisory:
        if (function == fn::ReadSupervisory && family0) {
            error = chiperror::Function;
            break;
        }
        // The source offset starts at FF and wraps within the bank's 256 bytes: from 0xE0, the
        // last 32 of the 64 bytes come from offset 0 onward.
        for (std::uint32_t i = 0; i < kBlockSize; ++i) {
            ram_[(ram_[FB] + i) % kRamSize] =
                supervisory_[bank * kSupervisoryAreaSize + ((ram_[FF] + i) & 0xFF)];
        }
        break;
    default:
        error = chiperror::Function;
        break;
    }
    if (error == 0) {
        // Success overwrites the first key, so the host has to write it again for each call.
        ram_[F8] = 0;
    }
    return error;
}

std::uint8_t TargetChip::ProtectionCode(std::uint32_t bank, std::uint32_t block) const
{
    // Four blocks share a byte: block 5 is in byte 1, bits 2 and 3.
    const std::uint8_t byte = supervisory_[bank * kSupervisoryAreaSize + block / 4];
    return static_cast<std::uint8_t>((byte >> (2 * (block % 4))) & 3);
}

std::uint8_t TargetChip::FlashByte(std::uint32_t bank, std::uint32_t offset) const
{
    const std::uint32_t address = bank * (preset_.flashSize / preset_.banks) + offset;
    const std::uint8_t byte = flash_[address];
    // The fault flips the lowest bit in what is read; the stored flash stays intact, and
    // WriteBlock compares with the stored byte.
    return faults_.badReadAddress && *faults_.badReadAddress == address ? byte ^ 0x01 : byte;
}

std::uint8_t TargetChip::ReadBlock(std::uint32_t bank, std::uint8_t block)
{
    if (block >= preset_.BlocksPerBank()) {
        return chiperror::Block;
    }
    // Taken once, so the buffer does not move if the data written covers 0xFB itself. One byte of
    // address plus 63 ends at 0x13E at most.
    const std::uint16_t buffer = ram_[FB];
    if (ProtectionCode(bank, block) <= 1) {
        for (std::uint32_t i = 0; i < kBlockSize; ++i) {
            ram_[(buffer + i) % kRamSize] = 0x00;
        }
        // The older program reports only through 0xFE, which stays as written.
        return preset_.Family0() ? 0 : chiperror::ReadProtected;
    }
    for (std::uint32_t i = 0; i < kBlockSize; ++i) {
        ram_[(buffer + i) % kRamSize] = FlashByte(bank, block * kBlockSize + i);
    }
    if (preset_.Family0()) {
        // Family 0 signals a good read by this 1, so the caller has to put another value there
        // beforehand to notice a protected block.
        ram_[FE] = 1;
    }
    return 0;
}

std::uint8_t TargetChip::WriteBlock(std::uint32_t bank, std::uint8_t block)
{
    if (block >= preset_.BlocksPerBank()) {
        return chiperror::Block;
    }
    if (ProtectionCode(bank, block) <= 2) {
        return chiperror::WriteProtected;
    }
    const std::uint32_t base = bank * (preset_.flashSize / preset_.banks) + block * kBlockSize;
    const std::uint16_t buffer = ram_[FB];
    // The whole block is checked before a byte is stored, so a refused write leaves the flash
    // unchanged. Over a stored 0xF0, data 0x30 is accepted but 0x0F is not.
    for (std::uint32_t i = 0; i < kBlockSize; ++i) {
        const std::uint8_t data = ram_[(buffer + i) % kRamSize];
        if (data & ~flash_[base + i]) {
            return chiperror::NotErased; // flash bits only go from 1 to 0
        }
    }
    for (std::uint32_t i = 0; i < kBlockSize; ++i) {
        flash_[base + i] = ram_[(buffer + i) % kRamSize];
    }
    Changed();
    return 0;
}

} // namespace zelmsim
