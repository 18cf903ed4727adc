// The media controls' contract, run against the MPRIS backend (over the
// session bus the test harness starts; skipped without one) and the fake;
// then what only MPRIS has: its method and property mapping, D-Bus errors
// for bad calls, PropertiesChanged, the instance name and a missing bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/media_session/fake_media_controls.hpp"
#include "platform/media_session/media_session.hpp"

namespace qv::media_session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Event = PlatformMediaEvent;

constexpr auto kLimit = 10s;  // bounds every wait; never reached when things work

// Looks at the environment variable alone, without connecting; an unset and an empty address both
// count as no bus.
bool has_session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address && *address;
}

// The process id keeps test processes that share a bus apart, and the counter keeps names apart
// within one process: pid 4242 gives "...qvtest4242_0", then "...qvtest4242_1".
std::string unique_name() {
    static std::atomic<int> n{0};
    return "org.mpris.MediaPlayer2.qvtest" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

// Records the events the handler receives.
class EventLog {
public:
    // The returned handler holds a bare pointer to this log, so no event may be delivered once the
    // log is gone. The mutex lets it run on a thread other than the test's.
    MediaEventHandler handler() {
        return [this](Event e) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
            cv_.notify_all();
        };
    }
    // The first n events, waiting for them within the limit.
    std::vector<Event> wait(std::size_t n) {
        std::unique_lock lock(mutex_);
        // A timeout is not reported here: the events so far are returned and the caller's
        // comparison fails. Events beyond n are returned as well, so an unexpected extra one also
        // breaks an equality check.
        cv_.wait_for(lock, kLimit, [&] { return events_.size() >= n; });
        return events_;
    }
    // Takes a snapshot without waiting, for checks that nothing more was recorded up to this
    // point.
    std::vector<Event> now() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// A D-Bus client of the MPRIS service, on a connection of its own.
class Client {
public:
    explicit Client(std::string name) : name_(std::move(name)) {
        context_ = g_main_context_new();
        // GDBus delivers signals to the context that is the thread default at the time of
        // subscribing, so the push must come before the subscription below. Pushes nest: clients
        // living on one thread must be destroyed in reverse order of creation.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        // A private connection rather than the process-wide shared one, so the test talks to the
        // service over the bus as a separate peer. The message bus flag makes GDBus register with
        // the bus daemon, which is needed before names can be addressed.
        conn_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        EXPECT_NE(conn_, nullptr) << (error ? error->message : "");
        // The callback runs only while context_ is being iterated, which saw_change(),
        // clear_changes() and the destructor do. That is why changes_ needs no lock.
        subscription_ = g_dbus_connection_signal_subscribe(
            conn_, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", "/org/mpris/MediaPlayer2",
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer self) {
                // The signal carries the interface name, a dictionary of changed properties and a
                // list of invalidated ones. Child 1 is the dictionary, so merely invalidated
                // properties are not recorded.
                GVariant* changed = g_variant_get_child_value(params, 1);
                GVariantIter it;
                g_variant_iter_init(&it, changed);
                const gchar* key = nullptr;
                GVariant* value = nullptr;
                // "&s" lends the key from the dictionary, so it is copied into changes_ and not
                // freed; "v" hands over a reference to the value, which has to be released on each
                // round.
                while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
                    static_cast<Client*>(self)->changes_.emplace_back(key);
                    g_variant_unref(value);
                }
                g_variant_unref(changed);
            },
            this, nullptr);
    }
    ~Client() {
        // Unsubscribing comes first so that no further signal is delivered to this object while it
        // is being torn down.
        g_dbus_connection_signal_unsubscribe(conn_, subscription_);
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
        g_main_context_pop_thread_default(context_);
        // Dispatches whatever is still queued, without blocking, before the reference to the
        // context is given up.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_unref(context_);
    }

    // Calls a method of the player; the D-Bus error name and message on failure.
    std::expected<void, std::string> call(const char* method, GVariant* args = nullptr,
                                          const char* interface = "org.mpris.MediaPlayer2.Player") {
        // Floating args are consumed by the call, so callers pass a fresh g_variant_new() and
        // never release it; null means no arguments. The call waits for its reply without
        // iterating context_, so signals arriving meanwhile stay queued until saw_change() or
        // clear_changes() runs.
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(conn_, name_.c_str(), "/org/mpris/MediaPlayer2", interface,
                                                      method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      &error);
        if (!reply) return std::unexpected(take(error));
        g_variant_unref(reply);
        return {};
    }
    // Returns a reference the caller must release, or null after recording a test failure.
    // Demanding the reply type "(v)" turns a reply of another shape into an error instead of a bad
    // unpack.
    GVariant* get(const char* property, const char* interface = "org.mpris.MediaPlayer2.Player") {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            conn_, name_.c_str(), "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            &error);
        EXPECT_NE(reply, nullptr) << property << ": " << (error ? error->message : "");
        if (!reply) return nullptr;
        GVariant* value = nullptr;
        // Unpacks the inner value with a reference of its own, so it stays valid after the reply
        // is released.
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }
    // Goes through call() so that a refused write comes back as the same error text as a refused
    // method. The value may be floating, since packing it into the tuple takes it over.
    std::expected<void, std::string> set(const char* property, GVariant* value) {
        return call("Set", g_variant_new("(ssv)", "org.mpris.MediaPlayer2.Player", property, value),
                    "org.freedesktop.DBus.Properties");
    }
    std::string get_string(const char* property, const char* interface = "org.mpris.MediaPlayer2.Player") {
        GVariant* v = get(property, interface);
        // The text is copied before the variant that owns it is released. A failed read gives "",
        // but get() has already failed the test by then.
        std::string s = v ? g_variant_get_string(v, nullptr) : "";
        if (v) g_variant_unref(v);
        return s;
    }
    bool get_bool(const char* property) {
        GVariant* v = get(property);
        bool b = v && g_variant_get_boolean(v);
        if (v) g_variant_unref(v);
        return b;
    }
    std::int64_t get_int64(const char* property) {
        GVariant* v = get(property);
        // -1 stands for a failed read, so it cannot be mistaken for the valid position 0.
        std::int64_t x = v ? g_variant_get_int64(v) : -1;
        if (v) g_variant_unref(v);
        return x;
    }
    double get_double(const char* property) {
        GVariant* v = get(property);
        double x = v ? g_variant_get_double(v) : -1;
        if (v) g_variant_unref(v);
        return x;
    }
    // One entry of Metadata as its text form ("" when absent).
    std::string metadata(const char* key) {
        GVariant* m = get("Metadata");
        if (!m) return "";
        // A null type accepts any value and strips the variant wrapper, so the type checks below
        // see the real type.
        GVariant* v = g_variant_lookup_value(m, key, nullptr);
        std::string out;
        if (v) {
            if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
                out = g_variant_get_string(v, nullptr);
            else {
                // Strings and object paths are returned raw above because printing would put
                // quotes around them. Other types are printed without type prefixes: a length
                // gives "61500000" and an artist list gives "['Ar']".
                gchar* text = g_variant_print(v, FALSE);
                out = text;
                g_free(text);
            }
            g_variant_unref(v);
        }
        g_variant_unref(m);
        return out;
    }
    // Waits until a PropertiesChanged carrying `property` has arrived since
    // the last clear_changes().
    bool saw_change(const std::string& property) {
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        // The list is searched before any waiting, so a change dispatched earlier, even during a
        // wait for another property, counts at once.
        while (std::find(changes_.begin(), changes_.end(), property) == changes_.end()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // Blocks until a signal is dispatched or 50 ms pass.
            GSource* tick = g_timeout_source_new(50);
            g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(tick, context_);
            // Without the timer this could block for good when no signal comes, and the deadline
            // above would never be looked at again.
            g_main_context_iteration(context_, TRUE);
            // When a signal ended the iteration first, the timer is still attached and must be
            // removed, or timers would pile up in the context. If it has already fired, destroying
            // it again does nothing.
            g_source_destroy(tick);
            g_source_unref(tick);
        }
        return true;
    }
    void clear_changes() {
        // Signals already received but not yet dispatched are run first; otherwise they would land
        // in changes_ after the clear and pass for new changes.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        changes_.clear();
    }
    GDBusConnection* connection() { return conn_; }

