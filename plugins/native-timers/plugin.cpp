// Registration of "native-timers" with the application host.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"
#include "plugins/native-timers/native_timers.hpp"
#include "plugins/native-timers/runtime_scheduler.hpp"

namespace qv::native_timers {
namespace {

// Connects the host to NativeTimers. Setup builds the timers' environment and leaves the state
// with the app; invoke later finds it there from a job on the runtime.
class NativeTimersPlugin final : public host::Plugin {
public:
    NativeTimersPlugin(runtime::Executor& runtime, runtime::TimerQueue& timers) : runtime_(runtime), timers_(timers) {}

    std::string name() const override { return std::string(kPluginName); }

    std::vector<std::string> commands() const override {
        return {"set_timeout", "set_interval", "clear_timeout", "clear_interval"};
    }

    // Main thread, once. Never fails.
    std::expected<void, host::HostError> setup(const host::AppHandle& app) override {
        // Held weakly, so a queued call does not by itself keep the app alive.
        app_ = app;
        // The app keeps the state; the timers hold the app only weakly.
        std::weak_ptr<host::App> weak = app;
        auto env = std::make_shared<TimerEnv>();
        env->emit = [weak](std::string_view event,
                           const nlohmann::ordered_json& payload) -> std::expected<void, std::string> {
            // The app is locked anew for each event. A timer that fires after the app has ended
            // gets an error text and does not touch it.
            auto app = weak.lock();
            if (!app) {
                return std::unexpected("the application has ended");
            }
            if (auto sent = app->emit(event, payload); !sent) return std::unexpected(sent.error().message);
            return {};
        };
        env->scheduler = make_runtime_scheduler(timers_, runtime_);
        // Must be done before calls run, since a job that finds no NativeTimers rejects its call.
        app->state().manage(NativeTimers(std::move(env)));
        return {};
    }

    // Main thread: hands the call to the task runtime, where it answers.
    void invoke(host::Invoke call) override {
        // The job copies the weak pointer and does not capture this, so it does not depend on the
        // plug-in object still existing.
        runtime_.post([app = app_, call = std::move(call)]() mutable {
            try {
                // The locked pointer stays in scope until the answer is given, which keeps the
                // app, and so the state inside it, alive while the command runs.
                auto locked = app.lock();
                NativeTimers* state = locked ? locked->state().try_get<NativeTimers>() : nullptr;
                if (state == nullptr) {
                    call.responder.reject("state not managed for `native-timers`");
                    return;
                }
                // "native-timers:set_timeout" becomes "set_timeout"; without a colon, npos + 1 is
                // 0 and the whole text is kept.
                const std::string bare = call.command.substr(call.command.find(':') + 1);
                call.responder.answer(run_timer_command(*state, bare, call.body));
            } catch (const std::exception& e) {
                // An exception becomes a rejection here, so it does not escape into the runtime
                // and the page still gets a reply.
                log::error(kLogTarget, "Failed to run {}: {}", call.command, e.what());
                call.responder.reject(e.what());
            }
        });
    }

private:
    runtime::Executor& runtime_;
    runtime::TimerQueue& timers_;
    std::weak_ptr<host::App> app_;
};

}  // namespace

std::unique_ptr<host::Plugin> native_timers_init(runtime::Executor& runtime, runtime::TimerQueue& timers) {
    return std::make_unique<NativeTimersPlugin>(runtime, timers);
}

}  // namespace qv::native_timers
