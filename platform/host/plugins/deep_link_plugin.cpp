// "deep-link": the links the program was started with, and those a second
// start hands over, kept until the page listens.
#include "platform/host/plugins/plugins.hpp"

#include "platform/host/host.hpp"
#include "platform/host/plugins/plugin_args.hpp"
#include "platform/log/log.hpp"

namespace qv::host::plugins {

using detail::lower;

// Compares only the part before the first colon, ignoring ASCII case, and wants something after
// it. With the scheme "app", "APP:x" passes while "app:" and "x" do not.
bool DeepLinks::is_app_link(std::string_view url) const {
    const auto colon = url.find(':');
    return colon != std::string_view::npos && colon + 1 < url.size() && lower(url.substr(0, colon)) == lower(scheme_);
}

std::vector<std::string> DeepLinks::take_arguments(const std::vector<std::string>& argv) {
    // A refused argument list leaves the current link as it was. No lock is needed yet, since the
    // scheme does not change after construction.
    if (argv.size() != 2 || !is_app_link(argv[1])) return {};
    std::vector<std::string> links{argv[1]};
    std::lock_guard lock(mutex_);
    current_ = links;
    return links;
}

std::optional<std::vector<std::string>> DeepLinks::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void DeepLinks::announce(const AppHandle& app, std::vector<std::string> links) {
    {
        // The lock covers only the choice between keeping and sending. It is released before the
        // emit, so a handler that calls back into this object does not deadlock on the mutex.
        std::lock_guard lock(mutex_);
        if (listeners_.empty()) {
            kept_.push_back(std::move(links));
            // The limit counts batches, not single links: with eight kept, a ninth pushes out the
            // first.
            if (kept_.size() > kMaxKept) kept_.pop_front();
            log::debug(log::target::app, "Deep link kept until the page listens for {} ({} kept)", kNewUrlEvent,
                       kept_.size());
            return;
        }
    }
    if (auto sent = app->emit(kNewUrlEvent, Json(links)); !sent)
        log::error(log::target::app, "Failed to emit {} event: {}", kNewUrlEvent, sent.error().message);
}

void DeepLinks::listener_added(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(id);
}

void DeepLinks::listener_removed(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // An id that is not in the list changes nothing.
    std::erase(listeners_, id);
}

void DeepLinks::deliver_kept(const AppHandle& app) {
    std::deque<std::vector<std::string>> kept;
    {
        std::lock_guard lock(mutex_);
        // The listener may have gone between the scheduling of this call and its run; the links
        // then stay for the next one.
        if (listeners_.empty()) return;
        // Taking the whole queue under the lock lets announce() lock the same mutex later. If the
        // last listener leaves in between, announce() puts the links back into the queue.
        kept.swap(kept_);
    }
    if (!kept.empty()) log::debug(log::target::app, "The page listens: {} kept deep link(s) delivered", kept.size());
    for (auto& links : kept) announce(app, std::move(links));
}

namespace {

class DeepLinkPlugin final : public CommandPlugin {
public:
    explicit DeepLinkPlugin(std::vector<std::string> argv)
        : CommandPlugin("deep-link"), links_(std::make_shared<DeepLinks>(std::string(kAppInfo.deep_link_scheme))) {
        // The start link is recorded before any command can run. It is not announced; the page
        // asks for it with get_current, and reading it does not clear it.
        links_->take_arguments(argv);
        add("get_current", [links = links_](const Json&) -> Answer {
            auto current = links->current();
            return current ? Json(*current) : Json(nullptr);
        });
    }
    std::expected<void, HostError> setup(const AppHandle& app) override {
        app->state().manage(DeepLinkState{links_});
        return {};
    }

private:
    std::shared_ptr<DeepLinks> links_;
};

}  // namespace

std::unique_ptr<Plugin> make_deep_link_plugin(std::vector<std::string> argv) {
    return std::make_unique<DeepLinkPlugin>(std::move(argv));
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string&) {
    if (auto* state = app->state().try_get<DeepLinkState>()) {
        auto links = state->links->take_arguments(args);
        if (!links.empty()) state->links->announce(app, std::move(links));
    }
    // The window is focused even when the later start brought no link or the deep-link state is
    // absent.
    if (auto window = app->get_window("main")) (void)window->set_focus();
}

}  // namespace qv::host::plugins
