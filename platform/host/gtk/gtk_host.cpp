/*
 * Runs the app in a GTK window whose web view loads the page from the embedded table. GTK and
 * WebKit objects are touched on the main thread only; work from other threads reaches it through
 * post. A page message is parsed, checked by the permission gate and dispatched, and its answer is
 * posted back, while events travel the other way as scripts evaluated in the page. Exit requests,
 * signals and the close button all meet in begin_exit, which ends the loop so that run can deliver
 * Exit and destroy the window.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <memory>
#include <map>
#include <vector>

#include "platform/host/gtk/gtk.hpp"
#include "platform/host/host.hpp"
#include "platform/host/plugins/plugins.hpp"
#include "platform/log/log.hpp"

#ifndef QV_SERVICE_ORIGINS
// Used when the build defines no list of its own; options_from appends the environment's origins
// to it.
#define QV_SERVICE_ORIGINS ""
#endif

namespace qv::host::gtk {
namespace {

// --- main-thread task posting --------------------------------------------------

using Task = std::move_only_function<void()>;

// The catch is needed because the caller is GLib's C code, which an exception must not unwind
// through. Returning G_SOURCE_REMOVE makes the source run once.
gboolean run_task(gpointer data) {
    auto* task = static_cast<Task*>(data);
    try {
        (*task)();
    } catch (...) {
        // A task never takes the loop down.
    }
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source is removed, whether or not the task ran, so the task is freed
// here and not in run_task.
void destroy_task(gpointer data) { delete static_cast<Task*>(data); }

// Any thread; idle sources of one priority run in the order they were added.
void post(Task task) {
    // G_PRIORITY_DEFAULT ranks above GTK's redraw and ordinary idle work, so a busy page does not
    // hold tasks back.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task(std::move(task)), destroy_task);
}

// --- the window ------------------------------------------------------------------

class GtkWindowHandle final : public Window {
public:
    explicit GtkWindowHandle(std::string label) : label_(std::move(label)) {}
    std::string label() const override { return label_; }

    // Any thread: the request is carried out on the main thread.
    std::expected<void, HostError> set_focus() override {
        // Success is returned before anything has happened, so a window that is gone by then is
        // silently ignored. The weak pointer keeps a queued request from prolonging the handle's
        // life.
        post([weak = self_] {
            auto self = weak.lock();
            if (!self || !self->widget_) return;
            GtkWindow* window = GTK_WINDOW(self->widget_);
            GdkWindow* gdk = gtk_widget_get_window(self->widget_);
            // A widget that is not realized has no GdkWindow yet and counts as not minimised.
            const bool minimised = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
            // Raises only a window that is visible, not minimised and not already active; a hidden
            // or minimised one stays as the user left it.
            if (!gtk_widget_get_visible(self->widget_) || minimised || gtk_window_is_active(window)) return;
            gtk_window_present_with_time(window, GDK_CURRENT_TIME);
        });
        return {};
    }

    // Weak, because a shared pointer to itself would keep the handle alive for ever. While it is
    // unset, set_focus does nothing.
    std::weak_ptr<GtkWindowHandle> self_;  // set once, right after creation
    // Main thread only; null once the window is destroyed.
    GtkWidget* widget_ = nullptr;
    WebKitWebView* view_ = nullptr;

private:
    std::string label_;
};

// --- the app -----------------------------------------------------------------------

class GtkApp final : public App {
public:
    GtkApp(AppConfig config, EnvLookup env, GtkOptions options)
        : App(std::move(config), std::move(env)),
          options_(std::move(options)),
          table_(embedded_page_files()),
          gate_(std::string(kPageOrigin)),
          csp_(content_security_policy(kPageOrigin, options_.service_origins)) {}

    // May be called on any thread. Success means only that the event was queued: a page that goes
    // away later, or has no listener, shows up in the log and not in the result. The script is
    // built on the calling thread, so the posted task owns plain text and needs nothing from the
    // caller.
    std::expected<void, HostError> emit(std::string_view event, Json payload) override {
        if (!page_loaded_.load()) return std::unexpected(HostError{"no page is loaded to receive it"});
        // Answers whether the page had its listener in place.
        std::string script = "(function () { var f = window.__QUORVALUNE_EVENT__; if (typeof f !== 'function') "
                             "return false; f(" +
                             Json(std::string(event)).dump(-1, ' ', true, Json::error_handler_t::replace) + ", " +
                             payload.dump(-1, ' ', true, Json::error_handler_t::replace) + "); return true; })()";
        // The page can start reloading between the check above and this task, so window and load
        // state are checked again on the main thread.
        post([weak = weak_from_this(), script = std::move(script), name = std::string(event)] {
            auto self = std::static_pointer_cast<GtkApp>(weak.lock());
            if (!self || !self->main_ || !self->main_->view_ || !self->page_loaded_.load()) {
                log::error(log::target::app, "Failed to emit {} event: the page went away before it was delivered",
                           name);
                return;
            }
            // The copied name is owned by the pending evaluation until on_emitted takes it over
            // and frees it.
            webkit_web_view_evaluate_javascript(self->main_->view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                &GtkApp::on_emitted, new std::string(name));
        });
        return {};
    }

    // Handles stay in windows_ after their widget is destroyed, so a label can still be found
    // then; set_focus on such a handle has no effect.
    std::shared_ptr<Window> get_window(std::string_view label) override {
        std::lock_guard lock(windows_mutex_);
        for (const auto& w : windows_) {
            if (w->label() == label) return w;
        }
        return nullptr;
    }

    void run_on_main(std::move_only_function<void()> task) override { post(std::move(task)); }

    // Posting makes this usable from any thread and also from the set-up hook: the loop is not
    // running at that point, and the queued exit takes effect once gtk_main starts. Tasks posted
    // earlier run first.
    void request_exit(int code) override {
        post([weak = weak_from_this(), code] {
            if (auto self = std::static_pointer_cast<GtkApp>(weak.lock())) self->begin_exit(code);
        });
    }

    // The order matters: plug-ins are set up before the window exists, and the set-up hook
    // finishes before gtk_main starts delivering page calls. A failed set-up or hook returns 1
    // before the loop, without an Exit event.
    int run() {
        if (auto ok = setup_plugins(); !ok) {
            std::fprintf(stderr, "%s\n", ok.error().message.c_str());
            return 1;
        }
        if (!create_main_window()) return 1;
        deliver_run_event(RunEvent::Ready);
        if (auto ok = run_setup_hook(); !ok) {
            std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
            return 1;
        }
        // The session ending (SIGTERM, SIGHUP) or ^C in a terminal closes the
        // program as the window's close button does: what is pending is saved.
        std::vector<guint> signal_sources;
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            signal_sources.push_back(g_unix_signal_add(signal, &GtkApp::on_exit_signal, this));
        }
        gtk_main();
        // The sources are still attached because on_exit_signal asks to be kept. They carry a raw
        // pointer to this object, so they are removed before it can go away.
        for (const guint source : signal_sources) g_source_remove(source);
        deliver_run_event(RunEvent::Exit);
        // Exit has been delivered while the window still existed. The widget is null here if
        // something destroyed it earlier; otherwise destroying it runs on_destroy, which clears
        // both pointers.
        if (main_ && main_->widget_) {
            gtk_widget_destroy(main_->widget_);
        }
        return exit_code_;
    }

private:
    // GLib calls this from the main loop and not in signal context, so logging and delivering
    // events are allowed. Staying attached means a second signal is also caught here and then
    // ignored by begin_exit.
    static gboolean on_exit_signal(gpointer self) {
        log::info(log::target::app, "Asked by a signal to end; closing as the window does");
        static_cast<GtkApp*>(self)->begin_exit(0);
        return G_SOURCE_CONTINUE;
    }

    // Main thread.
    void begin_exit(int code) {
        // The first request wins: after request_exit(3), a click on the close button leaves the
        // exit code at 3. The flag is set before ExitRequested is delivered, so a handler that
        // causes another exit does not start the sequence again.
        if (exiting_) return;
        exiting_ = true;
        exit_code_ = code;
        deliver_run_event(RunEvent::ExitRequested);
        // Only tells the loop to stop; the callback that led here still runs to its end, and run
        // continues after gtk_main returns.
        gtk_main_quit();
    }

    bool create_main_window() {
        // The first window of the application configuration ("main").
        const WindowConfig window_config = config().windows.empty() ? WindowConfig{} : config().windows.front();
        // An ephemeral context keeps its website data in memory, so an automated run starts
        // without stored state and leaves none behind.
        WebKitWebContext* context =
            options_.automation ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
        context_ = context;
        // One document for the program's life: no back-forward cache of pages
        // and a smaller memory cache than a browser's.
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
        // Must be in place before the load at the end of this method, because the start address
        // uses this scheme. The raw pointer requires the app to outlive the web view's requests.
        webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), &GtkApp::on_page_request,
                                               this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
        // Allows cross-origin requests under the custom scheme; which origins the page may contact
        // is still limited by csp_.
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
        if (options_.automation) {
            webkit_web_context_set_automation_allowed(context, TRUE);
            g_signal_connect(context, "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
        }

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // This script runs before any script of the page, so the page can read both settings from
        // its first line. page_config is inserted as it stands and must therefore be a complete
        // JSON object; options_from produces it with dump. Object.freeze is shallow: nested
        // objects can still be changed.
        std::string start_script = "window.__QUORVALUNE_OS__ = Object.freeze(" +
                         plugins::os_info().dump(-1, ' ', true) + ");";
        if (!options_.page_config.empty()) start_script += "window.__QUORVALUNE_CONFIG__ = Object.freeze(" + options_.page_config + ");";
        WebKitUserScript* script =
            webkit_user_script_new(start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        // Connected before the handler is registered, so that no message can arrive without a
        // receiver. The signal detail after "::" has to equal the registered handler name.
        g_signal_connect(content,
                         ("script-message-with-reply-received::" + std::string(kMessageHandler)).c_str(),
                         G_CALLBACK(&GtkApp::on_page_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content, std::string(kMessageHandler).c_str(), nullptr);

        // These three properties can be set only at construction, hence g_object_new with
        // properties instead of a later setter.
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                                  content, "is-controlled-by-automation",
                                                  options_.automation ? TRUE : FALSE, nullptr));
        // The view holds its own reference to the manager, so the one from its creation is given
        // up.
        g_object_unref(content);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, options_.automation ? TRUE : FALSE);
        // The page is mostly still, and while a song plays a few pixels move a
        // few times a second. Composited, each change is a whole frame
        // composited (with Mesa's software renderer where there is no GPU,
        // about half a core at ten changes a second) and the web view process
        // holds its GL buffers; drawn in software, only the changed rectangle
        // is painted and copied.
        webkit_settings_set_hardware_acceleration_policy(
            settings, options_.gpu_compositing ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND
                                               : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // Both handlers are connected before the load starts; without the load signal page_loaded_
        // would stay false and emit would refuse every event.
        g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), this);

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), window_config.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), window_config.width, window_config.height);
        GdkGeometry hints{};
        hints.min_width = window_config.min_width;
        hints.min_height = window_config.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "delete-event", G_CALLBACK(&GtkApp::on_delete), this);

        main_ = std::make_shared<GtkWindowHandle>(window_config.label);
        // make_shared has to finish before the handle can be given a pointer to itself.
        main_->self_ = main_;
        main_->widget_ = window;
        main_->view_ = view;
        {
            // get_window may read the list from another thread at the same time.
            std::lock_guard lock(windows_mutex_);
            windows_.push_back(main_);
        }
        g_signal_connect(window, "destroy", G_CALLBACK(&GtkApp::on_destroy), this);

        gtk_widget_show_all(window);
        const std::string uri = std::string(kPageOrigin) + options_.start_path;
        webkit_web_view_load_uri(view, uri.c_str());
        return true;
    }

    // --- serving -------------------------------------------------------------

    static void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        // The handler receives every address of the scheme, so one with another host than "app" is
        // refused here.
        if (origin_of(uri ? uri : "") != kPageOrigin) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "unknown page origin");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        // Unknown paths fall back to the start page inside serve, so an error means a corrupt
        // entry or a table without "/index.html".
        auto served = self->table_.serve(path ? path : "/");
        if (!served) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", path ? path : "/",
                                        std::string(to_string(served.error())).c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // The body moves to the heap because WebKit reads the stream after this function has
        // returned. GBytes points into the string without copying it, and the lambda deletes the
        // string with the last reference.
        auto* body = new std::string(std::move(served->body));
        GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", self->csp_.c_str());
        soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
        // The response takes ownership of the headers, so they are not freed here.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        // These calls give up this function's own references; the request keeps what it still
        // needs for sending.
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // --- page calls -------------------------------------------------------------

    static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        // The answer may come long after this handler has returned, so the reply and its script
        // context are both kept alive until send's posted task releases them.
        webkit_script_message_reply_ref(reply);
        JSCContext* js = jsc_value_get_context(value);
        g_object_ref(js);
        // Answers go back on the main thread, exactly once.
        auto send = [reply, js](Json out) {
            post([reply, js, text = out.dump(-1, ' ', false, Json::error_handler_t::replace)] {
                JSCValue* answer = jsc_value_new_string(js, text.c_str());
                webkit_script_message_reply_return_value(reply, answer);
                g_object_unref(answer);
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            });
        };
        auto fail = [&](std::string error) {
            Json out = Json::object();
            out["ok"] = false;
            out["error"] = std::move(error);
            send(std::move(out));
        };

        Json message = nullptr;
        // Anything but a string leaves message null and gets the general "expected" error below.
        // Text that is not JSON gets the same one, while other parse failures are reported with
        // their own reason.
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            auto parsed = parse_outside_json(text);
            g_free(text);
            if (!parsed && parsed.error() != "not JSON") {
                fail("invalid call: " + parsed.error());
                return TRUE;
            }
            if (parsed) message = std::move(*parsed);
        }
        if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
            fail("invalid call: expected {\"cmd\": name, \"args\": {...}}");
            return TRUE;
        }
        std::string command = message["cmd"].get<std::string>();
        // Missing and null args both become an empty object, so handlers need not tell the two
        // apart.
        Json args = message.contains("args") && !message["args"].is_null() ? message["args"] : Json::object();

        if (!self->main_ || !self->main_->view_) {
            fail("the window is gone");
            return TRUE;
        }
        // The origin comes from the web view's current address and not from the message, so a page
        // cannot claim another one.
        const char* page_uri = webkit_web_view_get_uri(self->main_->view_);
        const std::string origin = origin_of(page_uri ? page_uri : "");
        // The gate sees the name as the page sent it, with the "plugin:" prefix; the rewriting to
        // the internal form comes afterwards.
        if (auto allowed = self->gate_.check(command, Caller{self->main_->label(), origin}); !allowed) {
            qv::log::warn(qv::log::target::app, "Refused a page call: {}", allowed.error());
            fail(allowed.error());
            return TRUE;
        }
        if (command.starts_with("plugin:")) {
            const auto bar = command.find('|');
            // "plugin:demo|run" has its bar at 11, so the parts are "demo" and "run" and the
            // command becomes "demo:run". The check below refuses that internal form when a page
            // sends it directly.
            command = command.substr(7, bar - 7) + ":" + command.substr(bar + 1);
        } else if (command.find(':') != std::string::npos) {
            fail("command " + command + " not found");  // plug-ins are reached only through their grants
            return TRUE;
        }
        // The responder holds its own copy of send and can outlive this call. Because send posts,
        // it may be used on any thread.
        Responder responder([send](Answer answer) mutable {
            Json out = Json::object();
            out["ok"] = answer.has_value();
            if (answer) {
                out["value"] = std::move(*answer);
            } else {
                out["error"] = std::move(answer.error());
            }
            send(std::move(out));
        });
        self->dispatch(Invoke{std::move(command), std::move(args), std::move(responder), self->main_->label()});
        // TRUE tells WebKit that the message is handled and that the answer will come through the
        // reply object.
        return TRUE;
    }

    // --- navigation -------------------------------------------------------------

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        // Returning FALSE leaves response decisions to WebKit's default; only navigations and
        // requests for new windows are decided here.
        auto* self = static_cast<GtkApp*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const std::string uri = webkit_uri_request_get_uri(request);
        // The page's own addresses are opened only as navigations in this view. A request for a
        // new window is never granted, whatever its address, and goes on to the opener check.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            (origin_of(uri) == kPageOrigin || uri == "about:blank")) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Everything else leaves the web view: links of the granted kinds go
        // to the desktop's default handler, the rest nowhere.
        webkit_policy_decision_ignore(decision);
        if (plugins::opener_allows(uri)) (void)self->launch_(uri);
        return TRUE;
    }

    // A page that starts (re)loading receives nothing until the new one is
    // committed: emits in between fail instead of vanishing.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        if (event == WEBKIT_LOAD_STARTED) self->page_loaded_ = false;
        // Committed is earlier than finished: the page's script may not have installed its
        // listener yet. An event sent in that gap is reported by on_emitted as having no listener.
        if (event == WEBKIT_LOAD_COMMITTED) self->page_loaded_ = true;
    }

    // Main thread: the page's answer to an emitted event.
    static void on_emitted(GObject* view, GAsyncResult* result, gpointer data) {
        // Takes over the name allocated in emit, so each return path frees it.
        std::unique_ptr<std::string> name(static_cast<std::string*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        // There is no value when the script failed, for example because the page's listener threw
        // an exception.
        if (!value) {
            log::error(log::target::app, "Failed to emit {} event: {}", *name,
                       error ? error->message : "the page did not run it");
            g_clear_error(&error);
            return;
        }
        const bool delivered = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        g_object_unref(value);
        if (!delivered) log::error(log::target::app, "Failed to emit {} event: the page has no event listener", *name);
    }

    // --- window lifecycle --------------------------------------------------------

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        // Closing the window asks for exit code 0, which counts only if no exit is under way.
        static_cast<GtkApp*>(data)->begin_exit(0);
        return TRUE;  // the window goes when the loop has ended
    }

    // Posted tasks and page messages test these pointers, so clearing them keeps those from using
    // a destroyed widget. The handle itself stays, and so does its label.
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        if (self->main_) {
            self->main_->widget_ = nullptr;
            self->main_->view_ = nullptr;
        }
    }

    // --- automation ---------------------------------------------------------------

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->config().product_name.c_str());
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // The driver gets its view through this signal, so the handler is connected as soon as the
        // session starts.
        g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_automation_web_view), self);
    }

    static WebKitWebView* on_automation_web_view(WebKitAutomationSession*, gpointer data) {
        auto* self = static_cast<GtkApp*>(data);
        // Hands out the one existing view instead of opening another; it was created as controlled
        // by automation, which WebKit requires of a view returned here.
        return self->main_ ? self->main_->view_ : nullptr;
    }

    // Must stay declared before csp_: members are initialized in declaration order, and csp_ is
    // built from options_.service_origins.
    GtkOptions options_;
    PageTable table_;
    PermissionGate gate_;
    std::string csp_;
    plugins::Launcher launch_ = plugins::launch_with_desktop;

    std::mutex windows_mutex_;  // guards windows_
    std::vector<std::shared_ptr<GtkWindowHandle>> windows_;

    // Main thread only.
    WebKitWebContext* context_ = nullptr;
    std::shared_ptr<GtkWindowHandle> main_;
    std::atomic<bool> page_loaded_{false};  // written on the main thread, read by emit on any
    bool exiting_ = false;
    int exit_code_ = 0;
};

}  // namespace

// The search service's settings for a service whose web root also answers
// search (the local music service): its host, port and whether it uses TLS;
// null when the address is not an http(s) address with a host.
nlohmann::json search_settings(std::string_view root) {
    bool tls = false;
    if (root.starts_with("https://")) {
        tls = true;
        root.remove_prefix(8);
    } else if (root.starts_with("http://")) {
        root.remove_prefix(7);
    } else {
        return nullptr;
    }
    // Cuts at the first '/', '?' or '#'; without any of them the whole rest is the authority.
    std::string_view authority = root.substr(0, root.find_first_of("/?#"));
    // Drops a "user:password@" part, whose colon could otherwise be taken for the one before the
    // port.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    int port = tls ? 443 : 80;
    const auto colon = authority.rfind(':');
    const auto bracket = authority.rfind(']');
    // A colon counts as the port separator only after a closing bracket. In "[::1]" the last colon
    // is inside, so the default port stays; in "[::1]:8108" it follows the bracket and the port is
    // 8108.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        const std::string_view digits = authority.substr(colon + 1);
        int value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The whole text must be a number from 1 to 65535: "80x" stops early, an empty port and an
        // overflow set the error, and "0", "-1" and "65536" fail the range test.
        if (error != std::errc{} || end != digits.data() + digits.size() || value <= 0 || value > 65535) return nullptr;
        port = value;
    }
    // The host is stored without brackets, so "[::1]" becomes "::1".
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    if (host.empty()) return nullptr;
    return nlohmann::json{{"HOST", std::string(host)}, {"PORT", port}, {"TLS", tls}};
}

GtkOptions options_from(const std::vector<std::string>& argv, const EnvLookup& env) {
    GtkOptions options;
    // Starts at 1 because the first argument is the program's name; unknown arguments are ignored.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "--automation") options.automation = true;
    }
    std::string origins = QV_SERVICE_ORIGINS;
    if (auto extra = env("QUORVALUNE_SERVICE_ORIGINS")) origins += " " + *extra;
    if (auto service = env("QUORVALUNE_SERVICE_URL"); service && !service->empty()) {
        std::string root = *service;
        while (!root.empty() && root.back() == '/') root.pop_back();
        origins += " " + root;
        auto config = nlohmann::json{{"ENDPOINT", root + "/api"}, {"IMAGE_URL", root}, {"WEB_APP_URL", root}};
        // The service's web root answers search too.
        if (auto search = search_settings(root); !search.is_null()) config["TYPESENSE"] = std::move(search);
        options.page_config = config.dump();
    }
    // All sources are joined with blanks first, so one pass filters them and drops duplicates.
    options.service_origins = parse_service_origins(origins);
    // Only the exact text "1" turns this on; values such as "true" leave it off.
    if (auto gpu = env("QUORVALUNE_GPU_COMPOSITING")) options.gpu_compositing = *gpu == "1";
    return options;
}

int run_gtk(Builder builder, GtkOptions options) {
    // Unlike gtk_init, this returns when no display can be opened, which leaves room for a message
    // and an exit code.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "Cannot open the display: is DISPLAY set?\n");
        return 1;
    }
    g_set_prgname("quorvalune");
    auto config = builder.config();
    // The app must be owned by a shared pointer: emit and request_exit post tasks with
    // weak_from_this, which would be empty otherwise, and no exit request would take effect.
    // Holding it here also keeps the raw pointers given to the callbacks valid while the loop
    // runs.
    auto app = std::make_shared<GtkApp>(std::move(config), builder.take_env(), std::move(options));
    // Comes before run, whose first step sets up the plug-ins.
    builder.build_into(*app);
    return app->run();
}

}  // namespace qv::host::gtk