private:
    // Takes ownership of the error. The remote name is put first so tests can match on a prefix;
    // errors raised locally, such as a timeout, have no remote name and give a text starting with
    // ": ".
    static std::string take(GError* error) {
        gchar* remote = g_dbus_error_get_remote_error(error);
        std::string out = std::string(remote ? remote : "") + ": " + error->message;
        g_free(remote);
        g_error_free(error);
        return out;
    }

    std::string name_;
    GMainContext* context_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    guint subscription_ = 0;
    // Property names in order of arrival, repeats included; the values are dropped, so tests read
    // them back through get().
    std::vector<std::string> changes_;
};

// A fixed clock for the Position property.
struct FrozenClock {
    // Atomic because the controls may read the time on another thread while the test moves it
    // forward.
    std::atomic<std::int64_t> us{0};
    std::function<std::chrono::steady_clock::time_point()> fn() {
        // The function points back at this clock, so the clock must outlive the controls that were
        // given it.
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::microseconds(us.load())); };
    }
};

// The order of the members matters: they are destroyed from the last to the first, so the client
// disconnects first, then the controls go, while the clock they read still exists.
struct Mpris {
    std::string name = unique_name();
    FrozenClock clock;
    std::unique_ptr<PlatformMediaControls> controls;
    std::unique_ptr<Client> client;

