// Where the programming objects that "Wyvelin.Document" hands to a client
// are served: a thread of this process's multithreaded apartment marshals
// them, so that another process's calls on them run on COM's own threads,
// never on the window's thread, however long the operation on the chip. The
// objects take calls on any thread (they aggregate the free-threaded
// marshaler, and a second operation is refused as busy), so no apartment of
// ours has to serve them.
#pragma once

#include <functional>
#include <thread>
#include <windows.h>

#include <winsupport/ComPtr.h>
#include <winsupport/SlimLock.h>

class HandOutApartment {
public:
    // Starts the apartment's thread; what it serves stays served until the
    // object goes.
    HandOutApartment();
    // Ends the apartment: other processes' references to what it served are
    // cut off, and the objects let go.
    ~HandOutApartment();
    HandOutApartment(const HandOutApartment&) = delete;
    HandOutApartment& operator=(const HandOutApartment&) = delete;

    // A pointer for the calling thread's apartment to the same object, whose
    // marshaling for another process refers to the apartment's stub; the
    // object itself, unchanged, when that cannot be made.
    winsupport::ComPtr<IDispatch> Rehome(IDispatch* object);

    // Whether the apartment's thread runs (false when it could not start).
    bool Runs() const noexcept { return runs_; }

private:
    void Serve();
    // Runs `work` on the apartment's thread and answers what it answered;
    // one caller at a time.
    HRESULT RunInApartment(const std::function<HRESULT()>& work);

    winsupport::SlimMutex callers_; // one job at a time
    winsupport::SlimMutex mutex_;
    winsupport::SlimConditionVariable changed_;
    // Under the mutex.
    const std::function<HRESULT()>* job_ = nullptr;
    HRESULT answer_ = S_OK;
    bool answered_ = false;
    bool started_ = false;
    bool stopping_ = false;

    bool runs_ = false;
    std::thread thread_;
};
