/*
 * An exclusive flock on a lock file decides which start is the running instance; the unix socket
 * beside it only carries messages. acquire() checks the folder and tries the lock, then either
 * sends the arguments through hand_over() or binds the socket and builds the object, whose
 * constructor starts a thread in serve(). That thread takes one client at a time: serve_one()
 * reads one JSON line, calls the handler and answers "ok". The destructor wakes the thread through
 * a pipe, joins it and only then closes the descriptors, the lock last.
 */
#include "platform/host/plugins/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <pwd.h>

#include <nlohmann/json.hpp>

#include "platform/host/host.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::host::plugins {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;

std::string errno_text() { return std::strerror(errno); }

// sun_path is a fixed array, 108 bytes on Linux: a path of 107 bytes fits with its terminator, one
// of 108 is refused instead of being cut short.
std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + s);
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

// The folder must be ours and closed to everybody else.
std::expected<void, std::string> private_folder(const fs::path& dir) {
    // An error here needs no report of its own: if the parent is still missing, the mkdir below
    // fails and says why.
    std::error_code ignored;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ignored);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected("Failed to create " + dir.string() + ": " + errno_text());
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR
    // test even when it points to a folder.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected("Failed to inspect " + dir.string() + ": " + errno_text());
    // The mask 077 keeps the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and
    // is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        return std::unexpected(dir.string() + " is not a private folder of this user");
    }
    return {};
}

bool send_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // A peer that has closed gives EPIPE here; without MSG_NOSIGNAL it would raise SIGPIPE,
        // which ends the process by default. One send may take only part of the text.
        const auto n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to the first newline (excluded); fails at end of stream, past
// the message limit or when the deadline passes, however the bytes trickle.
std::expected<std::string, std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string out;
    char buf[4096];
    // The limit is tested between reads, so out can grow to 65536 + 4096 = 69632 bytes before the
    // loop gives up.
    while (out.size() <= kMaxMessage) {
        // Rounded up, so that 0.4 ms left becomes a poll of 1 ms and not an early timeout.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(std::string("timed out"));
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return std::unexpected(errno_text());
        if (ready == 0) continue;  // the deadline is checked above
        // poll can report data that is then not there; a blocking recv could wait past the
        // deadline, while this one returns EAGAIN and goes back to poll.
        const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return std::unexpected(n == 0 ? std::string("connection closed") : errno_text());
        // The bytes before this point are known to hold no newline, so only the new ones are
        // searched.
        const auto scanned = out.size();
        out.append(buf, static_cast<std::size_t>(n));
        if (const auto nl = out.find('\n', scanned); nl != std::string::npos) {
            out.resize(nl);
            return out;
        }
    }
    return std::unexpected(std::string("message too long"));
}

void set_timeout(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    // 2500 ms becomes 2 s and 500000 us. A timeout of 0 would switch the limit off, since the
    // socket options read zero as no timeout.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::expected<void, std::string> hand_over(const fs::path& socket_path, const std::vector<std::string>& args,
                                           std::chrono::milliseconds timeout) {
    auto addr = socket_address(socket_path);
    if (!addr) return std::unexpected(addr.error());
    std::error_code ec;
    // When the working directory cannot be read, the path is empty and an empty cwd is sent.
    const std::string cwd = fs::current_path(ec).string();
    // Arguments that are not valid UTF-8 get replacement characters; the default handler would
    // throw. JSON escapes newlines inside strings, so the one appended here is the first the
    // reader meets.
    const std::string message = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false,
                                                                                   nlohmann::json::error_handler_t::replace) +
                                "\n";
    // The running instance reads no more than this: refuse here, where the user started it.
    if (message.size() > kMaxMessage)
        return std::unexpected("Refused to hand over arguments of " + std::to_string(message.size()) +
                               " bytes (a deep link that long?) to the running instance: at most " +
                               std::to_string(kMaxMessage) + " bytes are handed over");
    // This bounds the connect attempts only. The wait for the answer starts a fresh timeout, so
    // the whole call can take longer than timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last_error;
    // The running instance takes the lock before it listens: a start that
    // falls in between retries until the socket answers.
    while (true) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected("Failed to create a socket: " + errno_text());
        set_timeout(fd, timeout);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
            // Once connected there is no second try: the handler may already have the arguments,
            // and sending again could deliver them twice.
            std::expected<void, std::string> result;
            if (!send_all(fd, message)) {
                result = std::unexpected("Failed to send the arguments: " + errno_text());
            } else if (auto ack = read_line(fd, std::chrono::steady_clock::now() + timeout); !ack || *ack != "ok") {
                result = std::unexpected("The running instance did not acknowledge: " +
                                         (ack ? *ack : ack.error()));
            }
            ::close(fd);
            return result;
        }
        // Copied before close, which may change errno.
        last_error = errno_text();
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected("Failed to reach the running instance: " + last_error);
        }
        ::poll(nullptr, 0, 20);
    }
}

}  // namespace

fs::path SingleInstance::default_dir(const std::function<std::optional<std::string>(const char*)>& env) {
    // A relative value counts as unset: the folder would depend on the working directory, and two
    // starts could miss each other.
    if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
        return fs::path(*runtime) / "quorvalune";
    }
    // A folder in the user's home: no other user can make it first.
    fs::path home;
    if (auto value = env("HOME"); value && fs::path(*value).is_absolute()) {
        home = *value;
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
        home = entry->pw_dir;
    }
    if (!home.empty()) return home / ".cache" / "quorvalune-run";
    return fs::path("/tmp") / ("quorvalune-" + std::to_string(::getuid()));  // checked as private when used
}

