// "single-instance": the first start keeps the instance; a later one hands
// its arguments over and ends.
#include "platform/host/plugins/plugins.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/log/log.hpp"

namespace qv::host::plugins {

namespace {

// Ties SingleInstance to the plugin's life: setup() becomes the instance or hands over, and the
// Exit event gives it up. instance_ stays null after a hand-over or a failure.
class SingleInstancePlugin final : public Plugin {
public:
    SingleInstancePlugin(SingleInstanceOptions options, SecondInstanceHandler handler)
        : options_(std::move(options)), handler_(std::move(handler)) {}

    std::string name() const override { return "single-instance"; }

    std::expected<void, HostError> setup(const AppHandle& app) override {
        std::weak_ptr<App> weak = app;
        auto handler = handler_;
        auto acquired = SingleInstance::acquire(options_.instance, options_.argv,
                                                [weak, handler](std::vector<std::string> args, std::string cwd) {
                                                    // With the App gone the arguments are dropped here,
                                                    // yet the later start still gets its "ok", because
                                                    // the handler returns normally.
                                                    auto app = weak.lock();
                                                    if (!app) return;
                                                    // This lambda runs on the listener thread, so the
                                                    // real handler is passed to run_on_main. The weak
                                                    // pointer is locked again there, as the App may have
                                                    // ended in between.
                                                    app->run_on_main([weak, handler, args = std::move(args),
                                                                      cwd = std::move(cwd)] {
                                                        if (auto a = weak.lock()) handler(a, args, cwd);
                                                    });
                                                });
        if (!acquired) {
            log::warn(log::target::app, "{}", acquired.error());
            return std::unexpected(HostError{"single instance: " + acquired.error()});
        }
        // Success with a null pointer means that the running instance has acknowledged the
        // arguments.
        if (!*acquired) {
            if (options_.on_handed_over) {
                options_.on_handed_over();
            } else {
                // Nothing of this start is worth keeping: end before any
                // worker or window exists.
                std::fflush(stdout);
                std::fflush(stderr);
                // _Exit runs no static destructors or atexit functions and need not flush stdio,
                // hence the two flushes before it.
                std::_Exit(0);
            }
            return {};
        }
        instance_ = std::move(*acquired);
        return {};
    }

    void on_run_event(const AppHandle&, RunEvent event) override {
        // Resetting joins the listener thread, so it brings no further calls to the handler after
        // this.
        if (event == RunEvent::Exit) instance_.reset();  // later starts run on their own
    }

private:
    SingleInstanceOptions options_;
    SecondInstanceHandler handler_;
    std::unique_ptr<SingleInstance> instance_;
};

}  // namespace

std::unique_ptr<Plugin> make_single_instance_plugin(SingleInstanceOptions options, SecondInstanceHandler handler) {
    return std::make_unique<SingleInstancePlugin>(std::move(options), std::move(handler));
}

}  // namespace qv::host::plugins
