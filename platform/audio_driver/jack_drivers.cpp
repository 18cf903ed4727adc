// JACK as the driver kit. Each running JACK server (found by its socket in
// the socket folder, or named in JackOptions) is one driver. Loading it opens
// our client on that server; init() registers one output port per physical
// playback port of the server (two when it has none) and activates the
// client. The server's buffer size and rate are the driver's only ones.
// The JACK process callback is the buffer switch: it asks the host to fill
// half 0, then half 1, ..., and copies the half just filled to the ports in
// the same cycle, so the double buffer adds no latency. A server that goes
// away turns every later call into kAseNotPresent.
//
// Stalled servers. libjack waits for a server's reply without a time limit,
// and it serialises every client open and close of the process behind one
// lock, so a single stopped or wedged server would hold up the driver list,
// every other server and the program's exit. Each request that waits for a
// server therefore runs under a StallWatch: once the reply timeout has
// passed, the watch shuts down this process's sockets to that server, the
// waiting call fails as if the server had gone, and the lock is free again.
// Nothing is remembered: the next listing asks the server anew.
//
// Blocked JACK. Opening and closing a client also wait on what every JACK
// program of this user shares: the server registry's semaphore and the
// metadata database beside the sockets. A JACK program stopped or killed
// while it held either leaves every later open and close waiting, where no
// socket cut reaches. Opens and closes therefore run on a thread of their
// own. A caller that has waited twice the reply timeout leaves the call to
// end whenever it can; for an open, JACK is then taken as blocked for the
// whole process: no server is tried until the abandoned open returns.
#include <jack/jack.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/audio_driver/audio_driver.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::audio_driver {

namespace {

constexpr std::string_view kLog = "quorvalune_desktop_lib::audio_driver::jack";

std::string uid_suffix() { return "_" + std::to_string(::getuid()) + "_"; }

// The socket a server takes its clients' requests on.
std::string request_socket(const std::string& dir, const std::string& server) {
    return dir + "/jack_" + server + uid_suffix() + "0";
}

// True when nothing listens on `path` any more: the socket of a server that
// was killed stays behind. A live server, even a stopped one, takes the
// connection into its backlog; it reads end-of-file once it runs again.
bool refuses_connections(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const int error = r == 0 ? 0 : errno;
    ::close(fd);
    return error == ECONNREFUSED || error == ENOENT;
}

// True when `fd` is a socket connected to `path`.
bool connected_to(int fd, std::string_view path) {
    sockaddr_un address{};
    socklen_t length = sizeof(address);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX ||
        length <= offsetof(sockaddr_un, sun_path))
        return false;
    const std::size_t max = length - offsetof(sockaddr_un, sun_path);
    return std::string_view(address.sun_path, ::strnlen(address.sun_path, max)) == path;
}

// Shuts down every socket of this process connected to `server`'s request
// socket, so that a libjack call waiting for the server's reply returns.
// Each descriptor is examined through a duplicate, so a number that is
// closed and reused meanwhile is never cut by mistake. Answers how many
// were cut.
int cut_server_sockets(const std::string& dir, const std::string& server) {
    const std::string path = request_socket(dir, server);
    int cut = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 0;
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long n = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || n < 0 || n == own) continue;
        const int copy = ::fcntl(static_cast<int>(n), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) continue;
        if (connected_to(copy, path)) {
            ::shutdown(copy, SHUT_RDWR);
            ++cut;
        }
        ::close(copy);
    }
    ::closedir(d);
    return cut;
}

// Watches one blocking request to `server` made on the constructing thread.
// When the request has not returned within `limit`, the watch cuts this
// process's sockets to the server (and again every few milliseconds, should
// libjack go on to wait on another) until the watch is destroyed.
class StallWatch {
public:
    StallWatch(std::string dir, std::string server, std::chrono::milliseconds limit)
        : thread_(runtime::spawn_thread({"jack-watch", std::string(kLog), "watch a JACK request"},
                                        [this, dir = std::move(dir), server = std::move(server), limit] {
                                            watch(dir, server, limit);
                                        })) {}

    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    ~StallWatch() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    // True once the request ran out of time.
    bool fired() const noexcept { return fired_.load(); }

private:
    void watch(const std::string& dir, const std::string& server, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, limit, [&] { return done_; })) return;
        fired_.store(true);
        do {
            lock.unlock();
            cut_server_sockets(dir, server);
            lock.lock();
        } while (!wake_.wait_for(lock, std::chrono::milliseconds(20), [&] { return done_; }));
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;  // last: started once the members above exist
};

