// "event": the page's listeners and its own events.
#include "platform/host/plugins/plugins.hpp"

#include "platform/host/plugins/plugin_args.hpp"

namespace qv::host::plugins {

using detail::invalid;
using detail::string_arg;

namespace {

// The handlers are registered in setup because they need the app. They reach the deep links
// through managed state on each call, so this plug-in works without the deep-link one.
class EventPlugin final : public CommandPlugin {
public:
    EventPlugin() : CommandPlugin("event") {}
    std::expected<void, HostError> setup(const AppHandle& app) override {
        // The handlers keep a weak reference so that they do not hold the app alive; each one
        // locks it when it runs.
        std::weak_ptr<App> weak = app;
        // The page keeps its own handlers; listen hands out ids for unlisten.
        add("listen", [this, weak](const Json& args) -> Answer {
            const auto event = string_arg(args, "event");
            if (!event) return invalid("event", "listen");
            // One counter serves all events, and a refused call uses up no id.
            const std::uint64_t id = next_id_++;
            // Deep links that came before the page listened follow its answer.
            if (*event == DeepLinks::kNewUrlEvent)
                if (auto a = weak.lock())
                    if (auto* links = a->state().try_get<DeepLinkState>()) {
                        // The listener is registered before the delivery is queued, because
                        // deliver_kept returns at once while the list is empty.
                        links->links->listener_added(id);
                        // The task shares ownership of the links but holds the app weakly, so it
                        // does nothing if the app has gone by the time it runs.
                        a->run_on_main([weak, kept = links->links] {
                            if (auto app = weak.lock()) kept->deliver_kept(app);
                        });
                    }
            return Json(id);
        });
        add("unlisten", [weak](const Json& args) -> Answer {
            // Only the deep-link event has host-side listeners to remove. A missing event name
            // compares unequal, so such a call, like one for any other event, just gets null.
            if (string_arg(args, "event") == std::string(DeepLinks::kNewUrlEvent) && args.contains("eventId") &&
                args["eventId"].is_number_unsigned())
                if (auto a = weak.lock())
                    if (auto* links = a->state().try_get<DeepLinkState>())
                        links->links->listener_removed(args["eventId"].get<std::uint64_t>());
            return Json(nullptr);
        });
        auto emit = [weak](const Json& args) -> Answer {
            auto event = string_arg(args, "event");
            if (!event) return invalid("event", "emit");
            // The page asked: a failed emit is its answer.
            if (auto a = weak.lock()) {
                if (auto sent = a->emit(*event, args.contains("payload") ? args["payload"] : Json(nullptr)); !sent)
                    return std::unexpected(sent.error().message);
            }
            // When the app is already gone, nothing is sent and the answer is null as well.
            return Json(nullptr);
        };
        add("emit", emit);
        add("emit_to", emit);
        return {};
    }
    // A fixed list, so the names do not depend on setup having filled the command table.
    std::vector<std::string> commands() const override { return {"listen", "unlisten", "emit", "emit_to"}; }

private:
    std::uint64_t next_id_ = 1;  // main thread only
};

}  // namespace

std::unique_ptr<Plugin> make_event_plugin() { return std::make_unique<EventPlugin>(); }

}  // namespace qv::host::plugins