    // Starts the controls and waits until they own their name.
    void start(MprisOptions options = {}) {
        std::promise<std::string> ready;
        auto owned = ready.get_future();
        // Only the default name is replaced by the unique one. A name chosen by the caller is
        // kept, which lets a test ask for one that is already taken.
        if (options.bus_name == MprisOptions{}.bus_name) options.bus_name = name;
        options.now = clock.fn();
        // A promise accepts a single value, so this relies on on_ready being called once.
        options.on_ready = [&ready](const std::string& n) { ready.set_value(n); };
        options.on_bus_unavailable = [](const PlatformMediaError& e) { ADD_FAILURE() << e.debug(); };
        auto made = make_mpris_controls(std::move(options));
        // A failed ASSERT leaves only this function, so the MPRIS tests wrap start() in
        // ASSERT_NO_FATAL_FAILURE to stop there too.
        ASSERT_TRUE(made);
        controls = std::move(*made);
        ASSERT_EQ(owned.wait_for(kLimit), std::future_status::ready);
        // The name really owned can differ from the one asked for, so the client must address the
        // reported one.
        name = owned.get();
        client = std::make_unique<Client>(name);
    }
};

// ---- the contract, for both backends ----

struct Shown {
    bool enabled = false;
    std::string status;  // "Playing", "Paused", "Stopped"
    std::int64_t position_us = 0;
    std::string title, artist, album, cover;
    // 0 also stands for an unknown length and "" for a missing text, so that both backends express
    // absence in the same way.
    std::int64_t length_us = 0;
};

// Gives a test both ends of the media controls: controls() is the application's side, while
// press(), request_position() and shown() act as the desktop. The contract tests use nothing else,
// so they run unchanged on either backend.
class Backend {
public:
    virtual ~Backend() = default;
    virtual PlatformMediaControls& controls() = 0;
    // Presses one of the buttons every desktop has: "Play", "Pause",
    // "Next", "Previous", "Stop".
    virtual void press(const char* button) = 0;
    // Asks for a position in the current track.
    virtual void request_position(MediaDuration position) = 0;
    virtual Shown shown() = 0;
};

class MprisBackend final : public Backend {
public:
    MprisBackend() { mpris_.start(); }
    PlatformMediaControls& controls() override { return *mpris_.controls; }
    // The result is dropped on purpose: a press while detached is answered with a D-Bus error, and
    // the contract looks only at the events that arrive.
    void press(const char* button) override { (void)mpris_.client->call(button); }
    void request_position(MediaDuration position) override {
        // SetPosition has to name the current track, and a stale id is ignored, so the id is read
        // just before the call.
        const std::string track = mpris_.client->metadata("mpris:trackid");
        (void)mpris_.client->call("SetPosition",
                                  g_variant_new("(ox)", track.c_str(), static_cast<gint64>(position.micros_saturated())));
    }
    Shown shown() override {
        // Each field is a separate round trip to the service, so the result is consistent only
        // while nothing changes the controls in between.
        auto& c = *mpris_.client;
        Shown s;
        s.enabled = c.get_bool("CanControl");
        s.status = c.get_string("PlaybackStatus");
        s.position_us = c.get_int64("Position");
        s.title = c.metadata("xesam:title");
        s.artist = c.metadata("xesam:artist");
        // The artist arrives as a printed list. For "['Artist']", 10 characters, two are cut from
        // each end and the middle 6 remain. An absent artist is "" and skips this.
        if (s.artist.starts_with("['")) s.artist = s.artist.substr(2, s.artist.size() - 4);
        s.album = c.metadata("xesam:album");
        s.cover = c.metadata("mpris:artUrl");
        const std::string length = c.metadata("mpris:length");
        // An absent length reads as "", which std::stoll would answer with an exception.
        s.length_us = length.empty() ? 0 : std::stoll(length);
        return s;
    }

private:
    Mpris mpris_;
};