// Servers whose socket "jack_<server>_<uid>_0" is in `dir`; with `live`,
// only those whose socket still takes connections.
std::vector<std::string> servers_in(const std::string& dir, bool live = false) {
    std::vector<std::string> servers;
    const std::string suffix = uid_suffix() + "0";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return servers;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() <= 5 + suffix.size() || name.rfind("jack_", 0) != 0) continue;
        if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        struct stat st {};
        if (::stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        if (live && refuses_connections(dir + "/" + name)) continue;
        servers.push_back(name.substr(5, name.size() - 5 - suffix.size()));
    }
    ::closedir(d);
    std::sort(servers.begin(), servers.end());
    return servers;
}

// Set while an abandoned client open of this process has not returned.
std::atomic<bool> g_jack_blocked{false};

// Runs `call` on a thread of its own and waits up to `limit` for its result.
// When the limit passes first, `on_abandon` runs (under the hand-over lock,
// so it happens before `late` can), and `late` gets the result on the
// call's thread once the call returns, if ever.
template <class R>
std::optional<R> call_within(std::chrono::milliseconds limit, runtime::ThreadRole role,
                             std::move_only_function<R()> call, std::move_only_function<void()> on_abandon,
                             std::move_only_function<void(R)> late) {
    struct Handover {
        std::mutex mutex;
        std::condition_variable done;
        std::move_only_function<R()> call;
        std::optional<R> result;
        bool abandoned = false;
        std::move_only_function<void(R)> late;
    };
    auto handover = std::make_shared<Handover>();
    handover->call = std::move(call);
    handover->late = std::move(late);
    std::thread thread;
    try {
        thread = runtime::spawn_thread(std::move(role), [handover] {
            R result = handover->call();
            std::unique_lock lock(handover->mutex);
            if (handover->abandoned) {
                lock.unlock();
                if (handover->late) handover->late(std::move(result));
                return;
            }
            handover->result = std::move(result);
            handover->done.notify_all();
        });
    } catch (const std::system_error& e) {
        qv::log::warn(kLog, "No thread for a JACK call ({}); it runs without a time limit", e.what());
        return handover->call();
    }
    std::unique_lock lock(handover->mutex);
    if (handover->done.wait_for(lock, limit, [&] { return handover->result.has_value(); })) {
        lock.unlock();
        thread.join();
        return std::move(handover->result);
    }
    handover->abandoned = true;
    if (on_abandon) on_abandon();
    lock.unlock();
    thread.detach();
    return std::nullopt;
}

// Closes `client` within `limit`, or leaves the close to end on its own.
void close_client_within(jack_client_t* client, const std::string& server, std::chrono::milliseconds limit) {
    const bool closed = call_within<bool>(
                            limit, {"jack-close", std::string(kLog), "close a JACK client"},
                            [client] {
                                jack_client_close(client);
                                return true;
                            },
                            {}, {})
                            .has_value();
    if (!closed)
        qv::log::warn(kLog, "Closing the JACK client on server {} did not return within {} ms; left to end on its own",
                      server, limit.count());
}

void quiet_jack_error(const char* message) { qv::log::trace(kLog, "{}", message); }
void quiet_jack_info(const char*) {}

// The buffers of one create_buffers(): two halves per channel.
struct Buffers {
    std::int32_t frames = 0;
    // One entry per port: the two halves, or nullptr where the host made no
    // buffer for that channel.
    std::vector<float*> half[2];
    std::vector<std::vector<float>> storage;
    const Callbacks* callbacks = nullptr;
    bool time_info = false;
    int next = 0;  // process thread only
};

// One client on one server: the current driver.
class Connection {
public:
    Connection(std::string server, std::string socket_dir, jack_client_t* client, ProcessTimes* times,
               std::chrono::milliseconds reply_timeout)
        : server_(std::move(server)),
          socket_dir_(std::move(socket_dir)),
          client_(client),
          times_(times),
          reply_timeout_(reply_timeout) {}

    ~Connection() {
        release_buffers();
        close();
    }

    bool dead() const noexcept { return dead_.load(); }

    // Control thread: true once the server has gone away; the client of
    // the dead server is closed at the first call that notices it, so that
    // no later server of the same name meets it.
    bool gone() {
        if (!dead()) return false;
        if (client_) {
            // A last cycle may still be on its way out of on_process.
            closed_.store(true);
            while (in_process_.load() != 0) std::this_thread::yield();
            ports_.clear();
            // A server of that name that is already back shares the dead
            // client's registry entries: the handle is left alone then. A
            // client given up on for stalling is always closed: its server
            // is still there and would call it back once it runs again.
            if (stalled_ || !server_is_back()) {
                StallWatch watch(socket_dir_, server_, reply_timeout_);
                close_client_within(client_, server_, 2 * reply_timeout_);
            }
            client_ = nullptr;
        }
        return true;
    }

