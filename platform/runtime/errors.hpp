#pragma once
// Error values of the runtime: what a failed send, receive or task hands back.

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qv::runtime {

// A send that could not be delivered because the receiver is gone. The
// message is handed back in `value`.
template <class T>
struct SendError {
    T value;
    static constexpr std::string_view text = "channel closed";
    const char* what() const noexcept { return text.data(); }
    std::string message() const { return std::string(text); }
};

// Why try_send did not deliver; the message is handed back in `value`.
template <class T>
struct TrySendError {
    enum class Kind { full, closed };
    Kind kind;
    T value;
    bool is_full() const noexcept { return kind == Kind::full; }
    bool is_closed() const noexcept { return kind == Kind::closed; }
    const char* what() const noexcept { return kind == Kind::full ? "channel full" : "channel closed"; }
    std::string message() const { return what(); }
};

// A one-shot reply that never came: the sender was dropped unused.
struct RecvError {
    static constexpr std::string_view text = "closed";
    const char* what() const noexcept { return text.data(); }
    std::string message() const { return std::string(text); }
};

// Why try_recv returned nothing.
enum class TryRecvError { empty, closed };

inline const char* to_string(TryRecvError e) noexcept {
    return e == TryRecvError::empty ? "channel empty" : "channel closed";
}

// A task or job that ended with an exception; `text` is the exception's what().
struct TaskError {
    std::string text;
    const char* what() const noexcept { return text.c_str(); }
    std::string message() const { return text; }
};

template <class T>
std::ostream& operator<<(std::ostream& os, const SendError<T>& e) { return os << e.what(); }
template <class T>
std::ostream& operator<<(std::ostream& os, const TrySendError<T>& e) { return os << e.what(); }
inline std::ostream& operator<<(std::ostream& os, const RecvError& e) { return os << e.what(); }
inline std::ostream& operator<<(std::ostream& os, TryRecvError e) { return os << to_string(e); }
inline std::ostream& operator<<(std::ostream& os, const TaskError& e) { return os << e.text; }

}  // namespace qv::runtime

template <class T>
struct fmt::formatter<qv::runtime::SendError<T>> : fmt::formatter<std::string_view> {
    auto format(const qv::runtime::SendError<T>& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text, ctx);
    }
};
template <class T>
struct fmt::formatter<qv::runtime::TrySendError<T>> : fmt::formatter<std::string_view> {
    auto format(const qv::runtime::TrySendError<T>& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.what(), ctx);
    }
};
template <>
struct fmt::formatter<qv::runtime::RecvError> : fmt::formatter<std::string_view> {
    auto format(const qv::runtime::RecvError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text, ctx);
    }
};
template <>
struct fmt::formatter<qv::runtime::TaskError> : fmt::formatter<std::string_view> {
    auto format(const qv::runtime::TaskError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text, ctx);
    }
};
