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
// JACK is used through its public API only. The socket folder is only read
// (the names of its sockets; the kernel's list of bound sockets tells a live
// server from what a killed one left behind); nothing of libjack's, its
// sockets or JACK's shared memory, is cut, cleared or written by us.
//
// The JACK worker. libjack waits for a server's reply without a time limit,
// serialises every client open and close of the process behind one lock,
// and its opens also wait on what every JACK program of this user shares
// (the server registry's semaphore, the metadata database). A stopped or
// wedged server, or a JACK program stopped or killed inside that shared
// state, would hold up the driver list, every other server and the
// program's exit. Every libjack call that may wait therefore runs on one
// thread of its own, in order, and its caller waits at most its time limit.
// A call that does not return in time is abandoned on that thread: it ends
// whenever it can (a client it opened late is closed there), and until then
// JACK is taken as blocked for the whole process: no server is tried, and
// the calls that must still happen (closing our clients) queue behind it.
// SIGPIPE is blocked on that thread, and so on the threads libjack starts
// from it: a write to a server that died fails there with EPIPE, while the
// rest of the process keeps the signal's own disposition.
#include <jack/jack.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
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

// True when a socket of this network namespace is bound to `path`: a live
// server's, even a stopped one's. The socket file of a killed server stays
// behind, bound to nothing. Reads the kernel's list; touches no socket.
bool bound(const std::set<std::string>& paths_bound, const std::string& path) {
    return paths_bound.count(path) != 0;
}

// The paths of the Unix sockets bound in this network namespace; nullopt
// when the kernel's list cannot be read.
std::optional<std::set<std::string>> bound_socket_paths() {
    std::ifstream in("/proc/net/unix");
    if (!in) return std::nullopt;
    std::set<std::string> paths;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        // Num RefCount Protocol Flags Type St Inode Path
        std::istringstream fields(line);
        std::string field, path;
        int n = 0;
        while (fields >> field) {
            if (++n == 8) path = field;
        }
        if (n >= 8 && !path.empty() && path[0] == '/') paths.insert(path);
    }
    return paths;
}

// Servers whose socket "jack_<server>_<uid>_0" is in `dir`; with `live`,
// only those whose socket is still bound.
std::vector<std::string> servers_in(const std::string& dir, bool live = false) {
    std::vector<std::string> servers;
    const std::string suffix = uid_suffix() + "0";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return servers;
    const auto paths = live ? bound_socket_paths() : std::nullopt;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() <= 5 + suffix.size() || name.rfind("jack_", 0) != 0) continue;
        if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        struct stat st {};
        if (::stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        if (paths && !bound(*paths, dir + "/" + name)) continue;
        servers.push_back(name.substr(5, name.size() - 5 - suffix.size()));
    }
    ::closedir(d);
    std::sort(servers.begin(), servers.end());
    return servers;
}

// The one thread every libjack call that may wait runs on, in order (see
// the top of the file). Lives as long as the process.
class JackWorker {
public:
    static JackWorker& instance() {
        static JackWorker* worker = new JackWorker();
        return *worker;
    }

    // True while a call that was given up on has not returned.
    bool blocked() const {
        std::lock_guard lock(mutex_);
        return abandoned_ != 0;
    }

    // Runs `call` on the worker and waits up to `limit` for its result.
    // nullopt at once while the worker is blocked (`call` never runs), or
    // when the limit passes first: the call is abandoned, the worker is
    // blocked until it returns, and `late` then gets its result there.
    template <class R>
    std::optional<R> run(std::chrono::milliseconds limit, std::move_only_function<R()> call,
                         std::move_only_function<void(R)> late = {}) {
        struct Waiting {
            std::optional<R> result;
            bool abandoned = false;
        };
        auto waiting = std::make_shared<Waiting>();
        std::unique_lock lock(mutex_);
        if (abandoned_ != 0) return std::nullopt;
        if (!start_locked()) {
            lock.unlock();
            return call();
        }
        jobs_.push_back([this, waiting, call = std::move(call), late = std::move(late)]() mutable {
            R result = call();
            std::unique_lock job_lock(mutex_);
            if (!waiting->abandoned) {
                waiting->result = std::move(result);
                done_.notify_all();
                return;
            }
            job_lock.unlock();
            if (late) late(std::move(result));
            job_lock.lock();
            --abandoned_;
        });
        wake_.notify_one();
        if (done_.wait_for(lock, limit, [&] { return waiting->result.has_value(); })) return std::move(waiting->result);
        waiting->abandoned = true;
        ++abandoned_;
        return std::nullopt;
    }

    // Queues `call` behind every earlier one and returns at once.
    void post(std::move_only_function<void()> call) {
        std::unique_lock lock(mutex_);
        if (!start_locked()) {
            lock.unlock();
            call();
            return;
        }
        jobs_.push_back(std::move(call));
        wake_.notify_one();
    }

private:
    JackWorker() = default;