    std::int32_t init(const std::string& client_name) {
        (void)client_name;
        if (gone()) return kAseNotPresent;
        if (active_) return kAseOk;
        StallWatch watch(socket_dir_, server_, reply_timeout_);
        const std::int32_t result = init_ports();
        if (watch.fired()) return stalled();
        return result;
    }

    std::int32_t exit() {
        if (gone()) return kAseNotPresent;
        release_buffers();
        if (active_) {
            StallWatch watch(socket_dir_, server_, reply_timeout_);
            jack_deactivate(client_);
            if (watch.fired()) return stalled();
        }
        active_ = false;
        return kAseOk;
    }

    std::int32_t channels(std::int32_t* inputs, std::int32_t* outputs) {
        if (gone()) return kAseNotPresent;
        *inputs = 0;
        *outputs = static_cast<std::int32_t>(ports_.size());
        return kAseOk;
    }

    std::int32_t buffer_size(std::int32_t* min, std::int32_t* max, std::int32_t* preferred, std::int32_t* granularity) {
        if (gone()) return kAseNotPresent;
        const auto frames = static_cast<std::int32_t>(jack_get_buffer_size(client_));
        *min = *max = *preferred = frames;
        *granularity = 0;
        return kAseOk;
    }

    std::int32_t rate(double* rate) {
        if (gone()) return kAseNotPresent;
        *rate = static_cast<double>(jack_get_sample_rate(client_));
        return kAseOk;
    }

    std::int32_t can_rate(double rate) {
        if (gone()) return kAseNotPresent;
        return rate == static_cast<double>(jack_get_sample_rate(client_)) ? kAseOk : kAseNoClock;
    }

    std::int32_t set_rate(double rate) {
        if (gone()) return kAseNotPresent;
        return rate == static_cast<double>(jack_get_sample_rate(client_)) ? kAseOk : kAseInvalidMode;
    }

    std::int32_t channel_info(ChannelInfo* info) {
        if (gone()) return kAseNotPresent;
        if (info->is_input || info->channel < 0 || info->channel >= static_cast<std::int32_t>(ports_.size()))
            return kAseInvalidParameter;
        info->type = sample_type::Float32LSB;
        info->is_active = buffers_ != nullptr;
        copy_driver_name(jack_port_short_name(ports_[static_cast<std::size_t>(info->channel)]), info->name);
        return kAseOk;
    }

    std::int32_t create_buffers(BufferInfo* infos, std::int32_t count, std::int32_t frames, const Callbacks* callbacks) {
        if (gone()) return kAseNotPresent;
        if (buffers_) return kAseInvalidMode;
        if (frames != static_cast<std::int32_t>(jack_get_buffer_size(client_))) return kAseInvalidMode;
        auto b = std::make_unique<Buffers>();
        b->frames = frames;
        b->half[0].assign(ports_.size(), nullptr);
        b->half[1].assign(ports_.size(), nullptr);
        for (std::int32_t i = 0; i < count; ++i) {
            const std::int32_t ch = infos[i].channel_num;
            if (infos[i].is_input || ch < 0 || ch >= static_cast<std::int32_t>(ports_.size()))
                return kAseInvalidParameter;
            for (int h = 0; h < 2; ++h) {
                auto& half = b->storage.emplace_back(static_cast<std::size_t>(frames), 0.0f);
                b->half[h][static_cast<std::size_t>(ch)] = half.data();
                infos[i].buffers[h] = half.data();
            }
        }
        b->callbacks = callbacks;
        b->time_info = callbacks->message && callbacks->buffer_switch_time_info &&
                       callbacks->message(selector::SupportsTimeInfo, 0, nullptr, nullptr) == 1;
        buffers_ = std::move(b);
        return kAseOk;
    }

    std::int32_t dispose_buffers() {
        if (gone()) return kAseNotPresent;
        if (!buffers_) return kAseInvalidMode;
        release_buffers();
        return kAseOk;
    }

