#pragma once
// Test helpers around JACK: a private server with the dummy driver, and a
// witness client that records what arrives at its input ports.
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::audio_driver::testing {

// Waits up to `limit` for `done`, checking every millisecond.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A jackd of its own (dummy driver, no real-time) under a unique name;
// kill() ends it with SIGKILL, the destructor with SIGTERM (a stopped server
// is continued first; after a kill,
// the destructor frees the dead server's registry entry). Declare it before
// the clients of the test, so that they are closed first.
class PrivateJackServer {
public:
    explicit PrivateJackServer(std::uint32_t rate = 48000, std::uint32_t period = 256);
    ~PrivateJackServer();
    // False when the server did not answer within a few seconds.
    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }
    int pid() const { return pid_; }
    void kill();
    // SIGSTOP and SIGCONT: a stopped server keeps its socket and takes
    // connections into the backlog, but answers no request.
    void stop();
    void resume();

private:
    std::string name_;
    int pid_ = -1;
    bool ready_ = false;
    bool killed_ = false;
    bool stopped_ = false;
};

// Makes every JACK client open of the machine that starts while it lives
// wait inside libjack, where no socket reaches, as a JACK program that died
// inside JACK's metadata database makes them: a FIFO stands in for the
// database's configuration file, and libjack's open of it waits for a
// writer. release() (or the destructor) lets the waiting opens go on. A
// server must have started first (it makes the database's folder); held()
// is false when the FIFO could not be made.
class MetadataHold {
public:
    MetadataHold();
    ~MetadataHold();
    MetadataHold(const MetadataHold&) = delete;
    MetadataHold& operator=(const MetadataHold&) = delete;
    bool held() const { return held_; }
    void release();

private:
    std::string path_;
    bool held_ = false;
};

// Continues `server` after `limit` unless cancelled first (cancel() or the
// destructor). A test that stops a server holds one, so that code waiting
// on the stopped server regardless ends the test instead of hanging it;
// fired() then tells the test that the code did wait.
class ResumeLater {
public:
    ResumeLater(const PrivateJackServer& server, std::chrono::milliseconds limit);
    ~ResumeLater();
    void cancel();
    bool fired() const { return fired_.load(); }

private:
    int pid_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;  // last: started once the members above exist
};

// A client on `server` with `channels` input ports; connect() links them to
// output ports; the process thread records up to `capacity` frames per port.
class Witness {
public:
    Witness(const std::string& server, int channels, std::size_t capacity);
    ~Witness();
    bool ok() const { return client_ != nullptr; }
    bool connect(int channel, const std::string& source_port);
    // Starts recording from the next cycle on.
    void record();
    std::size_t recorded() const { return written_.load(); }
    // Channel `c` of what was recorded so far.
    std::vector<float> samples(int channel) const;
    std::uint32_t sample_rate() const;
    std::uint32_t buffer_size() const;
    jack_client_t* client() const { return client_; }

private:
    static int on_process(jack_nframes_t n, void* arg) noexcept;
    jack_client_t* client_ = nullptr;
    std::vector<jack_port_t*> ports_;
    std::vector<std::vector<float>> data_;
    std::atomic<bool> recording_{false};
    std::atomic<std::size_t> written_{0};
};

}  // namespace qv::audio_driver::testing
