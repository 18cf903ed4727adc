/*
 * Carries either a result or an error back to the caller. A function returns a plain value, or
 * wraps its error in unexpected, which converts to expected on return; the caller tests the object
 * before taking either side. <expected> comes before the test because it defines the feature
 * macro, so these templates drop out where the library has its own.
 */
#pragma once
// clang 14 cannot use libstdc++ 12's <expected> (it needs newer concepts
// support), so the fuzz build, and only it, gets this small stand-in with
// the operations the decoders use.
#include <expected>
#if !defined(__cpp_lib_expected)
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
public:
    template <class G = E>
    constexpr explicit unexpected(G&& e) : e_(std::forward<G>(e)) {}
    constexpr E& error() & noexcept { return e_; }
    constexpr const E& error() const& noexcept { return e_; }
    constexpr E&& error() && noexcept { return std::move(e_); }

private:
    E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;
    constexpr expected() : v_(std::in_place_index<0>) {}
    // Excludes expected itself; otherwise this constructor could beat the copy constructor for a
    // non-const expected.
    template <class U = T, class = enable_if_t<is_constructible_v<T, U&&> && !is_same_v<remove_cvref_t<U>, expected>>>
    constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
    constexpr expected(const unexpected<G>& e) : v_(std::in_place_index<1>, e.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& e) : v_(std::in_place_index<1>, std::move(e).error()) {}
    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    // std::get checks the index: taking the value while an error is held throws
    // bad_variant_access.
    constexpr T& operator*() & { return std::get<0>(v_); }
    constexpr const T& operator*() const& { return std::get<0>(v_); }
    constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
    constexpr T* operator->() { return &std::get<0>(v_); }
    constexpr const T* operator->() const { return &std::get<0>(v_); }
    constexpr T& value() & { return std::get<0>(v_); }
    constexpr const T& value() const& { return std::get<0>(v_); }
    constexpr E& error() & { return std::get<1>(v_); }
    constexpr const E& error() const& { return std::get<1>(v_); }
    constexpr E&& error() && { return std::get<1>(std::move(v_)); }
    template <class U>
    constexpr T value_or(U&& u) const& { return has_value() ? **this : static_cast<T>(std::forward<U>(u)); }

private:
    // Index 0 is the value, 1 the error; access by index lets T and E be the same type.
    variant<T, E> v_;
};

// A variant cannot hold void, so success is the absence of an error: `return {};` yields an empty
// e_ and has_value() is true.
template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;
    constexpr expected() = default;
    template <class G>
    constexpr expected(const unexpected<G>& e) : e_(e.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& e) : e_(std::move(e).error()) {}
    constexpr bool has_value() const noexcept { return !e_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void operator*() const noexcept {}
    constexpr void value() const {}
    // Call only when has_value() is false: dereferencing an empty optional is undefined and need
    // not throw.
    constexpr E& error() & { return *e_; }
    constexpr const E& error() const& { return *e_; }

private:
    optional<E> e_;
};

}  // namespace std
#endif