fs::path SingleInstance::default_dir() {
    return default_dir([](const char* name) -> std::optional<std::string> {
        // A variable that is set but empty counts as unset too.
        if (const char* value = std::getenv(name); value && *value) return std::string(value);
        return std::nullopt;
    });
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const Options& options, const std::vector<std::string>& args, Handler handler) {
    if (auto ok = private_folder(options.dir); !ok) return std::unexpected(ok.error());
    const fs::path lock_path = options.dir / "instance.lock";
    const fs::path socket_path = options.dir / "instance.sock";

    // Close-on-exec matters for the lock: a flock belongs to the open file, so a program that
    // inherited the descriptor would keep it held after this process ended.
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return std::unexpected("Failed to open " + lock_path.string() + ": " + errno_text());
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(lock_fd);
        // EWOULDBLOCK alone means that another instance holds the lock; other errors are real
        // failures and nothing is handed over.
        if (err != EWOULDBLOCK) return std::unexpected("Failed to lock " + lock_path.string() + ": " + std::strerror(err));
        auto sent = hand_over(socket_path, args, options.handover_timeout);
        if (!sent) return std::unexpected(sent.error());
        return std::unique_ptr<SingleInstance>();
    }

    auto addr = socket_address(socket_path);
    if (!addr) {
        ::close(lock_fd);
        return std::unexpected(addr.error());
    }
    ::unlink(socket_path.c_str());  // left by an instance that ended abnormally
    // The old socket file is removed only with the lock held, so it cannot belong to a living
    // instance. If it stayed, bind would fail with EADDRINUSE.
    const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        ::listen(listen_fd, 8) != 0) {
        // The text is built before the descriptors are closed, while errno still holds the cause.
        std::string err = "Failed to listen on " + socket_path.string() + ": " + errno_text();
        if (listen_fd >= 0) ::close(listen_fd);
        ::close(lock_fd);
        return std::unexpected(err);
    }
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        std::string err = "Failed to create a pipe: " + errno_text();
        ::close(listen_fd);
        ::close(lock_fd);
        return std::unexpected(err);
    }
    // The constructor is private, so make_unique cannot reach it. From here the object owns all
    // four descriptors and its destructor closes them.
    return std::unique_ptr<SingleInstance>(
        new SingleInstance(lock_fd, listen_fd, stop[0], stop[1], options.serve_deadline, std::move(handler)));
}

// listener_ is declared last and so starts last: serve() reads the descriptors, the deadline and
// the handler at once.
SingleInstance::SingleInstance(int lock_fd, int listen_fd, int stop_fd_read, int stop_fd_write,
                               std::chrono::milliseconds serve_deadline, Handler handler)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      stop_read_(stop_fd_read),
      stop_write_(stop_fd_write),
      serve_deadline_(serve_deadline),
      handler_(std::move(handler)),
      listener_(runtime::spawn_thread({"single-instance", std::string(log::target::app), "serve later starts"},
                                      [this] { serve(); })) {}

// Joining waits for a client that is being served, including its handler call. This must not run
// on the listener thread, which cannot join itself.
SingleInstance::~SingleInstance() {
    const char byte = 0;
    (void)!::write(stop_write_, &byte, 1);
    listener_.join();
    ::close(listen_fd_);
    ::close(stop_read_);
    ::close(stop_write_);
    ::close(lock_fd_);  // releases the lock; the socket file is replaced by the next instance
}

void SingleInstance::serve() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the listening socket, so a stop wins over clients still waiting in the
        // backlog.
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept, for instance of a client that has already gone, just leads back to
            // poll.
            if (client >= 0) {
                serve_one(client);
                ::close(client);
            }
        }
    }
}

void SingleInstance::serve_one(int client) {
    ucred peer{};
    socklen_t len = sizeof peer;
    // The kernel supplies the peer's user id, so the client cannot choose it. Another user's
    // connection is closed without an answer.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) return;
    // One deadline for the whole exchange: a silent or trickling client
    // cannot hold up the starts behind it.
    set_timeout(client, serve_deadline_);
    auto line = read_line(client, std::chrono::steady_clock::now() + serve_deadline_);
    if (!line) return;
    // Every field is checked before it is used: a bad message is dropped unanswered.
    auto message = parse_outside_json(*line);
    if (!message || !message->is_object()) return;
    const auto args_field = message->find("args");
    if (args_field == message->end() || !args_field->is_array()) return;
    std::vector<std::string> args;
    // One element that is not a string drops the whole message; the handler does not see a partial
    // list.
    for (const auto& a : *args_field) {
        if (!a.is_string()) return;
        args.push_back(a.get<std::string>());
    }
    // A message without cwd is accepted and passes an empty string on.
    std::string cwd;
    if (const auto cwd_field = message->find("cwd"); cwd_field != message->end()) {
        if (!cwd_field->is_string()) return;
        cwd = cwd_field->get<std::string>();
    }
    try {
        if (handler_) handler_(std::move(args), cwd);
    } catch (...) {
        // A failing hand-over callback never ends the listener.
    }
    // Acknowledged after the handler took the arguments: a later start that
    // has ended knows its arguments arrived.
    send_all(client, "ok\n");
}

}  // namespace qv::host::plugins
