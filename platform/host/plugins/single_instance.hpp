#pragma once
// One running instance per user. The first start holds a lock file and
// listens on a unix socket in a private per-user folder; a later start sends
// its arguments there, waits for the acknowledgement and ends.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::host::plugins {

class SingleInstance {
public:
    // Called on the listener thread, once per later start, with that start's
    // arguments (the program path first) and working directory.
    using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

    struct Options {
        std::filesystem::path dir;  // private folder for the lock and the socket
        std::chrono::milliseconds handover_timeout{3000};
        // The running instance gives each later start this long in all to
        // send its message.
        std::chrono::milliseconds serve_deadline{2000};
    };

    // "$XDG_RUNTIME_DIR/quorvalune"; without one, "~/.cache/quorvalune-run"
    // (a folder no other user can make first).
    static std::filesystem::path default_dir();
    static std::filesystem::path default_dir(const std::function<std::optional<std::string>(const char*)>& env);

    // Becomes the running instance (returns it) or hands `args` to the running
    // one (returns nullptr: the caller ends with exit code 0).
    static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(const Options& options,
                                                                               const std::vector<std::string>& args,
                                                                               Handler handler);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

private:
    SingleInstance(int lock_fd, int listen_fd, int stop_fd_read, int stop_fd_write,
                   std::chrono::milliseconds serve_deadline, Handler handler);
    void serve();
    void serve_one(int client);

    int lock_fd_;
    int listen_fd_;
    int stop_read_;
    int stop_write_;
    std::chrono::milliseconds serve_deadline_;
    Handler handler_;
    std::thread listener_;
};

}  // namespace qv::host::plugins
