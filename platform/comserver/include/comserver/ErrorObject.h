// An object's last-error text as its failures describe themselves through
// the COM error object (winsupport/ErrorObject.h, DescribedFailures in
// MethodGuards.h), and the error object of an exception a method passes on.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

// The OLE headers build on the types of windows.h, so it comes first.
#include <windows.h>

#include <oaidl.h>
#include <oleauto.h>

#include "comserver/Module.h"
#include "winsupport/Bstr.h"
#include "winsupport/ErrorObject.h"
#include "winsupport/SlimLock.h"

namespace comserver {

// The last-error text, counting its writes: a failed call shows it only when
// that call wrote it, never a text left by an earlier one. Threads that call
// one object directly (through the free-threaded marshaler) may write and
// read it at once, so it is read as a copy.
class ErrorText {
public:
    ErrorText() = default;
    ErrorText(const ErrorText&) = delete;
    ErrorText& operator=(const ErrorText&) = delete;

    ErrorText& operator=(std::string text)
    {
        {
            const std::lock_guard hold(mutex_);
            text_.swap(text);
        }
        writes_.fetch_add(1, std::memory_order_release);
        return *this; // the old text goes outside the lock
    }
    std::string Text() const
    {
        const std::lock_guard hold(mutex_);
        return text_;
    }
    operator std::string() const { return Text(); }
    unsigned long Writes() const noexcept { return writes_.load(std::memory_order_acquire); }

private:
    mutable winsupport::SlimMutex mutex_;
    std::string text_;
    std::atomic<unsigned long> writes_{0};
};

namespace detail {

// The error object of a passed exception. It holds the module, whose code it
// runs, until the last reference to it goes.
class PassedExceptionInfo final : public IErrorInfo, public winsupport::IPassedException {
public:
    PassedExceptionInfo(REFIID iid, const std::string& source, const std::string& description,
                        HRESULT code, std::string text)
        : iid_(iid), source_(source), description_(description), code_(code), text_(std::move(text))
    {
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
            *ppv = static_cast<IErrorInfo*>(this);
        } else if (riid == winsupport::kPassedExceptionId) {
            *ppv = static_cast<winsupport::IPassedException*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        return static_cast<ULONG>(::InterlockedIncrement(&references_));
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const LONG left = ::InterlockedDecrement(&references_);
        if (left == 0) {
            delete this;
        }
        return static_cast<ULONG>(left);
    }

    HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) override
    {
        if (!guid) {
            return E_INVALIDARG;
        }
        *guid = iid_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* source) override { return Copy(source_, source); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) override
    {
        return Copy(description_, description);
    }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* file) override
    {
        if (!file) {
            return E_INVALIDARG;
        }
        *file = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* context) override
    {
        if (!context) {
            return E_INVALIDARG;
        }
        *context = 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Code() override { return code_; }
    const char* STDMETHODCALLTYPE Text() override { return text_.c_str(); }

private:
    ~PassedExceptionInfo() = default;

    static HRESULT Copy(const winsupport::Bstr& from, BSTR* to)
    {
        if (!to) {
            return E_INVALIDARG;
        }
        *to = from.Get() ? ::SysAllocStringLen(from.Get(), ::SysStringLen(from.Get())) : nullptr;
        return !from.Get() || *to ? S_OK : E_OUTOFMEMORY;
    }

    ModuleLock moduleLock_;
    LONG references_ = 1;
    GUID iid_;
    winsupport::Bstr source_;
    winsupport::Bstr description_;
    HRESULT code_;
    std::string text_;
};

} // namespace detail

// Describes the failure of a call on interface `iid` that stands for an
// exception with `code` and `text`, for the caller's proxy to raise it again
// (winsupport::ThrowIfPassed); `description` is what a client shows.
inline void SetPassedException(REFIID iid, const std::string& source,
                               const std::string& description, HRESULT code,
                               const std::string& text) noexcept
{
    try {
        auto* error = new detail::PassedExceptionInfo(iid, source, description, code, text);
        ::SetErrorInfo(0, static_cast<IErrorInfo*>(error));
        error->Release();
    } catch (...) {
        winsupport::ClearErrorObject();
    }
}

} // namespace comserver
