// How the host guards the memory it hands a driver (without kernel names, for
// programs that also include the platform's headers). Page guards, the
// default, catch a stray access when it happens, at a few system calls per
// block; without them the guard bytes around a block and a freed block's fill
// are checked when it is freed and when it leaves quarantine. Applies to
// blocks allocated from then on.
#pragma once

namespace kernelhost {

void UsePageGuards(bool on) noexcept;

} // namespace kernelhost
