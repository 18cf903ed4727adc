/*
 * Runs a private PulseAudio daemon for tests and records from it with parec. PulseServer::start
 * builds a temporary directory, launches the daemon in it, waits for an answer over its socket and
 * then loads the null sinks; later control goes through pactl or through signals to the daemon's
 * pid. A Recorder runs parec as a child process writing raw floats to a file, which stop() reads
 * back once the child has ended. Destructors end the processes and delete the files, so a
 * Recorder's samples must be fetched before it is destroyed.
 */
#include "platform/audio_endpoints/testing/pulse_server.hpp"
#include "platform/runtime/testing/time_scale.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qv::audio_endpoints::testing {

namespace {

// Makes one single-quoted shell word. A quote inside closes the word, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Returns what the command printed, or nullopt if it could not be run or exited non-zero. Success
// with no output is an empty string, which still has a value; installed() depends on that.
std::optional<std::string> run(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    std::array<char, 512> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    const int rc = pclose(p);
    if (rc != 0) return std::nullopt;
    return out;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Returns the child's pid without waiting for it, or -1 on failure, a value stop_process ignores.
// The caller has to reap the child.
pid_t spawn_shell(const std::string& command) {
    pid_t pid = -1;
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    return pid;
}

// True while `pid` runs: not gone and not a zombie waiting to be reaped
// (the daemon's parent, init, may reap late).
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The process name stands in parentheses and may itself hold spaces or parentheses, so the
    // search runs from the end. In "12 (a) b) S 1" the last ')' is followed by a space and then
    // the state S, hence the offset of 2.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    const char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

// For direct children only, since waitpid cannot reap others. The child gets about 2 seconds (100
// polls of 20 ms) to end on sig; after that SIGKILL ends it and the blocking wait collects it.
void stop_process(pid_t pid, int sig) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

bool PulseServer::installed() {
    return run("command -v pulseaudio >/dev/null && command -v pactl >/dev/null && command -v parec >/dev/null")
        .has_value();
}

std::unique_ptr<PulseServer> PulseServer::start(const std::vector<NullSink>& sinks, const std::string& source,
                                                std::string& why) {
    if (!installed()) {
        why = "pulseaudio or pactl is not installed";
        return nullptr;
    }
    // mkdtemp writes the final name into this array, so it must be a writable copy.
    char tmpl[] = "/tmp/qv-pulse.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        why = "mkdtemp failed";
        return nullptr;
    }
    // From here on the object owns the directory, so each early return below runs the destructor,
    // which kills a daemon whose pid is known and removes the files.
    std::unique_ptr<PulseServer> s(new PulseServer());
    s->dir_ = tmpl;
    s->address_ = "unix:" + s->dir_ + "/native";
    std::filesystem::create_directories(s->dir_ + "/run");
    std::filesystem::create_directories(s->dir_ + "/home");
    chmod((s->dir_ + "/run").c_str(), 0700);
    // Every per-user folder is private, and no session bus is reached, so
    // that servers started side by side (parallel tests, beside the test
    // services' own server) share no cookie, lock, runtime file or bus name.
    const std::string home = quote(s->dir_ + "/home");
    const std::string env = "env -u PULSE_SERVER -u PULSE_RUNTIME_PATH -u PULSE_STATE_PATH -u DISPLAY"
                            " DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent XDG_RUNTIME_DIR=" +
                            quote(s->dir_ + "/run") + " HOME=" + home + " XDG_CONFIG_HOME=" + home +
                            " XDG_CACHE_HOME=" + home + " XDG_DATA_HOME=" + home + " XDG_STATE_HOME=" + home + " ";
    // -n skips the default startup script, so only the modules named here and below are loaded.
    // The negative idle time keeps the daemon alive with no clients connected.
    const std::string cmd = env + "pulseaudio -n --daemonize=yes --exit-idle-time=-1 --use-pid-file=yes" +
                            " --log-target=file:" + quote(s->dir_ + "/pulse.log") + " -L " +
                            quote("module-native-protocol-unix auth-anonymous=1 socket=" + s->dir_ + "/native") +
                            " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        std::ifstream log(s->dir_ + "/pulse.log");
        std::stringstream text;
        text << log.rdbuf();
        why = "pulseaudio did not start: " + text.str();
        return nullptr;
    }
    {
        // The daemon detaches itself, so its pid is read from the file it writes under
        // XDG_RUNTIME_DIR.
        std::ifstream pid_file(s->dir_ + "/run/pulse/pid");
        pid_file >> s->pid_;
    }
    bool ready = false;
    // The limit is scaled by the test time factor, to allow for slow runs.
    const auto answer_by = std::chrono::steady_clock::now() + qv::test_time::scaled(std::chrono::seconds(5));
    while (!ready && std::chrono::steady_clock::now() < answer_by) {
        ready = s->pactl("info").has_value();
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!ready) {
        why = "pulseaudio does not answer";
        return nullptr;
    }
    for (const NullSink& sink : sinks) {
        if (!s->load_sink(sink)) {
            why = "could not load sink " + sink.name;
            return nullptr;
        }
    }
    // The first sink in the list becomes the default, so the caller's order matters.
    if (!sinks.empty()) s->pactl("set-default-sink " + sinks.front().name);
    if (!source.empty()) {
        s->pactl("load-module module-null-source source_name=qv_null_source " +
                 quote("description='" + source + "'"));
    }
    return s;
}

