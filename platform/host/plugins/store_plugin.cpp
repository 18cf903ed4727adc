// "store": the page's key-value files, with their file work off the main
// thread.
#include "platform/host/plugins/plugins.hpp"

#include "platform/host/plugins/plugin_args.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::host::plugins {

using detail::json_args;

namespace {

class StorePlugin final : public Plugin {
public:
    StorePlugin(std::optional<std::filesystem::path> dir, runtime::Clock& clock)
        : dir_(std::move(dir)), timers_(clock, "store-autosave") {}

    // Nothing of the plug-in writes after this: the file commands still
    // queued run and their thread is joined, pending automatic saves are
    // written now, and the timer queue's destructor waits for one that is
    // running.
    ~StorePlugin() override {
        file_work_.reset();
        if (registry_) registry_->close();
    }

    // An exiting app may end its process without destroying anything (a
    // restart replaces it): every store with unsaved changes is written now.
    void on_run_event(const AppHandle&, RunEvent event) override {
        if (event == RunEvent::Exit && registry_) registry_->close();
    }

    std::string name() const override { return "store"; }
    std::vector<std::string> commands() const override {
        return {"load", "get_store", "get", "has", "set", "delete", "keys", "values", "entries", "length",
                "clear", "reset", "save", "reload", "set_member", "delete_member"};
    }

    std::expected<void, HostError> setup(const AppHandle& app) override {
        std::filesystem::path dir;
        if (dir_) {
            dir = *dir_;
        } else {
            auto roaming = app->path(PathKind::RoamingData);
            if (!roaming) return std::unexpected(roaming.error());
            dir = *roaming;
        }
        registry_ = std::make_shared<StoreRegistry>(dir, timers_);
        app->state().manage(StoreState{registry_});
        return {};
    }

    void invoke(Invoke call) override {
        const auto colon = call.command.find(':');
        const std::string command = call.command.substr(colon + 1);
        const Json* args = json_args(call);
        if (!args) return call.responder.reject("command " + call.command + " takes JSON arguments");
        nlohmann::json plain = nlohmann::json::parse(args->dump());
        if (command == "save" || command == "reload" || command == "load") {
            // File work stays off the main thread, in the order of the calls.
            file_work_->post([registry = registry_, command, plain = std::move(plain),
                              responder = std::move(call.responder)]() mutable {
                auto result = registry->handle(command, plain);
                if (result) {
                    responder.resolve(Json::parse(result->dump()));
                } else {
                    responder.reject(result.error());
                }
            });
            return;
        }
        auto result = registry_->handle(command, plain);
        if (!result) return call.responder.reject(result.error());
        call.responder.resolve(Json::parse(result->dump()));
    }

private:
    std::optional<std::filesystem::path> dir_;
    runtime::TimerQueue timers_;  // automatic saves; outlives registry_->close()
    std::shared_ptr<StoreRegistry> registry_;
    std::unique_ptr<runtime::BlockingPool> file_work_ = std::make_unique<runtime::BlockingPool>("store-files", 1);
};

}  // namespace

std::unique_ptr<Plugin> make_store_plugin(std::optional<std::filesystem::path> dir, runtime::Clock* clock) {
    return std::make_unique<StorePlugin>(std::move(dir), clock ? *clock : runtime::SystemClock::instance());
}

}  // namespace qv::host::plugins