    std::int32_t start() {
        if (gone()) return kAseNotPresent;
        if (!buffers_) return kAseInvalidMode;
        {
            StallWatch watch(socket_dir_, server_, reply_timeout_);
            for (std::size_t i = 0; i < ports_.size() && i < playback_.size() && !watch.fired(); ++i) {
                const int r = jack_connect(client_, jack_port_name(ports_[i]), playback_[i].c_str());
                if (r != 0 && r != EEXIST)
                    qv::log::warn(kLog, "Failed to connect {} to {}", jack_port_name(ports_[i]), playback_[i]);
            }
            if (watch.fired()) return stalled();
        }
        published_.store(buffers_.get());
        running_.store(true);
        return kAseOk;
    }

    std::int32_t stop() {
        if (gone()) return kAseNotPresent;
        quiesce();
        return kAseOk;
    }

    std::int32_t sample_position(Split64* position, Split64* system_time) noexcept {
        if (dead()) return kAseNotPresent;
        *position = Split64::of(jack_last_frame_time(client_));
        *system_time = Split64::of(static_cast<std::uint64_t>(jack_get_time()) * 1000u);
        return kAseOk;
    }

private:
    // A request ran out of time: the server is taken as gone (the watch has
    // cut our sockets to it, so its client is closed at the next call).
    std::int32_t stalled() {
        qv::log::warn(kLog, "JACK server {} did not answer within {} ms; its driver is not present", server_,
                      reply_timeout_.count());
        stalled_ = true;
        running_.store(false);
        dead_.store(true);
        return kAseNotPresent;
    }

    // Registers the ports and activates the client.
    std::int32_t init_ports() {
        const char** physical = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                               JackPortIsPhysical | JackPortIsInput);
        playback_.clear();
        if (physical) {
            for (const char** p = physical; *p; ++p) playback_.emplace_back(*p);
            jack_free(physical);
        }
        const std::size_t count = playback_.empty() ? 2 : playback_.size();
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = "out_" + std::to_string(i + 1);
            jack_port_t* port = jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
            if (!port) {
                qv::log::error(kLog, "Failed to register JACK port {} on server {}", name, server_);
                return kAseHwMalfunction;
            }
            ports_.push_back(port);
        }
        jack_on_info_shutdown(client_, &Connection::on_shutdown, this);
        if (jack_set_process_callback(client_, &Connection::on_process, this) != 0) return kAseHwMalfunction;
        if (jack_activate(client_) != 0) {
            qv::log::error(kLog, "Failed to activate the JACK client on server {}", server_);
            return kAseNotPresent;
        }
        active_ = true;
        return kAseOk;
    }

    // Stops the buffer switches and waits until none runs.
    void quiesce() {
        running_.store(false);
        published_.store(nullptr);
        while (in_process_.load() != 0) std::this_thread::yield();
    }

    void release_buffers() {
        quiesce();
        buffers_.reset();
    }

    bool server_is_back() const {
        const auto servers = servers_in(socket_dir_);
        return std::find(servers.begin(), servers.end(), server_) != servers.end();
    }

    void close() {
        if (gone() || !client_) return;
        StallWatch watch(socket_dir_, server_, reply_timeout_);
        if (active_ && !dead()) jack_deactivate(client_);
        close_client_within(client_, server_, 2 * reply_timeout_);
        client_ = nullptr;
    }

    // JACK's process thread.
    static int on_process(jack_nframes_t nframes, void* arg) noexcept {
        auto* self = static_cast<Connection*>(arg);
        self->in_process_.fetch_add(1);
        if (self->closed_.load()) {
            self->in_process_.fetch_sub(1);
            return 0;
        }
        const std::uint64_t started = self->times_ ? now_ns() : 0;
        Buffers* b = self->running_.load() ? self->published_.load() : nullptr;
        if (b && static_cast<std::int32_t>(nframes) == b->frames) {
            const int index = b->next;
            b->next ^= 1;
            if (b->time_info) {
                DriverTime time{};
                jack_nframes_t frames = 0;
                jack_time_t usecs = 0;
                jack_time_t next_usecs = 0;
                float period = 0;
                if (jack_get_cycle_times(self->client_, &frames, &usecs, &next_usecs, &period) == 0) {
                    time.time_info.system_time = Split64::of(static_cast<std::uint64_t>(usecs) * 1000u);
                    time.time_info.sample_position = Split64::of(frames);
                    time.time_info.flags = kSystemTimeValid | kSamplePositionValid;
                }
                time.time_info.sample_rate = static_cast<double>(jack_get_sample_rate(self->client_));
                time.time_info.speed = 1.0;
                b->callbacks->buffer_switch_time_info(&time, index, 1);
            } else {
                b->callbacks->buffer_switch(index, 1);
            }
            for (std::size_t i = 0; i < self->ports_.size(); ++i) {
                auto* out = static_cast<float*>(jack_port_get_buffer(self->ports_[i], nframes));
                const float* src = b->half[index][i];
                if (src) {
                    std::memcpy(out, src, sizeof(float) * nframes);
                    // A half nobody fills again plays as silence, not as
                    // the last samples on repeat.
                    std::memset(const_cast<float*>(src), 0, sizeof(float) * nframes);
                } else
                    std::memset(out, 0, sizeof(float) * nframes);
            }
        } else {
            for (jack_port_t* port : self->ports_)
                std::memset(jack_port_get_buffer(port, nframes), 0, sizeof(float) * nframes);
        }
        if (ProcessTimes* t = self->times_) {
            const std::uint64_t took = now_ns() - started;
            t->periods.fetch_add(1);
            t->total_ns.fetch_add(took);
            if (took > t->max_ns.load()) t->max_ns.store(took);
        }
        self->in_process_.fetch_sub(1);
        return 0;
    }

    static std::uint64_t now_ns() noexcept {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
    }

    // A JACK thread, once, when the server has gone away.
    static void on_shutdown(jack_status_t, const char* reason, void* arg) noexcept {
        auto* self = static_cast<Connection*>(arg);
        self->running_.store(false);
        try {
            qv::log::error(kLog, "JACK server {} went away: {}", self->server_, reason ? reason : "");
        } catch (...) {
        }
        // Last: once the control side sees it, it may close and free us.
        self->dead_.store(true);
    }

    std::string server_;
    std::string socket_dir_;
    jack_client_t* client_ = nullptr;
    ProcessTimes* times_ = nullptr;  // kept alive by the options
    std::chrono::milliseconds reply_timeout_;
    std::vector<jack_port_t*> ports_;
    std::vector<std::string> playback_;
    bool active_ = false;
    bool stalled_ = false;  // a request ran out of time; control thread
    std::unique_ptr<Buffers> buffers_;
    std::atomic<Buffers*> published_{nullptr};
    std::atomic<bool> running_{false};
    std::atomic<int> in_process_{0};
    std::atomic<bool> dead_{false};
    std::atomic<bool> closed_{false};  // no process cycle may touch the ports
};

