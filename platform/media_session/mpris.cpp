// MPRIS over GDBus. The controls own a thread with its own GLib main
// context: it connects to the session bus (a private connection), exports
// both interfaces at /org/mpris/MediaPlayer2, takes the bus name and then
// serves method calls and property reads. The owner's set operations only
// change the state under a lock and queue PropertiesChanged signals, which
// GDBus sends from its own worker; no caller ever waits for the bus.
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <thread>

#include "platform/media_session/media_session.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::media_session {
namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
constexpr const char* kNotSupported = "org.freedesktop.DBus.Error.NotSupported";

// GDBus checks incoming calls against this description before they reach the callbacks, so
// method_call() can unpack its arguments without testing types. connect() registers the first two
// interfaces by index, and a property added here also needs a branch in get_property().
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" type="x" name="Offset"/></method>
    <method name="SetPosition">
      <arg direction="in" type="o" name="TrackId"/>
      <arg direction="in" type="x" name="Position"/>
    </method>
    <method name="OpenUri"><arg direction="in" type="s" name="Uri"/></method>
    <signal name="Seeked"><arg type="x" name="Position"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

// The properties that follow enabled_ as one block: get_property() answers them from that flag and
// set_enabled() announces them together, so a name added here must also stand in kIntrospection.
constexpr const char* kCanFlags[] = {"CanGoNext", "CanGoPrevious", "CanPlay", "CanPause", "CanSeek", "CanControl"};

// Takes ownership of the error: code and message are copied out first, because g_error_free()
// releases the message. A null error becomes code -1 with a fixed text.
PlatformMediaError from_gerror(GError* error) {
    PlatformMediaError out{error ? error->code : -1, error ? error->message : "unknown error"};
    if (error) g_error_free(error);
    return out;
}

// Text as D-Bus carries it: up to the first NUL, invalid UTF-8 replaced.
GVariant* text_variant(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.c_str(), -1);
    // The variant takes over the buffer from g_utf8_make_valid(), so freeing it here would be a
    // double free. The result is floating, to be consumed by its container or by GDBus.
    GVariant* v = g_variant_new_take_string(valid);
    return v;
}

// Unsigned counterpart of MediaDuration::from_micros(), needed because the magnitude of INT64_MIN
// is one more than a signed count can hold. No input fails: 2'500'000 gives 2 seconds and
// 500'000'000 nanoseconds.
MediaDuration from_unsigned_micros(std::uint64_t us) {
    return {us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000) * 1000u};
}

enum class Status { Stopped, Paused, Playing };

const char* status_name(Status s) {
    switch (s) {
    case Status::Playing: return "Playing";
    case Status::Paused: return "Paused";
    case Status::Stopped: break;
    }
    return "Stopped";
}

// Absent texts are left out of the published metadata, and so is a zero length, which stands for
// an unknown duration: it also turns off the end checks in SetPosition and position_locked().
struct Track {
    std::optional<std::string> title, artist, album, art_url;
    MediaDuration length;
};

// The controls' thread runs connect(), the D-Bus callbacks and disconnect(), while the owner calls
// the public operations. Both sides change or copy state under mutex_ and take a reference to
// connection_ there; signals go out and the handler is called after that lock is released. So a
// handler may call set_playback() or set_metadata() without deadlocking on mutex_. It must not
// call attach(), which needs the handler_mutex_ held by deliver(), or destroy the controls, whose
// destructor joins the thread it runs on.
class MprisControls final : public PlatformMediaControls {
public:
    explicit MprisControls(MprisOptions options) : options_(std::move(options)) {
        if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        cancel_ = g_cancellable_new();
    }

    // Separate from the constructor so that a failure to start the thread is
    // a value, not an exception out of the factory.
    std::expected<void, PlatformMediaError> start() {
        try {
            thread_ = runtime::spawn_thread(
                {"mpris", "quorvalune_desktop_lib::os_media_controls", "run the media controls"}, [this] { run(); });
        } catch (const std::system_error& e) {
            return std::unexpected(PlatformMediaError{e.code().value(), e.what()});
        }
        return {};
    }

