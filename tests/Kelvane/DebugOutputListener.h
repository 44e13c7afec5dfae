// Receives the debugger output of every process in the prefix's session
// through the system's debug-output buffer (the "DBWIN_BUFFER" mapping with
// its two events), as a debug viewer does. The buffer has one reader per
// session: tests that listen share the device_tree lock.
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

} // namespace kelvane_test
