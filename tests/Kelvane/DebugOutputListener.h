// Receives the debugger output of every process in the prefix's session
// through the system's debug-output buffer (the "DBWIN_BUFFER" mapping with
// its two events), as a debug viewer does. The buffer has one reader per
// session: the install tests, which listen, hold the debug_output lock, and
// so do the installer's class tests, whose code writes debug output. Other
// programs that write debug output (the pod link's USB side, the USB
// simulation) take no lock: their lines are received too (LinesOf keeps one
// process's), and a listener being made waits, bounded, while one of them
// holds the buffer's events. A program listens through one listener for its
// whole run (SessionListener), so that no writer meets the buffer between two
// of its tests, where it would wait for a reader that is gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "winsupport/UniqueHandle.h"

namespace kelvane_test {

class DebugOutputListener {
public:
    DebugOutputListener();
    ~DebugOutputListener();
    DebugOutputListener(const DebugOutputListener&) = delete;
    DebugOutputListener& operator=(const DebugOutputListener&) = delete;

    // Waits until every message written before the call has been received.
    void Drain();
    // Forgets what was received: process ids come round again.
    void Clear();
    // The lines one process wrote since the last Clear, without their line feeds.
    std::vector<std::string> LinesOf(DWORD processId);

private:
    void Receive();
    void TakeBuffer();

    winsupport::UniqueKernelHandle bufferReady_;
    winsupport::UniqueKernelHandle dataReady_;
    winsupport::UniqueKernelHandle mapping_;
    winsupport::UniqueMappedView view_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable received_;
    std::vector<std::pair<DWORD, std::string>> messages_;
    std::thread thread_;
};

// The listener of this test program, made at its first use.
DebugOutputListener& SessionListener();

} // namespace kelvane_test