    // Under mutex_: starts the thread the first time; false when there is
    // none (the calls then run on their caller's thread).
    bool start_locked() {
        if (started_) return true;
        try {
            runtime::spawn_thread({"jack-worker", std::string(kLog), "run JACK calls"}, [this] { loop(); }).detach();
            started_ = true;
        } catch (const std::system_error& e) {
            qv::log::warn(kLog, "No thread for JACK calls ({}); they run without a time limit", e.what());
        }
        return started_;
    }

    void loop() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !jobs_.empty(); });
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = {};  // what the job holds goes here, on this thread
            lock.lock();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::move_only_function<void()>> jobs_;
    bool started_ = false;
    int abandoned_ = 0;  // calls given up on that have not returned
};

// libjack ends its client threads with pthread_cancel when a client closes,
// and it makes them cancellable at any instruction (asynchronous
// cancellation). The unwinding of a cancellation that lands in one of our
// callbacks must meet no catch-all (the log's own, or ours: "exception not
// rethrown") and no noexcept frame (std::terminate). So each callback holds
// cancellation off while it works and lets it in again as its last step,
// from a frame that may unwind, straight back into libjack.
int hold_off_cancellation() noexcept {
    int old = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    return old;
}

// Not noexcept: a cancellation that came meanwhile acts here.
void let_cancellation_in(int state) { pthread_setcancelstate(state, nullptr); }

void quiet_jack_error(const char* message) {
    const int cancel_state = hold_off_cancellation();
    try {
        qv::log::trace(kLog, "{}", message);
    } catch (...) {
    }
    let_cancellation_in(cancel_state);
}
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