class FakeBackend final : public Backend {
public:
    PlatformMediaControls& controls() override { return fake_; }
    void press(const char* button) override {
        const std::string_view b(button);
        // Play is the starting value, so a button name not matched below also acts as Play.
        Event e{Event::Play{}};
        if (b == "Pause") e = {Event::Pause{}};
        if (b == "Next") e = {Event::Next{}};
        if (b == "Previous") e = {Event::Previous{}};
        if (b == "Stop") e = {Event::Stop{}};
        (void)fake_.press(e);
    }
    void request_position(MediaDuration position) override { (void)fake_.press({Event::MoveToPosition{position}}); }
    Shown shown() override {
        const auto f = fake_.shown();
        using S = FakeMediaControls::Shown::Status;
        Shown s;
        s.enabled = f.enabled;
        s.status = f.status == S::Playing ? "Playing" : f.status == S::Paused ? "Paused" : "Stopped";
        s.position_us = f.position.micros_saturated();
        s.title = f.title.value_or("");
        s.artist = f.artist.value_or("");
        s.album = f.album.value_or("");
        s.cover = f.cover.value_or("");
        s.length_us = f.duration.micros_saturated();
        return s;
    }

private:
    FakeMediaControls fake_;
};

class Contract : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "mpris") {
            // A skip in SetUp keeps the test body from running, but TearDown still runs, so it has
            // to cope with a null backend_ and an empty dir_.
            if (!has_session_bus()) GTEST_SKIP() << "no D-Bus session bus";
            backend_ = std::make_unique<MprisBackend>();
        } else {
            backend_ = std::make_unique<FakeBackend>();
        }
    }
    // A cover file whose file URL is "file://" and its path unchanged.
    fs::path cover_file(const std::string& name) {
        // Remembered in dir_ so that TearDown can remove it. The fixed prefix and the process id
        // add no character that a URL would have to escape.
        dir_ = fs::temp_directory_path() / ("qv-media-session-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / name) << "png";
        return dir_ / name;
    }
    void TearDown() override {
        // The backend goes before the directory, so the cover file exists for as long as the
        // controls may refer to it.
        backend_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    std::unique_ptr<Backend> backend_;
    fs::path dir_;
};

TEST_P(Contract, PressesReachTheHandlerOnlyBetweenAttachAndDetach) {
    auto& b = *backend_;
    EventLog log;
    EXPECT_FALSE(b.shown().enabled);
    b.press("Play");  // nothing attached yet
    ASSERT_TRUE(b.controls().attach(log.handler()));
    EXPECT_TRUE(b.shown().enabled);
    for (const char* button : {"Play", "Pause", "Next", "Previous", "Stop"}) b.press(button);
    const std::vector<Event> want = {{Event::Play{}}, {Event::Pause{}}, {Event::Next{}}, {Event::Previous{}},
                                     {Event::Stop{}}};
    // Also covers the press made before attaching: had it been delivered or kept for later, an
    // extra Play would stand first in the log.
    EXPECT_EQ(log.wait(5), want);
    b.controls().detach();
    EXPECT_FALSE(b.shown().enabled);
    b.press("Play");
    EXPECT_EQ(log.now().size(), 5u);
}

TEST_P(Contract, PlaybackShowsStatusAndPosition) {
    auto& b = *backend_;
    // Seconds and nanoseconds go in, microseconds come out: 61 s and 234'000'000 ns read as
    // 61'234'000. The order of the cases counts too: Playing without a position follows a pause at
    // 61.234 s and must show 0, not the old position.
    struct Case {
        PlatformPlayback playback;
        const char* status;
        std::int64_t position_us;
    } cases[] = {
        {{PlatformPlayback::Paused{MediaDuration{61, 234'000'000}}}, "Paused", 61'234'000},
        {{PlatformPlayback::Playing{}}, "Playing", 0},
        {{PlatformPlayback::Playing{MediaDuration{0, 999'000'000}}}, "Playing", 999'000},
        {{PlatformPlayback::Stopped{}}, "Stopped", 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(b.controls().set_playback(c.playback));
        const auto s = b.shown();
        EXPECT_EQ(s.status, c.status);
        // An exact match while playing is possible on MPRIS because the frozen clock does not move
        // between setting and reading.
        EXPECT_EQ(s.position_us, c.position_us) << c.status;
    }
}

TEST_P(Contract, EachMetadataReplacesTheWholeRecord) {
    auto& b = *backend_;
    const auto cover = cover_file("cover");
    // The positional order is title, album, artist, cover, duration; album comes before artist,
    // and swapping the two would still compile.
    ASSERT_TRUE(b.controls().set_metadata({"Song", "Album", "Artist", "file://" + cover.string(), MediaDuration{180, 0}}));
    auto s = b.shown();
    EXPECT_EQ(s.title, "Song");
    EXPECT_EQ(s.artist, "Artist");
    EXPECT_EQ(s.album, "Album");
    EXPECT_EQ(s.cover, "file://" + cover.string());
    EXPECT_EQ(s.length_us, 180'000'000);

    // A song without artist, album or cover shows none of the last song's.
    ASSERT_TRUE(b.controls().set_metadata({.title = "Other"}));
    s = b.shown();
    EXPECT_EQ(s.title, "Other");
    EXPECT_EQ(s.artist, "");
    EXPECT_EQ(s.album, "");
    EXPECT_EQ(s.cover, "");
    EXPECT_EQ(s.length_us, 0);

    // Nothing playing: the overlay is cleared.
    ASSERT_TRUE(b.controls().set_metadata({"Song", "Album", "Artist", "file://" + cover.string(), MediaDuration{9, 0}}));
    // A record holding nothing but a zero duration must clear the four texts and the length left
    // by the call above.
    ASSERT_TRUE(b.controls().set_metadata({.duration = MediaDuration{}}));
    s = b.shown();
    // The joined text is empty only if all four parts are, so one check covers them.
    EXPECT_EQ(s.title + s.artist + s.album + s.cover, "");
    EXPECT_EQ(s.length_us, 0);
}

TEST_P(Contract, PositionRequestsReachTheHandler) {
    auto& b = *backend_;
    EventLog log;
    ASSERT_TRUE(b.controls().attach(log.handler()));
    // The track is needed first: over MPRIS the request names its id, and a position past its
    // length would be ignored. 30 s lies within the 200 s set here.
    ASSERT_TRUE(b.controls().set_metadata({.title = "Song", .duration = MediaDuration{200, 0}}));
    b.request_position(MediaDuration{30, 0});
    const std::vector<Event> want = {{Event::MoveToPosition{MediaDuration{30, 0}}}};
    EXPECT_EQ(log.wait(1), want);
}

// The parameter doubles as the suffix of the test name, so a new backend name must stick to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, Contract, testing::Values("mpris", "fake"),
                         [](const auto& info) { return info.param; });

// ---- MPRIS only ----

class MprisTest : public testing::Test {
protected:
    void SetUp() override {
        if (!has_session_bus()) GTEST_SKIP() << "no D-Bus session bus";
    }
};

TEST_F(MprisTest, MethodsAndVolumeMapToEvents) {
    Mpris m;
    ASSERT_NO_FATAL_FAILURE(m.start());
    EventLog log;
    ASSERT_TRUE(m.controls->attach(log.handler()));
    ASSERT_TRUE(m.controls->set_metadata({.title = "Song", .duration = MediaDuration{100, 0}}));
    auto& c = *m.client;
    const std::string track = c.metadata("mpris:trackid");
    // MPRIS reserves paths under /org/mpris for its own meanings, such as NoTrack, so a real
    // track's id must lie elsewhere.
    EXPECT_FALSE(track.starts_with("/org/mpris")) << track;

    ASSERT_TRUE(c.call("PlayPause"));
    // Offsets are signed microseconds, and the sign becomes the direction: 5'000'000 is 5 s
    // forward, -2'500'000 is 2 s and 500'000'000 ns backward.
    ASSERT_TRUE(c.call("Seek", g_variant_new("(x)", gint64{5'000'000})));
    ASSERT_TRUE(c.call("Seek", g_variant_new("(x)", gint64{-2'500'000})));
    // The smallest int64 has no positive counterpart in int64, so a plain negation would overflow.
    // The expected size is 9'223'372'036'854'775'808 us, that is 9'223'372'036'854 s and
    // 775'808'000 ns.
    ASSERT_TRUE(c.call("Seek", g_variant_new("(x)", G_MININT64)));
    // Ignored, as MPRIS asks: a stale track, a negative position, past the end.
    ASSERT_TRUE(c.call("SetPosition", g_variant_new("(ox)", "/com/quorvalune/track/999", gint64{1})));
    ASSERT_TRUE(c.call("SetPosition", g_variant_new("(ox)", track.c_str(), gint64{-1})));
    ASSERT_TRUE(c.call("SetPosition", g_variant_new("(ox)", track.c_str(), gint64{100'000'001})));
    // Exactly the track's length, 100 s, is still accepted; the call before it, one microsecond
    // later, is not.
    ASSERT_TRUE(c.call("SetPosition", g_variant_new("(ox)", track.c_str(), gint64{100'000'000})));
    ASSERT_TRUE(c.set("Volume", g_variant_new_double(0.5)));
    // The handler gets the 1.7 as it was asked for, while the Volume property read at the end is
    // capped at 1.0.
    ASSERT_TRUE(c.set("Volume", g_variant_new_double(1.7)));
    ASSERT_TRUE(c.set("Rate", g_variant_new_double(1.0)));
    ASSERT_TRUE(c.set("Rate", g_variant_new_double(2.5)));  // ignored
    EXPECT_EQ(c.get_double("Rate"), 1.0);

    const std::vector<Event> want = {
        {Event::TogglePlayback{}},
        {Event::SeekStepBy{StepDirection::Forward, MediaDuration{5, 0}}},
        {Event::SeekStepBy{StepDirection::Backward, MediaDuration{2, 500'000'000}}},
        {Event::SeekStepBy{StepDirection::Backward, MediaDuration{9'223'372'036'854, 775'808'000}}},
        {Event::MoveToPosition{MediaDuration{100, 0}}},
        {Event::VolumeRequest{0.5}},
        {Event::VolumeRequest{1.7}},
    };
    // The ignored SetPosition calls and both Rate writes returned success, so only their absence
    // from this list shows that they caused no event.
    EXPECT_EQ(log.wait(want.size()), want);
    EXPECT_EQ(c.get_double("Volume"), 1.0);  // the property stays within 0..1
}

TEST_F(MprisTest, BadCallsGetDBusErrorsAndTheServiceCarriesOn) {
    Mpris m;
    ASSERT_NO_FATAL_FAILURE(m.start());
    EventLog log;
    auto& c = *m.client;
    // 39 is the length of the error name, so the message after it does not enter the comparison.
    EXPECT_EQ(c.call("Play").error().substr(0, 39), "org.freedesktop.DBus.Error.NotSupported");  // not attached
    ASSERT_TRUE(m.controls->attach(log.handler()));
    // The calls are made while this array is being filled, in order, before the first check in the
    // loop. 1e39 is a finite double but exceeds the largest float, about 3.4e38, so it is refused
    // like NaN and infinity.
    struct Case {
        const char* what;
        std::expected<void, std::string> result;
        const char* error;
    } cases[] = {
        {"Seek with a text", c.call("Seek", g_variant_new("(s)", "x")), "org.freedesktop.DBus.Error.InvalidArgs"},
        {"SetPosition without a track", c.call("SetPosition", g_variant_new("(x)", gint64{1})),
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"Volume as a text", c.set("Volume", g_variant_new_string("loud")), "org.freedesktop.DBus.Error.InvalidArgs"},
        {"Volume NaN", c.set("Volume", g_variant_new_double(std::nan(""))), "org.freedesktop.DBus.Error.InvalidArgs"},
        {"Volume infinite", c.set("Volume", g_variant_new_double(-HUGE_VAL)), "org.freedesktop.DBus.Error.InvalidArgs"},
        {"Volume beyond a float", c.set("Volume", g_variant_new_double(1e39)),
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"Rate as a text", c.set("Rate", g_variant_new_string("fast")), "org.freedesktop.DBus.Error.InvalidArgs"},
        {"Metadata written", c.set("Metadata", g_variant_new("a{sv}", nullptr)),
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"OpenUri", c.call("OpenUri", g_variant_new("(s)", "file:///x")), "org.freedesktop.DBus.Error.NotSupported"},
        {"unknown method", c.call("Explode"), "org.freedesktop.DBus.Error.UnknownMethod"},
    };
    for (const auto& k : cases) {
        ASSERT_FALSE(k.result) << k.what;
        EXPECT_TRUE(k.result.error().starts_with(k.error)) << k.what << ": " << k.result.error();
    }
    // None of the refused calls may have reached the handler, so the Next sent below is the first
    // event in the log.
    EXPECT_TRUE(log.now().empty());
    ASSERT_TRUE(c.call("Next"));
    EXPECT_EQ(log.wait(1).size(), 1u);
}

TEST_F(MprisTest, MetadataCarriesEveryFieldAndSurvivesHostileTexts) {
    Mpris m;
    ASSERT_NO_FATAL_FAILURE(m.start());
    auto& c = *m.client;
    // Before any metadata is set, MPRIS's own NoTrack path stands in for a track id.
    EXPECT_EQ(c.metadata("mpris:trackid"), "/org/mpris/MediaPlayer2/TrackList/NoTrack");
    EXPECT_EQ(c.metadata("xesam:title"), "");

    const fs::path dir = fs::temp_directory_path() / ("qv mpris cover " + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "abc") << "png";
    ASSERT_TRUE(m.controls->set_metadata(
        {"T", "Al", "Ar", "file://file://" + (dir / "abc").string(), MediaDuration{61, 500'000'000}}));
    const std::string first = c.metadata("mpris:trackid");
    EXPECT_TRUE(first.starts_with("/com/quorvalune/track/")) << first;
    EXPECT_EQ(c.metadata("xesam:artist"), "['Ar']");
    EXPECT_EQ(c.metadata("mpris:length"), "61500000");
    gchar* want_url = g_filename_to_uri((dir / "abc").c_str(), nullptr, nullptr);
    EXPECT_EQ(c.metadata("mpris:artUrl"), want_url);  // spaces percent-encoded
    EXPECT_NE(c.metadata("mpris:artUrl").find("%20"), std::string::npos);
    g_free(want_url);

    // Empty, invalid UTF-8, an embedded NUL and a megabyte of text.
    const std::string big(1 << 20, 'x');
    ASSERT_TRUE(m.controls->set_metadata({"", std::string("a\xff") + "b", big, std::nullopt, std::nullopt}));
    EXPECT_NE(c.metadata("mpris:trackid"), first);  // a new track
    EXPECT_EQ(c.metadata("xesam:title"), "");
    // The byte 0xFF never occurs in valid UTF-8 and is replaced by U+FFFD, encoded as EF BF BD.
    // The literal is split because the "b" would otherwise be read as another hex digit of the
    // escape.
    EXPECT_EQ(c.metadata("xesam:album"), "a\xEF\xBF\xBD" "b");
    // The 4 extra characters are the brackets and quotes of the printed list: 1'048'576 + 4.
    EXPECT_EQ(c.metadata("xesam:artist").size(), big.size() + 4);
    EXPECT_EQ(c.metadata("mpris:length"), "");  // no length when it is unknown

    // A cover that is no file fails after the texts were written, and publishes nothing.
    const std::string before = c.metadata("mpris:trackid");
    auto missing = m.controls->set_metadata({.title = "New", .cover = "file://" + (dir / "nope").string()});
    ASSERT_FALSE(missing);
    // A missing file comes back as the plain errno value, so callers can tell it from other
    // failures.
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_FALSE(m.controls->set_metadata({.cover = "not a uri"}));
    EXPECT_EQ(c.metadata("mpris:trackid"), before);
    EXPECT_EQ(c.metadata("xesam:title"), "");
    // A successful call without a title follows the failed ones on purpose: had "New" been left
    // behind, it would be published now.
    ASSERT_TRUE(m.controls->set_metadata({.cover = "https://example.com/a.png"}));
    EXPECT_EQ(c.metadata("xesam:title"), "");  // what the failed call wrote is not kept
    EXPECT_EQ(c.metadata("mpris:artUrl"), "https://example.com/a.png");

    // A song's cover arriving after its texts keeps the song's track id.
    ASSERT_TRUE(m.controls->set_metadata({.title = "Late", .duration = MediaDuration{5, 0}}));
    const std::string late = c.metadata("mpris:trackid");
    // Title and duration are repeated unchanged and only the cover is new, so clients must not
    // take this for a change of song.
    ASSERT_TRUE(m.controls->set_metadata(
        {.title = "Late", .cover = "https://example.com/b.png", .duration = MediaDuration{5, 0}}));
    EXPECT_EQ(c.metadata("mpris:trackid"), late);
    EXPECT_EQ(c.metadata("mpris:artUrl"), "https://example.com/b.png");
    ASSERT_TRUE(m.controls->set_metadata({}));
    EXPECT_EQ(c.metadata("mpris:trackid"), "/org/mpris/MediaPlayer2/TrackList/NoTrack");
    fs::remove_all(dir);
}

TEST_F(MprisTest, ChangesAreSignalledAndPositionAdvancesWhilePlaying) {
    Mpris m;
    ASSERT_NO_FATAL_FAILURE(m.start());
    auto& c = *m.client;
    EventLog log;
    ASSERT_TRUE(m.controls->attach(log.handler()));
    EXPECT_TRUE(c.saw_change("CanControl"));
    // Forgets the signals caused by attaching, so the waits below are met by later changes.
    c.clear_changes();
    ASSERT_TRUE(m.controls->set_metadata({.title = "S", .duration = MediaDuration{10, 0}}));
    EXPECT_TRUE(c.saw_change("Metadata"));
    ASSERT_TRUE(m.controls->set_playback({PlatformPlayback::Playing{MediaDuration{2, 0}}}));
    EXPECT_TRUE(c.saw_change("PlaybackStatus"));
    // The position is worked out from the clock when it is read: 2 s plus 1.5 s gives 3'500'000.
    m.clock.us += 1'500'000;
    EXPECT_EQ(c.get_int64("Position"), 3'500'000);
    // The sum would be 63.5 s, but the track is 10 s long, so the position stops at 10'000'000.
    m.clock.us += 60'000'000;
    EXPECT_EQ(c.get_int64("Position"), 10'000'000);  // never past the end
    ASSERT_TRUE(m.controls->set_playback({PlatformPlayback::Paused{MediaDuration{4, 0}}}));
    // The clock moves on while paused, and the position must stay at the 4 s given with the pause.
    m.clock.us += 1'000'000;
    EXPECT_EQ(c.get_int64("Position"), 4'000'000);
    ASSERT_TRUE(c.set("Volume", g_variant_new_double(0.25)));
    EXPECT_TRUE(c.saw_change("Volume"));
    EXPECT_EQ(c.get_string("Identity", "org.mpris.MediaPlayer2"), "Quorvalune");
}

TEST_F(MprisTest, ATakenNameGivesAnInstanceName) {
    Mpris first;
    ASSERT_NO_FATAL_FAILURE(first.start());
    Mpris second;
    MprisOptions options;
    // The first service still owns this name, so the second has to fall back to one with its
    // process id appended.
    options.bus_name = first.name;
    ASSERT_NO_FATAL_FAILURE(second.start(options));
    EXPECT_EQ(second.name, first.name + ".instance" + std::to_string(::getpid()));
    // The instance serves on its own.
    EventLog log;
    ASSERT_TRUE(second.controls->attach(log.handler()));
    // Sent through the second client, which addresses the instance name, so the event in the log
    // proves that the second service answers for itself.
    ASSERT_TRUE(second.client->call("Stop"));
    EXPECT_EQ(log.wait(1), std::vector<Event>{{Event::Stop{}}});
}

TEST(MprisNoBus, IsReportedOnceAndLeavesInertControls) {
    // The promise and the counter are declared before the controls, so they outlive the object
    // that calls back into them.
    std::promise<PlatformMediaError> reported;
    std::atomic<int> reports{0};
    MprisOptions options;
    // Nothing exists at this path, so connecting fails whether or not a session bus is running;
    // the test therefore needs no skip.
    options.bus_address = "unix:path=/nonexistent/qv-no-bus";
    options.on_bus_unavailable = [&](const PlatformMediaError& e) {
        // Setting a promise twice throws, so only the first report is stored, while the counter
        // still records further ones for the check at the end.
        if (reports++ == 0) reported.set_value(e);
    };
    auto made = make_mpris_controls(std::move(options));
    // Creation succeeds even without a bus; the failure is told through the callback only.
    ASSERT_TRUE(made);
    auto future = reported.get_future();
    ASSERT_EQ(future.wait_for(kLimit), std::future_status::ready);
    EXPECT_FALSE(future.get().message.empty());
    auto& controls = **made;
    EventLog log;
    // Without a bus these calls still report success, so the application needs no separate path
    // for that case.
    EXPECT_TRUE(controls.attach(log.handler()));
    EXPECT_TRUE(controls.set_playback({PlatformPlayback::Playing{}}));
    EXPECT_TRUE(controls.set_metadata({.title = "T"}));
    // Destroying the controls before counting includes a report made during their shutdown.
    made->reset();
    EXPECT_EQ(reports.load(), 1);
}

TEST(MediaDuration, ConvertsMillisAndMicros) {
    EXPECT_EQ(MediaDuration::from_millis(61234), (MediaDuration{61, 234'000'000}));
    EXPECT_EQ(MediaDuration::from_millis(999), (MediaDuration{0, 999'000'000}));
    // Converting to milliseconds cuts off the rest: 12.345678 ms gives 12.
    EXPECT_EQ((MediaDuration{0, 12'345'678}).millis(), 12u);
    // Too many seconds for int64 microseconds give the largest value instead of wrapping round.
    EXPECT_EQ((MediaDuration{UINT64_MAX, 0}).micros_saturated(), INT64_MAX);
    // A duration cannot be negative, so there is no value to return; 0 would hide the bad input.
    EXPECT_EQ(MediaDuration::from_micros(-1), std::nullopt);
    // The remainder of 500'001 us is scaled to 500'001'000 ns, so no precision is lost.
    EXPECT_EQ(MediaDuration::from_micros(2'500'001), (MediaDuration{2, 500'001'000}));
}

TEST(PlatformMediaError, DebugFormQuotesTheMessage) {
    EXPECT_EQ((PlatformMediaError{2, "no \"such\" file"}).debug(),
              R"(Error(Error { code: 2, message: "no \"such\" file" }))");
}

}  // namespace
}  // namespace qv::media_session