    // The order matters. Disabling comes first, while the connection can still carry the signal;
    // then the thread is stopped and joined; the GLib objects are released last because run() uses
    // them until it returns. If start() failed, there is no thread to stop.
    ~MprisControls() override {
        detach();
        if (thread_.joinable()) {
            // Breaks off a blocking bus call in connect(), such as the name request with its 5000
            // ms timeout; otherwise the join below would wait it out.
            g_cancellable_cancel(cancel_);
            // Quits from inside the loop, so a quit that comes before the
            // loop runs is not lost.
            GSource* quit = g_idle_source_new();
            g_source_set_callback(
                quit,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_, nullptr);
            g_source_attach(quit, context_);
            g_source_unref(quit);
            thread_.join();
        }
        g_object_unref(cancel_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    std::expected<void, PlatformMediaError> attach(MediaEventHandler handler) override {
        {
            // The handler is stored before the controls are enabled, so a press that finds
            // enabled_ true also finds a handler to call. In the other order an early press would
            // be answered and dropped.
            std::lock_guard lock(handler_mutex_);
            handler_ = std::move(handler);
        }
        set_enabled(true);
        return {};
    }

    // Leaves handler_ in place: method_call() and set_volume() turn requests away by the flag
    // before they reach deliver().
    void detach() override { set_enabled(false); }

    std::expected<void, PlatformMediaError> set_playback(const PlatformPlayback& playback) override {
        Status status = Status::Stopped;
        MediaDuration position;
        if (auto* p = std::get_if<PlatformPlayback::Playing>(&playback.value)) {
            status = Status::Playing;
            position = p->position.value_or(MediaDuration{});
        } else if (auto* q = std::get_if<PlatformPlayback::Paused>(&playback.value)) {
            status = Status::Paused;
            position = q->position.value_or(MediaDuration{});
        }
        GDBusConnection* conn = nullptr;
        bool changed = false;
        {
            std::lock_guard lock(mutex_);
            changed = status_ != status;
            status_ = status;
            // Position and time are replaced as a pair under one lock, since position_locked()
            // adds the time passed since anchor_time_ to anchor_.
            anchor_ = position;
            anchor_time_ = options_.now();
            conn = connection_locked();
        }
        if (conn) {
            // PlaybackStatus is announced when it differs from the last one. The position goes out
            // on each call as Seeked, because MPRIS clients count playback time themselves and
            // learn of jumps from that signal.
            if (changed) {
                GVariantBuilder b;
                g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
                g_variant_builder_add(&b, "{sv}", "PlaybackStatus", g_variant_new_string(status_name(status)));
                emit_changed(conn, g_variant_builder_end(&b));
            }
            emit_seeked(conn, position.micros_saturated());
            g_object_unref(conn);
        }
        return {};
    }

    std::expected<void, PlatformMediaError> set_metadata(const PlatformMetadata& metadata) override {
        GDBusConnection* conn = nullptr;
        GVariant* published = nullptr;
        {
            std::lock_guard lock(mutex_);
            // Each call replaces the whole record: what it omits is cleared.
            written_.title = metadata.title;
            written_.artist = metadata.artist;
            written_.album = metadata.album;
            written_.art_url.reset();
            if (metadata.cover) {
                auto url = art_url(*metadata.cover);
                // Leaves before shown_ and track_ are touched: clients go on reading the previous
                // record, while written_ already holds the new texts. The next call overwrites
                // written_ from the start, so nothing of the failed one carries over.
                if (!url) return std::unexpected(url.error());
                written_.art_url = std::move(*url);
            }
            written_.length = metadata.duration.value_or(MediaDuration{});
            const bool empty = !written_.title && !written_.artist && !written_.album && !written_.art_url &&
                               written_.length == MediaDuration{};
            // The same song with its cover arrived keeps its track id; an
            // empty record is no track.
            const bool same_song = track_ != 0 && written_.title == shown_.title &&
                                   written_.artist == shown_.artist && written_.album == shown_.album &&
                                   written_.length == shown_.length;
            // Song A gets id 1, A again with a cover stays 1, song B gets 2, an empty record sets
            // 0, and A after that gets 3. tracks_ is not reset, so a SetPosition meant for an
            // older track cannot match a later one.
            if (empty) track_ = 0;
            else if (!same_song) track_ = ++tracks_;
            shown_ = written_;
            conn = connection_locked();
            // Built under the lock because it reads shown_ and track_, and skipped without a
            // connection, since a floating variant that nothing consumes would leak.
            if (conn) published = metadata_locked();
        }
        if (conn) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&b, "{sv}", "Metadata", published);
            emit_changed(conn, g_variant_builder_end(&b));
            g_object_unref(conn);
        }
        return {};
    }

private:
    // ---- the controls' thread ----