PulseServer::~PulseServer() {
    kill();  // a private server needs no orderly shutdown
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// The explicit server address keeps the command off the user's own daemon. args goes to the shell
// unquoted so that it can hold several words; callers quote the parts that need it.
std::optional<std::string> PulseServer::pactl(const std::string& args) const {
    return run("pactl -s " + quote(address_) + " " + args + " 2>/dev/null");
}

bool PulseServer::load_sink(const NullSink& sink) {
    std::string args = "load-module module-null-sink sink_name=" + sink.name +
                       " channels=" + std::to_string(sink.channels) + " rate=" + std::to_string(sink.rate);
    if (!sink.channel_map.empty()) args += " channel_map=" + sink.channel_map;
    // The outer quotes are for the shell, the inner ones for the module's argument parser, so a
    // description with spaces stays one value.
    args += " " + quote("sink_properties='device.description=\"" + sink.description + "\"'");
    auto index = pactl(args);
    if (!index) return false;
    // pactl prints the new module's index and a newline; "7\n" is stored as "7" for unload_sink,
    // which unloads by index rather than by sink name.
    modules_[sink.name] = trim(*index);
    return true;
}

bool PulseServer::unload_sink(const std::string& name) {
    auto it = modules_.find(name);
    if (it == modules_.end()) return false;
    return pactl("unload-module " + it->second).has_value();
}

namespace {
// The state letter of /proc/<pid>/stat ('T' when stopped), or 0.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : 0;
}

// Signals act asynchronously, so this polls for up to about 2 seconds until the process has
// entered or left state T. Callers can then rely on the daemon being frozen or running again,
// unless the time ran out.
void signal_and_wait(pid_t pid, int sig, bool stopped) {
    ::kill(pid, sig);
    for (int i = 0; i < 2000 && (process_state(pid) == 'T') != stopped; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace

void PulseServer::stop() {
    if (pid_ > 0) signal_and_wait(pid_, SIGSTOP, true);
}

void PulseServer::resume() {
    if (pid_ > 0) signal_and_wait(pid_, SIGCONT, false);
}

void PulseServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // The daemon is not a child of this process, so waitpid cannot be used; /proc is polled for up
    // to about 1.25 seconds instead.
    for (int i = 0; i < 250 && alive(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Makes later calls to kill, stop and resume do nothing, so a test may kill the server before
    // the destructor does.
    pid_ = -1;
}

Recorder::Recorder(const PulseServer& server, const std::string& source, int channels, const std::string& channel_map,
                   const std::string& file)
    : file_(file) {
    // exec replaces the shell with parec, so pid_ is parec itself and the signal from stop()
    // reaches it directly.
    std::string cmd = "exec parec --raw --format=float32le --rate=48000 --latency-msec=20 --channels=" +
                      std::to_string(channels);
    if (!channel_map.empty()) cmd += " --channel-map=" + channel_map;
    cmd += " -s " + quote(server.address()) + " -d " + quote(source) + " > " + quote(file);
    pid_ = spawn_shell(cmd);
}

Recorder::~Recorder() {
    stop_process(pid_, SIGINT);
    std::error_code ec;
    std::filesystem::remove(file_, ec);
}

// Waits until the server lists a source output, meaning a recording stream is connected. A failed
// pactl call counts as not yet started and is tried again until the timeout.
bool Recorder::wait_started(const PulseServer& server, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto out = server.pactl("list short source-outputs");
        if (out && !trim(*out).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::uintmax_t Recorder::size() const {
    std::error_code ec;
    const auto n = std::filesystem::file_size(file_, ec);
    // A file that does not exist yet counts as empty.
    return ec ? 0 : n;
}

std::vector<float> Recorder::stop() {
    stop_process(pid_, SIGINT);
    // The child is already reaped, so the destructor must not signal this pid again; the system
    // may have reused it.
    pid_ = -1;
    std::ifstream in(file_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    // Integer division drops a partly written last sample: 10 bytes give 2 floats. Channels stay
    // interleaved as parec wrote them.
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

}  // namespace qv::audio_endpoints::testing
