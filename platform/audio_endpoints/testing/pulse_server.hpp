#pragma once
// A private PulseAudio server for tests: its own runtime folder and socket,
// null sinks loaded as modules that a test can unload (a device unplugged),
// and a kill for a server that dies mid-play. Also a recorder over a sink's
// monitor (parec). Nothing here touches the user's own server.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::audio_endpoints::testing {

struct NullSink {
    std::string name{};
    std::string description{};
    int channels = 2;
    std::string channel_map{};  // empty: the server's default for `channels`
    std::uint32_t rate = 48000;
};

class PulseServer {
public:
    // Starts a server with `sinks` (the first becomes the default) and, when
    // `source` is not empty, a null source of that description. nullptr
    // (with the reason in `why`) when pulseaudio is missing or fails.
    static std::unique_ptr<PulseServer> start(const std::vector<NullSink>& sinks, const std::string& source,
                                              std::string& why);
    ~PulseServer();

    // Whether pulseaudio and pactl are installed. Tests skip without them and
    // fail when an installed server does not start.
    static bool installed();

    // "unix:<folder>/native"
    const std::string& address() const { return address_; }
    // Runs pactl against this server; its standard output, nullopt on failure.
    std::optional<std::string> pactl(const std::string& args) const;
    // Loads one more null sink (a device plugged in, or back).
    bool load_sink(const NullSink& sink);
    // Unloads the module of a sink loaded at start or by load_sink.
    bool unload_sink(const std::string& name);
    // SIGKILL: the server vanishes without a word.
    void kill();
    // SIGSTOP and SIGCONT: a stopped server takes connections into its
    // backlog but answers nothing. Both return once the kernel shows the new
    // state; resume() may be called from another thread.
    void stop();
    void resume();

private:
    PulseServer() = default;
    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
    std::map<std::string, std::string> modules_;  // sink name -> module index
};

// parec recording `source` of `server` as raw float32 frames into a file.
class Recorder {
public:
    Recorder(const PulseServer& server, const std::string& source, int channels, const std::string& channel_map,
             const std::string& file);
    ~Recorder();
    bool running() const { return pid_ > 0; }
    // Waits until the server lists the recording stream.
    bool wait_started(const PulseServer& server, std::chrono::milliseconds timeout) const;
    // Bytes recorded so far.
    std::uintmax_t size() const;
    // Stops parec and returns the samples, interleaved.
    std::vector<float> stop();

private:
    pid_t pid_ = -1;
    std::string file_;
};

}  // namespace qv::audio_endpoints::testing
