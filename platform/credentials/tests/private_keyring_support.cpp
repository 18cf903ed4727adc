/*
 * Builds a throwaway session bus and, on request, an unlocked keyring daemon out of child
 * processes and shell commands. Starting goes in a fixed order: temporary folder, bus
 * configuration, bus, address, then the daemon that needs that address. Readiness is found by
 * polling with a limit, because neither child reports back directly. The object owns the folder
 * and both process ids from the start, so a failure at any stage is cleaned up by its destructor.
 */
#include "platform/credentials/tests/private_keyring.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace qv::credentials::testing {
namespace {

// A file that is missing or still empty gives an empty string, which the polling loop in start
// reads as not ready yet.
std::string read_first_line(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

// Closes the quotes around each single quote, adds an escaped one and opens them again: a'b
// becomes 'a'\''b'. The shell then takes the result as one word with nothing expanded.
std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Waits for the command to end. A status other than 0, including a shell that could not be
// started, counts as failure.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Starts `sh -c command` as a child of this process (so that it is reaped),
// with `input` on its standard input. Returns its pid, or 0.
int spawn_shell(const std::string& command, const std::string& input) {
    int fds[2];
    if (::pipe(fds) != 0) return 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[0]);
    // The input is a short password that fits the pipe's buffer, so the write does not wait for
    // the child to read. Closing the write end afterwards gives the child its end of input.
    if (pid > 0 && !input.empty()) (void)!::write(fds[1], input.data(), input.size());
    ::close(fds[1]);
    return pid > 0 ? pid : 0;
}

// Running, and not a zombie waiting for a parent that does not reap it.
bool alive(int pid) {
    // Signal 0 delivers nothing and just checks that the process exists. A zombie still passes
    // this check, so its state is read as well.
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name in parentheses may itself contain a parenthesis, so the last one is sought.
    // In "123 (sh) Z 1" it is at index 7 and the state letter is at 9. An unreadable file counts
    // as alive.
    const auto paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'Z';
}

void stop(int pid) {
    // A process id of 0 means not started. Passed to kill, it would signal this process's whole
    // group.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // Allows about 2 seconds, 100 rounds of 20 ms, for a normal exit. waitpid both notices the
    // exit and reaps the child; after that time SIGKILL follows.
    for (int i = 0; i < 100 && alive(pid); ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (alive(pid)) ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, WNOHANG);
}

}  // namespace

std::unique_ptr<PrivateKeyring> PrivateKeyring::start(bool with_keyring, std::string& why) {
    // Held by the pointer from here on, so each early return below runs the destructor, which
    // stops what was started and deletes the folder.
    std::unique_ptr<PrivateKeyring> k(new PrivateKeyring);
    char tmpl[] = "/tmp/qv-keyring.XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    if (!::mkdtemp(tmpl)) {
        why = "no temporary folder";
        return nullptr;
    }
    k->dir_ = tmpl;
    const std::string d = shell_quoted(k->dir_.string());
    // A session bus that starts nothing on demand: the system's service files
    // would start a keyring daemon of their own.
    {
        std::ofstream config(k->dir_ / "bus.conf");
        config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                  "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    if (!run("mkdir -p " + d + "/run " + d + "/data " + d + "/home && chmod 700 " + d + "/run")) {
        why = "no folders for the daemons";
        return nullptr;
    }
    // exec makes the daemon take over the shell's process id, so stop() signals the daemon itself.
    // The address goes to descriptor 3, which the shell redirects into bus.addr.
    k->bus_pid_ = spawn_shell("exec dbus-daemon --config-file=" + d + "/bus.conf --nofork --nopidfile --print-address=3 3>" +
                                  d + "/bus.addr",
                              "");
    // Up to 200 rounds of 10 ms, about 2 seconds. A bus that failed to start leaves the address
    // empty and ends in the error below.
    for (int i = 0; i < 200 && k->bus_address_.empty(); ++i) {
        k->bus_address_ = read_first_line(k->dir_ / "bus.addr");
        if (k->bus_address_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (k->bus_address_.empty() || k->bus_pid_ <= 0) {
        why = "dbus-daemon gave no address";
        return nullptr;
    }
    if (with_keyring) {
        // The variables are set for the child commands alone, which keeps the daemon's files
        // inside the temporary folder.
        const std::string env = "env DBUS_SESSION_BUS_ADDRESS=" + shell_quoted(k->bus_address_) + " HOME=" + d +
                                "/home XDG_DATA_HOME=" + d + "/data XDG_RUNTIME_DIR=" + d + "/run ";
        if (!run("command -v gnome-keyring-daemon >/dev/null")) {
            why = "gnome-keyring-daemon is not installed";
            return nullptr;
        }
        // With --unlock the daemon reads the password from standard input, which is why it is
        // passed through the pipe.
        k->keyring_pid_ = spawn_shell("exec " + env + "gnome-keyring-daemon --foreground --unlock --components=secrets >" +
                                          d + "/keyring.log 2>&1",
                                      kTestPassword);
        bool up = false;
        // A live process is not enough, as the store looks for the bus name. The name is polled up
        // to 200 times with 25 ms pauses, so 5 seconds plus the time the commands take.
        for (int i = 0; i < 200 && !up; ++i) {
            up = run(env + "gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus "
                           "-m org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true");
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (!up) {
            why = "gnome-keyring-daemon did not take its bus name";
            return nullptr;
        }
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", k->bus_address_.c_str(), 1);
    // This process's own environment is changed just before returning, so a failed start leaves
    // the previous bus address in place.
    return k;
}

// The keyring daemon goes before the bus it is connected to, and the folder after both, since they
// write there. The error_code overload keeps a failed removal from throwing out of the destructor.
PrivateKeyring::~PrivateKeyring() {
    stop(keyring_pid_);
    stop(bus_pid_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Sends the request from a separate gdbus process with the address given explicitly, so it does
// not go through the store or this process's bus connection.
bool PrivateKeyring::lock_login_collection() const {
    return run("env DBUS_SESSION_BUS_ADDRESS=" + shell_quoted(bus_address_) +
               " gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets "
               "-m org.freedesktop.Secret.Service.Lock \"[objectpath '/org/freedesktop/secrets/collection/login']\" "
               ">/dev/null");
}

}  // namespace qv::credentials::testing
