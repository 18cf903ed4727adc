/*
 * Starts throwaway jackd processes, stalls or kills them on demand, and records what a JACK client
 * receives from them. A server counts as ready once a separate jack_lsp process gets an answer
 * from it, and the polling here goes through one deadline loop. Signals to a server are followed
 * by a wait on its /proc state or on its exit, so a caller continues with the change normally
 * visible. The recording client shares its buffers with JACK's process thread through two atomics:
 * a start flag and a count of finished frames.
 */
#include "platform/audio_driver/testing/jack_kit.hpp"
#include "platform/runtime/testing/time_scale.hpp"

#include <signal.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace qv::audio_driver::testing {

// The condition is tested before the clock, so it runs at least once, and success during the last
// sleep still counts. A slow `done` is not interrupted and can carry the wait past the limit.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + qv::test_time::scaled(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

namespace {

// True when jack_lsp reaches the server `name` within a few seconds. Asked
// from another process, so that the test's own process opens no JACK client
// before the code under test does.
bool server_answers(const std::string& name) {
    const char* argv[] = {"jack_lsp", "-s", name.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "jack_lsp", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, so
    // success here also means the child is reaped and `status` is filled.
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(5));
    if (!ended) {
        std::fprintf(stderr, "jack_lsp -s %s did not end within 5 s: JACK's registry lock or metadata database is "
                             "held by a process that stopped or died\n", name.c_str());
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a server still starting
    return false;
}

// Returns the child's pid, or -1 when it could not be spawned. A pid says only that a process was
// made; whether the server answers is for server_answers to find out.
pid_t spawn_jackd(const std::string& name, std::uint32_t rate, std::uint32_t period) {
    const std::string r = std::to_string(rate), p = std::to_string(period);
    std::vector<std::string> args = {"jackd", "-n", name, "--no-realtime", "-d", "dummy", "-r", r, "-p", p};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, so they are taken once that vector is
    // complete, and it must outlive the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "jackd", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The state letter of /proc/<pid>/stat ('T' when stopped), or 0.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself hold spaces or a ')', hence the search
    // from the end. In "123 (jackd) S 1" the last ')' is at index 10 and the state at 12.
    const auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : 0;
}

// Waits for the exit without a limit. A stopped process does not act on SIGTERM until it is
// continued, so the destructor calls resume() first.
void terminate(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

PrivateJackServer::PrivateJackServer(std::uint32_t rate, std::uint32_t period) {
    static std::atomic<int> counter{0};
    // The pid keeps test processes apart and the counter the servers within one: the second server
    // of process 4321 is "qvt4321_1".
    name_ = "qvt" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    pid_ = spawn_jackd(name_, rate, period);
    if (pid_ > 0) ready_ = wait_until([&] { return server_answers(name_); }, std::chrono::seconds(10));
}

PrivateJackServer::~PrivateJackServer() {
    if (pid_ > 0) {
        resume();
        terminate(pid_);
        return;
    }
    if (!killed_) return;
    // A killed server leaves its entry in JACK's server registry, which
    // holds only a few: a server of the same name reclaims it, and leaving
    // in order frees it. Done last, once the test's clients are closed.
    const pid_t again = spawn_jackd(name_, 48000, 256);
    if (again <= 0) return;
    wait_until([&] { return server_answers(name_); }, std::chrono::seconds(10));
    terminate(again);
    // The semaphores of the clients the killed server had stay behind too.
    const std::string marker = "_" + name_ + "_";
    if (DIR* d = ::opendir("/dev/shm")) {
        while (dirent* e = ::readdir(d)) {
            const std::string file = e->d_name;
            // The underscores around the name keep "qvt4321_1" from also matching the files of
            // "qvt4321_10".
            if (file.rfind("jack_sem.", 0) == 0 && file.find(marker) != std::string::npos)
                ::unlink(("/dev/shm/" + file).c_str());
        }
        ::closedir(d);
    }
}

void PrivateJackServer::stop() {
    if (pid_ <= 0 || stopped_) return;
    ::kill(pid_, SIGSTOP);
    // Stopped once the kernel says so: no request is answered from then on.
    wait_until([&] { return process_state(pid_) == 'T'; });
    stopped_ = true;
}

void PrivateJackServer::resume() {
    if (pid_ <= 0 || !stopped_) return;
    ::kill(pid_, SIGCONT);
    // A process that has vanished reads as state 0, which ends this wait too.
    wait_until([&] { return process_state(pid_) != 'T'; });
    stopped_ = false;
}

void PrivateJackServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the pid may be given to another process. Clearing it turns later stop(),
    // resume() and kill() calls into no-ops and sends the destructor down its clean-up path.
    pid_ = -1;
    killed_ = true;
}

Witness::Witness(const std::string& server, int channels, std::size_t capacity) {
    jack_status_t status{};
    client_ = jack_client_open("qv_witness", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                               server.c_str());
    if (!client_) return;
    for (int c = 0; c < channels; ++c) {
        const std::string name = "in_" + std::to_string(c + 1);
        ports_.push_back(jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        // Allocated in full before activation, so the process callback never has to allocate.
        data_.emplace_back(capacity, 0.0f);
    }
    jack_set_process_callback(client_, &Witness::on_process, this);
    if (jack_activate(client_) != 0) {
        jack_client_close(client_);
        client_ = nullptr;
    }
}

Witness::~Witness() {
    if (client_) {
        // Ends the process callbacks before the ports and buffers they use go away.
        jack_deactivate(client_);
        jack_client_close(client_);
    }
}

bool Witness::connect(int channel, const std::string& source_port) {
    // `channel` counts from 0, although the port names start at "in_1". A connection that already
    // exists also gives false, as jack_connect reports it as an error.
    return jack_connect(client_, source_port.c_str(), jack_port_name(ports_[static_cast<std::size_t>(channel)])) == 0;
}

void Witness::record() { recording_ = true; }

std::vector<float> Witness::samples(int channel) const {
    const auto& d = data_[static_cast<std::size_t>(channel)];
    // Frames below the count are complete, because on_process raises it only after copying;
    // reading while recording goes on is therefore fine.
    return {d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min(written_.load(), d.size()))};
}

std::uint32_t Witness::sample_rate() const { return jack_get_sample_rate(client_); }
std::uint32_t Witness::buffer_size() const { return jack_get_buffer_size(client_); }

int Witness::on_process(jack_nframes_t n, void* arg) noexcept {
    auto* self = static_cast<Witness*>(arg);
    if (!self->recording_.load()) return 0;
    const std::size_t at = self->written_.load();
    const std::size_t capacity = self->data_.empty() ? 0 : self->data_[0].size();
    // The last block is cut to the space left: with capacity 1000, 896 frames recorded and n =
    // 256, 104 are taken and later cycles take 0. `at` never passes the capacity, so the
    // subtraction cannot wrap.
    const std::size_t take = std::min<std::size_t>(n, capacity - at);
    for (std::size_t c = 0; c < self->ports_.size(); ++c) {
        const auto* in = static_cast<const float*>(jack_port_get_buffer(self->ports_[c], n));
        std::copy(in, in + take, self->data_[c].begin() + static_cast<std::ptrdiff_t>(at));
    }
    self->written_.store(at + take);
    return 0;
}

ResumeLater::ResumeLater(const PrivateJackServer& server, std::chrono::milliseconds limit)
    : pid_(server.pid()), thread_([this, limit] {
          std::unique_lock lock(mutex_);
          // True means cancelled. The predicate is checked before sleeping, so a cancel() that
          // comes before the wait is not missed.
          if (wake_.wait_for(lock, limit, [&] { return cancelled_; })) return;
          // Set before the signal, so code that gets going again because of it already finds
          // fired() true.
          fired_.store(true);
          ::kill(pid_, SIGCONT);
      }) {}

ResumeLater::~ResumeLater() { cancel(); }

void ResumeLater::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    wake_.notify_one();
    // After the join fired() can no longer change. The joinable() check lets the destructor call
    // this again after an explicit cancel().
    if (thread_.joinable()) thread_.join();
}

MetadataHold::MetadataHold() : path_("/dev/shm/jack_db-" + std::to_string(::getuid()) + "/DB_CONFIG") {
    held_ = ::mkfifo(path_.c_str(), 0600) == 0;
}

MetadataHold::~MetadataHold() { release(); }

void MetadataHold::release() {
    if (!held_) return;
    held_ = false;
    // Out of the way first, so that no new open meets the FIFO; then a
    // writer for a moment lets every open already waiting on it through (it
    // reads an empty file).
    const std::string away = path_ + ".released";
    if (::rename(path_.c_str(), away.c_str()) != 0) return;
    // Opening a FIFO for writing without blocking fails when nobody has it open for reading; then
    // there is no waiting open to let through.
    const int fd = ::open(away.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(fd);
    }
    ::unlink(away.c_str());
}

}  // namespace qv::audio_driver::testing