class JackDrivers final : public DriverSystem {
public:
    explicit JackDrivers(JackOptions options) : options_(std::move(options)) {
        // libjack writes to its sockets with plain write(): once a stall
        // watch has cut them, the next write would end the process through
        // SIGPIPE's default action instead of failing with EPIPE.
        struct sigaction pipe {};
        if (::sigaction(SIGPIPE, nullptr, &pipe) == 0 && pipe.sa_handler == SIG_DFL) {
            pipe.sa_handler = SIG_IGN;
            ::sigaction(SIGPIPE, &pipe, nullptr);
        }
        jack_set_error_function(&quiet_jack_error);
        jack_set_info_function(&quiet_jack_info);
    }

    std::int32_t driver_names(char* const* slots, std::int32_t n) override {
        const auto servers = options_.servers.empty() ? servers_in(options_.socket_dir, true) : options_.servers;
        std::int32_t count = 0;
        for (const auto& s : servers) {
            if (count >= n) break;
            copy_driver_name(jack_driver_name(s), slots[count++]);
        }
        return count;
    }

    bool load_driver(const char* name) override {
        const auto servers = options_.servers.empty() ? servers_in(options_.socket_dir) : options_.servers;
        for (const auto& s : servers) {
            char slot[kDriverNameSlot];
            copy_driver_name(jack_driver_name(s), slot);
            if (std::strcmp(slot, name) != 0) continue;
            if (refuses_connections(request_socket(options_.socket_dir, s))) {
                qv::log::debug(kLog, "JACK server {} is gone (its socket refuses connections)", s);
                unanswered_.erase(s);
                return false;
            }
            if (g_jack_blocked.load()) {
                qv::log::debug(kLog, "JACK is blocked in this process; server {} skipped", s);
                return false;
            }
            std::optional<Opened> opened;
            bool timed_out = false;
            {
                StallWatch watch(options_.socket_dir, s, options_.reply_timeout);
                opened = open_client(s);
                timed_out = watch.fired();
            }
            if (!opened) {
                qv::log::error(kLog,
                               "Opening a JACK client on server {} did not return within {} ms: JACK's shared registry "
                               "or metadata database is held by a JACK program that stopped or died. JACK servers are "
                               "left out until it is free",
                               s, 2 * options_.reply_timeout.count());
                return false;
            }
            jack_client_t* client = opened->client;
            const jack_status_t status = opened->status;
            if (timed_out) {
                if (client) {
                    StallWatch watch(options_.socket_dir, s, options_.reply_timeout);
                    close_client_within(client, s, 2 * options_.reply_timeout);
                }
                // Once per stall: the next listings skip it quietly until
                // it answers again.
                if (unanswered_.insert(s).second)
                    qv::log::warn(kLog, "JACK server {} did not answer within {} ms; skipped", s,
                                  options_.reply_timeout.count());
                return false;
            }
            if (!client) {
                qv::log::error(kLog, "Failed to open a JACK client on server {}: status 0x{:x}", s,
                               static_cast<unsigned>(status));
                return false;
            }
            if (unanswered_.erase(s) != 0) qv::log::info(kLog, "JACK server {} answers again", s);
            current_.reset();
            current_ = std::make_unique<Connection>(s, options_.socket_dir, client, options_.times.get(),
                                                    options_.reply_timeout);
            return true;
        }
        return false;
    }

