// "process": a restart asked by the page, run once the program has ended.
#include "platform/host/plugins/plugins.hpp"

#include <unistd.h>

namespace qv::host::plugins {

std::filesystem::path running_program() {
    // Read once: after an update is renamed over the file, /proc/self/exe
    // names the old, deleted one.
    static const std::filesystem::path program = [] {
        std::error_code ec;
        auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::filesystem::path("/proc/self/exe") : path;
    }();
    return program;
}

namespace {

void exec_self(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(running_program().c_str(), args.data());
}

class ProcessPlugin final : public CommandPlugin {
public:
    ProcessPlugin(std::vector<std::string> argv, std::function<void(const std::vector<std::string>&)> restart)
        : CommandPlugin("process"), argv_(std::move(argv)), restart_(restart ? std::move(restart) : exec_self) {
        (void)running_program();  // resolved before anything can replace the file
    }

    std::expected<void, HostError> setup(const AppHandle& app) override {
        std::weak_ptr<App> weak = app;
        add("restart", [this, weak](const Json&) -> Answer {
            requested_ = true;
            if (auto a = weak.lock()) a->request_exit(0);
            return Json(nullptr);
        });
        return {};
    }
    std::vector<std::string> commands() const override { return {"restart"}; }
    void on_run_event(const AppHandle&, RunEvent event) override {
        if (event == RunEvent::Exit && requested_) restart_(argv_);
    }

private:
    std::vector<std::string> argv_;
    std::function<void(const std::vector<std::string>&)> restart_;
    bool requested_ = false;  // main thread only
};

}  // namespace

std::unique_ptr<Plugin> make_process_plugin(std::vector<std::string> argv,
                                            std::function<void(const std::vector<std::string>&)> restart) {
    return std::make_unique<ProcessPlugin>(std::move(argv), std::move(restart));
}

}  // namespace qv::host::plugins
