// The multithreaded apartment of the objects handed out.
#include "HandOutApartment.h"

#include <objbase.h>

HandOutApartment::HandOutApartment()
{
    try {
        thread_ = std::thread([this] { Serve(); });
    } catch (...) {
        return; // no thread: objects are handed out as they are
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
}

HandOutApartment::~HandOutApartment()
{
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void HandOutApartment::Serve()
{
    const bool initialized = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    {
        std::lock_guard lock(mutex_);
        runs_ = initialized;
        started_ = true;
    }
    changed_.notify_all();
    if (!initialized) {
        return;
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || job_; });
        if (!job_) {
            break;
        }
        const std::function<HRESULT()>& job = *job_;
        lock.unlock();
        HRESULT answer = E_FAIL;
        try {
            answer = job();
        } catch (...) {
        }
        lock.lock();
        job_ = nullptr;
        answer_ = answer;
        answered_ = true;
        changed_.notify_all();
    }
    lock.unlock();
    // The last thread of the apartment: its stubs go, and with them the
    // references that other processes held through them.
    ::CoUninitialize();
}

HRESULT HandOutApartment::RunInApartment(const std::function<HRESULT()>& work)
{
    if (!runs_) {
        return E_FAIL;
    }
    std::lock_guard one(callers_);
    std::unique_lock lock(mutex_);
    job_ = &work;
    answered_ = false;
    changed_.notify_all();
    changed_.wait(lock, [this] { return answered_; });
    return answer_;
}

winsupport::ComPtr<IDispatch> HandOutApartment::Rehome(IDispatch* object)
{
    winsupport::ComPtr<IDispatch> same(object);
    winsupport::ComPtr<IStream> stream;
    if (!object || FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()))) {
        return same;
    }
    // Marshaled as for another process: the free-threaded marshaler then
    // makes a standard stub, in the apartment of the thread that marshals.
    const HRESULT marshaled = RunInApartment([&] {
        return ::CoMarshalInterface(stream.Get(), IID_IDispatch, object, MSHCTX_LOCAL, nullptr,
                                    MSHLFLAGS_NORMAL);
    });
    if (FAILED(marshaled)) {
        return same;
    }
    const LARGE_INTEGER start{};
    winsupport::ComPtr<IDispatch> proxy;
    if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr)) ||
        FAILED(::CoUnmarshalInterface(stream.Get(), IID_IDispatch, proxy.PutVoid()))) {
        stream->Seek(start, STREAM_SEEK_SET, nullptr);
        ::CoReleaseMarshalData(stream.Get()); // the stub's reference for it goes
        return same;
    }
    return proxy;
}