    void run() {
        // GDBus dispatches the callbacks of a registered object in the context that was
        // thread-default at registration, so this push has to come before connect(); without it
        // they would not run on this loop.
        g_main_context_push_thread_default(context_);
        connect();
        g_main_loop_run(loop_);
        disconnect();
        g_main_context_pop_thread_default(context_);
    }

    void connect() {
        GError* error = nullptr;
        gchar* address = options_.bus_address.empty()
                             ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel_, &error)
                             : g_strdup(options_.bus_address.c_str());
        if (!address) return unavailable(from_gerror(error));
        // A connection built by address is not the shared one from g_bus_get_sync(), so
        // disconnect() may close it without affecting other users in the process. The message-bus
        // flag makes GDBus do the Hello exchange that gives it a unique name.
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel_, &error);
        g_free(address);
        if (!conn) return unavailable(from_gerror(error));
        // With exit-on-close set, GDBus would end the whole process when the bus goes away.
        g_dbus_connection_set_exit_on_close(conn, FALSE);

        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
        if (!node) {
            g_object_unref(conn);
            return unavailable(from_gerror(error));
        }
        static const GDBusInterfaceVTable vtable = {&MprisControls::on_method_call, &MprisControls::on_get_property,
                                                    &MprisControls::on_set_property, {}};
        for (int i = 0; i < 2; ++i) {
            registrations_[i] = g_dbus_connection_register_object(conn, kObjectPath, node->interfaces[i], &vtable,
                                                                   this, nullptr, &error);
            if (!registrations_[i]) {
                g_dbus_node_info_unref(node);
                std::lock_guard lock(mutex_);
                connection_ = conn;  // disconnect() unregisters what was registered
                return unavailable(from_gerror(error));
            }
        }
        g_dbus_node_info_unref(node);
        {
            // From here on the set operations emit signals. The objects are registered before the
            // name is requested, so a client that reacts to the name appearing does not find it
            // empty.
            std::lock_guard lock(mutex_);
            connection_ = conn;
        }

        // The expected tells a failed request from an answer; the bool inside tells whether the
        // name was obtained. With the default name taken and process id 4711, the second try asks
        // for org.mpris.MediaPlayer2.quorvalune.instance4711.
        auto name = request_name(conn, options_.bus_name);
        if (name && !*name) name = request_name(conn, options_.bus_name + ".instance" + std::to_string(::getpid()));
        if (!name) return unavailable(name.error());
        if (!*name) return unavailable(PlatformMediaError{EEXIST, "bus name taken: " + options_.bus_name});
        if (options_.on_ready) options_.on_ready(owned_name_);
    }

    // True when this connection now owns `name`, false when another does.
    std::expected<bool, PlatformMediaError> request_name(GDBusConnection* conn, const std::string& name) {
        GError* error = nullptr;
        // Without this flag the bus would put the connection in the waiting queue of a taken name
        // and could hand it over later, after the fallback name was already in use.
        constexpr guint32 kDoNotQueue = 4;
        GVariant* reply = g_dbus_connection_call_sync(
            conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            cancel_, &error);
        if (!reply) return std::unexpected(from_gerror(error));
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        constexpr guint32 kPrimaryOwner = 1, kAlreadyOwner = 4;
        if (result != kPrimaryOwner && result != kAlreadyOwner) return false;
        owned_name_ = name;
        return true;
    }

    // connect() returns straight after this, so the callback runs at most once per object. The
    // thread and its loop stay up until the destructor ends them.
    void unavailable(PlatformMediaError error) {
        if (options_.on_bus_unavailable) options_.on_bus_unavailable(error);
    }

    void disconnect() {
        GDBusConnection* conn = nullptr;
        {
            std::lock_guard lock(mutex_);
            // Emptied under the lock so that other threads stop getting references; the GDBus
            // calls below then run without holding mutex_.
            conn = std::exchange(connection_, nullptr);
        }
        if (!conn) return;
        for (guint& id : registrations_)
            if (id) g_dbus_connection_unregister_object(conn, std::exchange(id, 0u));
        // Closing releases the name; bounded by the cancellable, already cancelled.
        g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
    }

    static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                               gpointer self) {
        static_cast<MprisControls*>(self)->method_call(interface, method, parameters, invocation);
    }

    // Each path answers the invocation exactly once: the return functions take it over, and a call
    // left unanswered would keep its sender waiting for a timeout. An ignored request still gets
    // an empty success.
    void method_call(const char* interface, const char* method, GVariant* parameters,
                     GDBusMethodInvocation* invocation) {
        const std::string_view name(method);
        if (std::strcmp(interface, kRootInterface) == 0) {
            // CanRaise and CanQuit are false: both do nothing.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (name == "OpenUri") {
            g_dbus_method_invocation_return_dbus_error(invocation, kNotSupported, "Opening URIs is not supported");
            return;
        }
        bool enabled = false;
        std::string current_track;
        MediaDuration length;
        {
            // Copies what the request needs in one go, so that track path and length belong to the
            // same record, and frees the lock before the handler runs.
            std::lock_guard lock(mutex_);
            enabled = enabled_;
            current_track = track_path_locked();
            length = shown_.length;
        }
        if (!enabled) {
            g_dbus_method_invocation_return_dbus_error(invocation, kNotSupported, "The media controls are disabled");
            return;
        }
        std::optional<PlatformMediaEvent> event;
        if (name == "Play") event = {PlatformMediaEvent::Play{}};
        else if (name == "Pause") event = {PlatformMediaEvent::Pause{}};
        else if (name == "PlayPause") event = {PlatformMediaEvent::TogglePlayback{}};
        else if (name == "Next") event = {PlatformMediaEvent::Next{}};
        else if (name == "Previous") event = {PlatformMediaEvent::Previous{}};
        else if (name == "Stop") event = {PlatformMediaEvent::Stop{}};
        else if (name == "Seek") {
            gint64 offset = 0;
            g_variant_get(parameters, "(x)", &offset);
            // The magnitude of any signed offset, INT64_MIN included.
            const auto magnitude = offset < 0 ? 0 - static_cast<std::uint64_t>(offset)
                                              : static_cast<std::uint64_t>(offset);
            // Negation is done in unsigned arithmetic, where it wraps instead of overflowing. An
            // offset of -5'000'000 becomes a magnitude of 5'000'000 and a Backward step of 5
            // seconds; INT64_MIN becomes 9'223'372'036'854'775'808 microseconds, which the signed
            // from_micros() could not take.
            event = {PlatformMediaEvent::SeekStepBy{offset < 0 ? StepDirection::Backward : StepDirection::Forward,
                                                    from_unsigned_micros(magnitude)}};
        } else if (name == "SetPosition") {
            const gchar* track = nullptr;
            gint64 position = 0;
            g_variant_get(parameters, "(&ox)", &track, &position);
            // As MPRIS asks: a stale track id, a negative position or one past
            // the end of a track of known length is ignored.
            auto target = MediaDuration::from_micros(position);
            // The end itself is allowed: with a length of 180 seconds, 180'000'000 passes and
            // 180'000'001 does not. A zero length is unknown and sets no upper bound.
            const bool past_end = length != MediaDuration{} && position > length.micros_saturated();
            if (current_track == track && target && !past_end) event = {PlatformMediaEvent::MoveToPosition{*target}};
        }
        // The handler runs before the reply is sent and on the thread that serves the bus, so a
        // slow handler holds up this caller and other calls and property reads.
        if (event) deliver(std::move(*event));
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void deliver(PlatformMediaEvent event) {
        std::lock_guard lock(handler_mutex_);
        if (handler_) handler_(std::move(event));
    }

    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                     const gchar* property, GError** error, gpointer self) {
        return static_cast<MprisControls*>(self)->get_property(interface, property, error);
    }

    // Returns a floating variant that GDBus takes over, or null with error set. The root values
    // come from options_, which does not change after construction, so that branch needs no lock.
    GVariant* get_property(const char* interface, const char* property, GError** error) {
        const std::string_view name(property);
        if (std::strcmp(interface, kRootInterface) == 0) {
            if (name == "CanQuit" || name == "CanRaise" || name == "HasTrackList") return g_variant_new_boolean(FALSE);
            if (name == "Identity") return text_variant(options_.identity);
            if (name == "DesktopEntry") return text_variant(options_.desktop_entry);
            if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes") return g_variant_new_strv(nullptr, 0);
        } else {
            std::lock_guard lock(mutex_);
            if (name == "PlaybackStatus") return g_variant_new_string(status_name(status_));
            if (name == "Metadata") return metadata_locked();
            if (name == "Volume") return g_variant_new_double(volume_);
            if (name == "Position") return g_variant_new_int64(position_locked());
            if (name == "Rate" || name == "MinimumRate" || name == "MaximumRate") return g_variant_new_double(1.0);
            for (const char* flag : kCanFlags)
                if (name == flag) return g_variant_new_boolean(enabled_);
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property: %s", property);
        return nullptr;
    }

    static gboolean on_set_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GVariant* value, GError** error, gpointer self) {
        // GDBus has checked that the property is writable and the value a double.
        // Playback runs at its normal rate only: 1.0 is what Rate already
        // is, and any other rate is ignored.
        if (std::strcmp(property, "Rate") == 0) return TRUE;
        if (std::strcmp(property, "Volume") != 0) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "Property %s is read-only", property);
            return FALSE;
        }
        return static_cast<MprisControls*>(self)->set_volume(g_variant_get_double(value), error);
    }

    // The handler gets the level as asked, the property shows it clamped: 1.5 is delivered as 1.5
    // and shown as 1.0. NaN and infinities are refused, as is 1e39, a finite double beyond the
    // float range. While disabled, volume_ stays as it was and the caller gets an error.
    gboolean set_volume(double level, GError** error) {
        // No level at all: refused, never taken as silence or full volume.
        if (!std::isfinite(level) || std::fabs(level) > std::numeric_limits<float>::max()) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                        "Volume must be a finite number within the range of a 32-bit float");
            return FALSE;
        }
        bool enabled = false;
        double shown = 0.0;
        GDBusConnection* conn = nullptr;
        {
            std::lock_guard lock(mutex_);
            enabled = enabled_;
            // The property shows the last level asked for, within 0..1.
            if (enabled) volume_ = level < 0.0 ? 0.0 : level > 1.0 ? 1.0 : level;
            shown = volume_;
            if (enabled) conn = connection_locked();
        }
        if (!enabled) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED, "The media controls are disabled");
            return FALSE;
        }
        deliver(PlatformMediaEvent{PlatformMediaEvent::VolumeRequest{level}});
        if (conn) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&b, "{sv}", "Volume", g_variant_new_double(shown));
            emit_changed(conn, g_variant_builder_end(&b));
            g_object_unref(conn);
        }
        return TRUE;
    }

    // ---- any thread ----

    void set_enabled(bool enabled) {
        GDBusConnection* conn = nullptr;
        {
            std::lock_guard lock(mutex_);
            // A repeated request is silent, so the destructor's detach() after an explicit one
            // emits nothing.
            if (enabled_ == enabled) return;
            enabled_ = enabled;
            conn = connection_locked();
        }
        if (!conn) return;
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        for (const char* flag : kCanFlags) g_variant_builder_add(&b, "{sv}", flag, g_variant_new_boolean(enabled));
        emit_changed(conn, g_variant_builder_end(&b));
        g_object_unref(conn);
    }

    // A new reference to the connection once the objects are exported, else null.
    GDBusConnection* connection_locked() const {
        // The caller must hold mutex_, which keeps disconnect() from dropping its reference
        // between the test and the ref, and must unref the result.
        return connection_ ? static_cast<GDBusConnection*>(g_object_ref(connection_)) : nullptr;
    }

    std::string track_path_locked() const {
        return track_ == 0 ? kNoTrack : options_.track_path + "/" + std::to_string(track_);
    }

    // The anchor plus, while playing, the time since it was set. An anchor of 10 s read 2.5 s
    // later gives 12'500'000; paused it stays 10'000'000; with a track of 11 s the playing value
    // stops at 11'000'000.
    std::int64_t position_locked() const {
        std::int64_t us = anchor_.micros_saturated();
        if (status_ == Status::Playing) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::microseconds>(options_.now() - anchor_time_).count();
            // An injected clock may step back, and then the anchor stands. The comparison
            // subtracts because us + elapsed could overflow before being tested; us is not
            // negative here.
            if (elapsed > 0) us = elapsed > INT64_MAX - us ? INT64_MAX : us + elapsed;
            const auto length = shown_.length.micros_saturated();
            if (length > 0 && us > length) us = length;
        }
        return us;
    }

    GVariant* metadata_locked() const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        const std::string track = track_path_locked();
        g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(track.c_str()));
        if (track_ != 0) {
            if (shown_.title) g_variant_builder_add(&b, "{sv}", "xesam:title", text_variant(*shown_.title));
            if (shown_.artist) {
                // xesam:artist is defined as a list of strings, so the single text is wrapped in
                // an array of one.
                GVariant* one = text_variant(*shown_.artist);
                g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_array(G_VARIANT_TYPE_STRING, &one, 1));
            }
            if (shown_.album) g_variant_builder_add(&b, "{sv}", "xesam:album", text_variant(*shown_.album));
            if (shown_.length != MediaDuration{})
                g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(shown_.length.micros_saturated()));
            if (shown_.art_url) g_variant_builder_add(&b, "{sv}", "mpris:artUrl", text_variant(*shown_.art_url));
        }
        return g_variant_builder_end(&b);
    }

    // The artUrl of a cover: "file://" and a path (the prefix may repeat)
    // becomes a file URL of that path, which must name an existing file;
    // anything else must be a valid URI and is kept as it is.
    static std::expected<std::string, PlatformMediaError> art_url(const std::string& cover) {
        constexpr std::string_view kFile = "file://";
        std::string_view rest(cover);
        if (!rest.starts_with(kFile)) {
            if (!g_uri_is_valid(cover.c_str(), G_URI_FLAGS_NONE, nullptr))
                return std::unexpected(PlatformMediaError{EINVAL, "not a valid URI: " + cover});
            return cover;
        }
        while (rest.starts_with(kFile)) rest.remove_prefix(kFile.size());
        const std::string path(rest);
        struct stat st{};
        // An embedded NUL is refused since c_str() would end there and stat() would test a
        // different, shorter path.
        if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
            return std::unexpected(PlatformMediaError{ENOENT, "no such file: " + path});
        GError* error = nullptr;
        // Needs an absolute path and escapes it, so /tmp/a b.png comes out with %20 for the space.
        // The path is taken literally: a percent sign in it is escaped too.
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
        if (!uri) return std::unexpected(from_gerror(error));
        std::string out(uri);
        g_free(uri);
        return out;
    }

    // Takes over the floating dictionary and names the Player interface, so root properties cannot
    // be announced through it. The null destination broadcasts, and the empty list means no
    // property is invalidated without its new value.
    static void emit_changed(GDBusConnection* conn, GVariant* changed) {
        g_dbus_connection_emit_signal(conn, nullptr, kObjectPath, "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged",
                                      g_variant_new("(s@a{sv}@as)", kPlayerInterface, changed,
                                                    g_variant_new_strv(nullptr, 0)),
                                      nullptr);
    }

    static void emit_seeked(GDBusConnection* conn, std::int64_t position) {
        g_dbus_connection_emit_signal(conn, nullptr, kObjectPath, kPlayerInterface, "Seeked",
                                      g_variant_new("(x)", position), nullptr);
    }

    MprisOptions options_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GCancellable* cancel_ = nullptr;
    std::thread thread_;
    // The controls' thread only.
    guint registrations_[2] = {0, 0};
    std::string owned_name_;

    mutable std::mutex mutex_;  // protects everything below
    GDBusConnection* connection_ = nullptr;  // set once the objects are exported
    bool enabled_ = false;
    Status status_ = Status::Stopped;
    MediaDuration anchor_;  // the position last set...
    std::chrono::steady_clock::time_point anchor_time_{};  // ...and when
    Track written_;         // what the set operations wrote
    Track shown_;           // what was last published
    std::uint64_t tracks_ = 0;  // track ids given so far
    std::uint64_t track_ = 0;   // the id of the shown track; 0: none
    double volume_ = 1.0;

    // Serialises the handler's calls; never taken together with mutex_.
    std::mutex handler_mutex_;
    // Guarded by handler_mutex_; empty until attach(), and deliver() drops events while it is
    // empty.
    MediaEventHandler handler_;
};

}  // namespace

std::expected<std::unique_ptr<PlatformMediaControls>, PlatformMediaError> make_mpris_controls(MprisOptions options) {
    auto controls = std::make_unique<MprisControls>(std::move(options));
    // On failure the controls are destroyed on return; their destructor copes with a thread that
    // never started and frees the GLib objects.
    if (auto started = controls->start(); !started) return std::unexpected(started.error());
    return controls;
}

}  // namespace qv::media_session