    void remove_current_driver() override { current_.reset(); }

    std::int32_t init(DriverInfo* info) override {
        if (!current_) return kAseNotPresent;
        (void)info;
        return current_->init(options_.client_name);
    }
    std::int32_t exit() override { return current_ ? current_->exit() : kAseNotPresent; }
    std::int32_t get_channels(std::int32_t* inputs, std::int32_t* outputs) override {
        return current_ ? current_->channels(inputs, outputs) : kAseNotPresent;
    }
    std::int32_t get_buffer_size(std::int32_t* min, std::int32_t* max, std::int32_t* preferred,
                                 std::int32_t* granularity) override {
        return current_ ? current_->buffer_size(min, max, preferred, granularity) : kAseNotPresent;
    }
    std::int32_t can_sample_rate(double rate) override { return current_ ? current_->can_rate(rate) : kAseNotPresent; }
    std::int32_t get_sample_rate(double* rate) override { return current_ ? current_->rate(rate) : kAseNotPresent; }
    std::int32_t set_sample_rate(double rate) override { return current_ ? current_->set_rate(rate) : kAseNotPresent; }
    std::int32_t get_channel_info(ChannelInfo* info) override {
        return current_ ? current_->channel_info(info) : kAseNotPresent;
    }
    std::int32_t create_buffers(BufferInfo* infos, std::int32_t count, std::int32_t buffer_size,
                                const Callbacks* callbacks) override {
        return current_ ? current_->create_buffers(infos, count, buffer_size, callbacks) : kAseNotPresent;
    }
    std::int32_t dispose_buffers() override { return current_ ? current_->dispose_buffers() : kAseNotPresent; }
    std::int32_t start() override { return current_ ? current_->start() : kAseNotPresent; }
    std::int32_t stop() override { return current_ ? current_->stop() : kAseNotPresent; }
    // The ports are read in the cycle the host filled them: nothing to tell.
    std::int32_t output_ready() override { return kAseNotPresent; }
    std::int32_t get_sample_position(Split64* position, Split64* system_time) noexcept override {
        return current_ ? current_->sample_position(position, system_time) : kAseNotPresent;
    }

private:
    struct Opened {
        jack_client_t* client = nullptr;
        jack_status_t status{};
    };

    // Opens our client on `server`; nullopt when the open did not return in
    // time, JACK being blocked from then until it does.
    std::optional<Opened> open_client(const std::string& server) const {
        return call_within<Opened>(
            2 * options_.reply_timeout, {"jack-open", std::string(kLog), "open a JACK client"},
            [name = options_.client_name, server] {
                Opened opened;
                opened.client = jack_client_open(name.c_str(),
                                                 static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                                 &opened.status, server.c_str());
                return opened;
            },
            [] { g_jack_blocked.store(true); },
            [server](Opened late) {
                if (late.client) jack_client_close(late.client);
                g_jack_blocked.store(false);
                qv::log::info(kLog, "A blocked JACK client open on server {} returned; JACK servers are tried again",
                              server);
            });
    }

    JackOptions options_;
    std::unique_ptr<Connection> current_;
    std::set<std::string> unanswered_;  // servers that stalled, warned about once
};

}  // namespace

std::shared_ptr<DriverSystem> make_jack_drivers(JackOptions options) {
    return std::make_shared<JackDrivers>(std::move(options));
}

}  // namespace qv::audio_driver
