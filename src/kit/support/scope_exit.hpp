#pragma once
// Runs a piece of work when a scope ends, however it ends (by return or by an exception): the
// one form of the guards that give back, let go of or announce something whatever a block does.
#include <type_traits>
#include <utility>

namespace welmora {

template <typename Work>
class ScopeExit {
public:
    explicit ScopeExit(Work work) noexcept(std::is_nothrow_move_constructible_v<Work>) : work_(std::move(work)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { work_(); }

private:
    Work work_;
};

}  // namespace welmora
