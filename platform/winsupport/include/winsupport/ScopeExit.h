// A scope guard: runs its function when the scope ends, on every way out,
// unless Release() was called first (commit on success).
#pragma once

#include <utility>

namespace winsupport {

template <typename Function> class ScopeExit {
public:
    explicit ScopeExit(Function function) noexcept(noexcept(Function(std::move(function))))
        : function_(std::move(function))
    {
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    // The function must not throw: it may run while an exception unwinds.
    ~ScopeExit()
    {
        if (active_) {
            function_();
        }
    }

    void Release() noexcept { active_ = false; }

private:
    Function function_;
    bool active_ = true;
};

} // namespace winsupport