// One client on one server: the current driver. Shared with the worker's
// jobs on it, so that a call abandoned on the worker never outlives it.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::string server, std::string socket_dir, jack_client_t* client, ProcessTimes* times,
               std::chrono::milliseconds reply_timeout)
        : server_(std::move(server)),
          socket_dir_(std::move(socket_dir)),
          client_(client),
          times_(times),
          reply_timeout_(reply_timeout) {}

    bool dead() const noexcept { return dead_.load(); }

    // Control thread: true once the server has gone away (or stopped
    // answering); the client is then retired at the first call that
    // notices it, so that no later server of the same name meets it.
    bool gone() {
        if (!dead()) return false;
        retire();
        return true;
    }

    // Control thread, once: no buffer switch runs from here on, and the
    // client is deactivated and closed on the worker, behind whatever call
    // on it is still running there. Never waits for the server.
    void retire() {
        if (retired_) return;
        retired_ = true;
        running_.store(false);
        published_.store(nullptr);
        // A last cycle may still be on its way out of on_process.
        closed_.store(true);
        while (in_process_.load() != 0) std::this_thread::yield();
        JackWorker::instance().post([self = shared_from_this()] { self->close_on_worker(); });
    }

    std::int32_t init(const std::string& client_name) {
        (void)client_name;
        if (gone()) return kAseNotPresent;
        if (active_) return kAseOk;
        auto result = on_worker<std::int32_t>([self = shared_from_this()] { return self->init_ports(); });
        if (!result) return stalled();
        if (*result == kAseOk) active_ = true;
        return *result;
    }

    std::int32_t exit() {
        if (gone()) return kAseNotPresent;
        release_buffers();
        if (active_) {
            if (!on_worker<bool>([self = shared_from_this()] { return jack_deactivate(self->client_) == 0; }))
                return stalled();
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
        const auto connected = on_worker<bool>([self = shared_from_this()] {
            for (std::size_t i = 0; i < self->ports_.size() && i < self->playback_.size(); ++i) {
                const int r = jack_connect(self->client_, jack_port_name(self->ports_[i]), self->playback_[i].c_str());
                if (r != 0 && r != EEXIST)
                    qv::log::warn(kLog, "Failed to connect {} to {}", jack_port_name(self->ports_[i]),
                                  self->playback_[i]);
            }
            return true;
        });
        if (!connected) return stalled();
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
    // Runs a request to the server on the worker within the reply timeout;
    // nullopt when it did not return (or JACK is blocked).
    template <class R>
    std::optional<R> on_worker(std::move_only_function<R()> call) {
        return JackWorker::instance().run<R>(reply_timeout_, std::move(call));
    }

    // A request ran out of time (or JACK is blocked): the server is taken
    // as gone, and the client retired.
    std::int32_t stalled() {
        qv::log::warn(kLog, "JACK server {} did not answer within {} ms; its driver is not present", server_,
                      reply_timeout_.count());
        stalled_ = true;
        dead_.store(true);
        retire();
        return kAseNotPresent;
    }

    // Worker: registers the ports and activates the client.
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
        activated_ = true;
        return kAseOk;
    }

    // Worker, last: the client goes. A dead server's client is left alone
    // when a server of that name is already back (it shares the dead
    // client's registry entries); a client given up on for stalling is
    // always closed: its server is still there.
    void close_on_worker() {
        if (!client_) return;
        if (!dead() || stalled_ || !server_is_back()) {
            if (activated_ && !dead()) jack_deactivate(client_);
            jack_client_close(client_);
        }
        client_ = nullptr;
        ports_.clear();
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
        const auto servers = servers_in(socket_dir_, true);
        return std::find(servers.begin(), servers.end(), server_) != servers.end();
    }

    // JACK's process thread.
    static int on_process(jack_nframes_t nframes, void* arg) {
        const int cancel_state = hold_off_cancellation();
        const int result = process_cycle(nframes, arg);
        let_cancellation_in(cancel_state);
        return result;
    }

    static int process_cycle(jack_nframes_t nframes, void* arg) noexcept {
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
    static void on_shutdown(jack_status_t, const char* reason, void* arg) {
        const int cancel_state = hold_off_cancellation();
        auto* self = static_cast<Connection*>(arg);
        self->running_.store(false);
        try {
            qv::log::error(kLog, "JACK server {} went away: {}", self->server_, reason ? reason : "");
        } catch (...) {
        }
        // Last: once the control side sees it, it may close and free us.
        self->dead_.store(true);
        let_cancellation_in(cancel_state);
    }

    std::string server_;
    std::string socket_dir_;
    jack_client_t* client_ = nullptr;
    ProcessTimes* times_ = nullptr;  // kept alive by the options
    std::chrono::milliseconds reply_timeout_;
    std::vector<jack_port_t*> ports_;
    std::vector<std::string> playback_;
    bool active_ = false;     // control thread: init() succeeded
    bool activated_ = false;  // worker: the client was activated
    bool retired_ = false;    // control thread
    bool stalled_ = false;    // a request ran out of time; control thread, then the worker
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
        jack_set_error_function(&quiet_jack_error);
        jack_set_info_function(&quiet_jack_info);
    }

    ~JackDrivers() override { retire_current(); }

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
            if (JackWorker::instance().blocked()) {
                qv::log::debug(kLog, "JACK is blocked in this process; server {} skipped", s);
                return false;
            }
            const std::optional<Opened> opened = open_client(s);
            if (!opened) {
                // Once per block: the next listings skip JACK quietly until
                // the open returns.
                if (unanswered_.insert(s).second)
                    qv::log::error(kLog,
                                   "Opening a JACK client on server {} did not return within {} ms: the server stopped "
                                   "answering, or JACK's shared registry or metadata database is held by a JACK program "
                                   "that stopped or died. JACK servers are left out until the open returns",
                                   s, 2 * options_.reply_timeout.count());
                return false;
            }
            if (!opened->client) {
                // A socket whose server is gone refuses the connection: the
                // server is simply not there.
                if (opened->status & JackServerFailed)
                    qv::log::debug(kLog, "JACK server {} is gone: status 0x{:x}", s, static_cast<unsigned>(opened->status));
                else
                    qv::log::error(kLog, "Failed to open a JACK client on server {}: status 0x{:x}", s,
                                   static_cast<unsigned>(opened->status));
                return false;
            }
            if (unanswered_.erase(s) != 0) qv::log::info(kLog, "JACK server {} answers again", s);
            retire_current();
            current_ = std::make_shared<Connection>(s, options_.socket_dir, opened->client, options_.times.get(),
                                                    options_.reply_timeout);
            return true;
        }
        return false;
    }

    void remove_current_driver() override { retire_current(); }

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

    // Opens our client on `server` on the worker; nullopt when the open
    // did not return in time (or JACK is blocked). An open that returns
    // late closes its client there.
    std::optional<Opened> open_client(const std::string& server) const {
        return JackWorker::instance().run<Opened>(
            2 * options_.reply_timeout,
            [name = options_.client_name, server] {
                Opened opened;
                opened.client = jack_client_open(name.c_str(),
                                                 static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                                 &opened.status, server.c_str());
                return opened;
            },
            [server](Opened late) {
                if (late.client) jack_client_close(late.client);
                qv::log::info(kLog, "A blocked JACK client open on server {} returned; JACK servers are tried again",
                              server);
            });
    }

    void retire_current() {
        if (current_) current_->retire();
        current_.reset();
    }

    JackOptions options_;
    std::shared_ptr<Connection> current_;
    std::set<std::string> unanswered_;  // servers whose open did not return, told about once
};

}  // namespace

std::shared_ptr<DriverSystem> make_jack_drivers(JackOptions options) {
    return std::make_shared<JackDrivers>(std::move(options));
}

}  // namespace qv::audio_driver
