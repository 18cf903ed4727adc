#pragma once
// select: waits for the first message from any of several receivers.
//
//   auto got = co_await select(commands, events, devices);
//   if (!got) ...                       // every input has ended
//   switch (got->index()) { case 0: std::get<0>(*got) ... }
//
// Fair: each call starts looking at the input after the one the previous
// call of the same input types started at, so a flooded input cannot starve
// the others. Only the winning input's message is taken; nothing is lost from
// the others. An input whose senders are all gone is skipped; the result is
// nullopt once every input has ended.

#include <array>
#include <atomic>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/executor.hpp"
#include "platform/runtime/task.hpp"

namespace qv::runtime {

namespace detail {

// Fired by whichever input becomes ready first; resumes the selecting
// coroutine once, and only after its await_suspend finished registering.
struct SelectSignal {
    Waker waker;
    std::atomic<bool> fired{false};
    std::atomic<int> arms{2};  // the first fire and the end of registration

    void fire() {
        if (fired.exchange(true)) return;
        if (arms.fetch_sub(1) == 1) waker.wake();
    }
};

template <class... Ts>
struct SelectWait {
    std::tuple<Receiver<Ts>*...> inputs;
    std::array<bool, sizeof...(Ts)> ended;
    std::shared_ptr<SelectSignal> signal;

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
        auto sig = signal;  // on this stack: the frame may be resumed elsewhere once registered
        sig->waker = Waker::current(h);
        auto arm = [&](auto* rx, bool input_ended) {
            if (input_ended || sig->fired.load()) return;
            if (!rx->register_notify([sig] { sig->fire(); })) sig->fire();
        };
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (arm(std::get<I>(inputs), ended[I]), ...);
        }(std::index_sequence_for<Ts...>{});
        return sig->arms.fetch_sub(1) != 1;
    }
    void await_resume() {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (std::get<I>(inputs)->clear_notify(), ...);
        }(std::index_sequence_for<Ts...>{});
    }
};

template <class... Ts>
std::atomic<std::size_t> select_rotation{0};

}  // namespace detail

// A coroutine. The receivers must outlive the wait and not be received from
// elsewhere meanwhile.
template <class... Ts>
    requires(sizeof...(Ts) > 0)
Task<std::optional<std::variant<Ts...>>> select(Receiver<Ts>&... inputs) {
    constexpr std::size_t n = sizeof...(Ts);
    using Result = std::variant<Ts...>;
    std::tuple<Receiver<Ts>*...> rxs{&inputs...};
    for (;;) {
        const std::size_t start = detail::select_rotation<Ts...>.fetch_add(1, std::memory_order_relaxed) % n;
        std::optional<Result> out;
        std::array<bool, n> ended{};
        std::size_t ended_count = 0;
        auto try_input = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
            if (out) return;
            auto got = std::get<I>(rxs)->try_recv();
            if (got) {
                out.emplace(std::in_place_index<I>, std::move(*got));
            } else if (got.error() == TryRecvError::closed) {
                ended[I] = true;
                ++ended_count;
            }
        };
        for (std::size_t k = 0; k < n && !out; ++k) {
            const std::size_t which = (start + k) % n;
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                ((which == I ? try_input(std::integral_constant<std::size_t, I>{}) : void()), ...);
            }(std::index_sequence_for<Ts...>{});
        }
        if (out) co_return out;
        if (ended_count == n) co_return std::nullopt;
        // Named, not a braced temporary: g++ 12 destroys a braced temporary
        // awaiter twice.
        detail::SelectWait<Ts...> wait{rxs, ended, std::make_shared<detail::SelectSignal>()};
        co_await wait;
    }
}

}  // namespace qv::runtime
