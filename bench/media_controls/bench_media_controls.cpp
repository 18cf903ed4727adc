// The MPRIS controls on a session bus (run under `dbus-run-session --`, or
// with the bus scripts/services.sh starts):
//   - press_to_handler: a client's PlayPause call until the handler has run
//     (the reply is sent after the handler), a full D-Bus round trip;
//   - set_metadata / set_playback: what a now-playing command spends in the
//     controls: state, variant and the queued PropertiesChanged, no waiting
//     on the bus.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <future>

#include "platform/media_session/media_session.hpp"

namespace {

using namespace qv::media_session;

// Holds one set of controls on the bus and counts the events it delivers. The attached handler
// captures this, so the object must stay where it is while the controls live.
struct Served {
    std::unique_ptr<PlatformMediaControls> controls;
    std::string name;
    // Atomic so that the handler may run on a different thread from the benchmark; relaxed order
    // is enough because nothing else is published through the count.
    std::atomic<long> handled{0};

    // Returns true only once the bus name is reported and the handler is attached. Without a bus
    // address, or after ten seconds without the name, it returns false and the caller skips its
    // benchmark.
    bool start() {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus || !*bus) return false;
        std::promise<std::string> ready;
        MprisOptions options;
        // The process id keeps the name distinct when two benchmarks share a bus.
        options.bus_name = "org.mpris.MediaPlayer2.qvbench" + std::to_string(::getpid());
        options.on_ready = [&](const std::string& n) { ready.set_value(n); };
        auto made = make_mpris_controls(std::move(options));
        if (!made) return false;
        controls = std::move(*made);
        // Taking the future after the controls are made loses nothing: the promise keeps a value
        // that was set earlier.
        auto owned = ready.get_future();
        if (owned.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
        // Clients call the name reported by the callback, not the one requested.
        name = owned.get();
        (void)controls->attach([this](PlatformMediaEvent) { handled.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }
};

void press_to_handler(benchmark::State& state) {
    Served served;
    if (!served.start()) {
        state.SkipWithError("no D-Bus session bus");
        return;
    }
    GDBusConnection* client = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    for (auto _ : state) {
        // The call blocks for the reply, at most 5000 ms, so one iteration is one whole press.
        // Errors are not collected; a null reply is the only sign of failure.
        GVariant* reply = g_dbus_connection_call_sync(client, served.name.c_str(), "/org/mpris/MediaPlayer2",
                                                      "org.mpris.MediaPlayer2.Player", "PlayPause", nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply) {
            state.SkipWithError("call failed");
            break;
        }
        g_variant_unref(reply);
    }
    // A reply alone does not prove that the handler ran, so the count must reach the number of
    // iterations. It is a lower bound because other clients on the bus may press too.
    if (served.handled.load() < static_cast<long>(state.iterations())) state.SkipWithError("presses were lost");
    g_object_unref(client);
}
BENCHMARK(press_to_handler)->Unit(benchmark::kMicrosecond);

void set_metadata(benchmark::State& state) {
    Served served;
    if (!served.start()) {
        state.SkipWithError("no D-Bus session bus");
        return;
    }
    // Built once outside the loop, so filling the strings is not measured.
    PlatformMetadata metadata{"A song title", "An album", "An artist", "https://example.com/cover.png",
                              MediaDuration{185, 0}};
    for (auto _ : state) benchmark::DoNotOptimize(served.controls->set_metadata(metadata));
}
BENCHMARK(set_metadata)->Unit(benchmark::kMicrosecond);

void set_playback(benchmark::State& state) {
    Served served;
    if (!served.start()) {
        state.SkipWithError("no D-Bus session bus");
        return;
    }
    bool playing = false;
    for (auto _ : state) {
        // Flipping the state first makes each call differ from the previous one, so the controls
        // are never handed the same playback twice in a row.
        playing = !playing;
        PlatformPlayback playback = playing ? PlatformPlayback{PlatformPlayback::Playing{MediaDuration{61, 0}}}
                                            : PlatformPlayback{PlatformPlayback::Paused{MediaDuration{61, 0}}};
        benchmark::DoNotOptimize(served.controls->set_playback(playback));
    }
}
BENCHMARK(set_playback)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
