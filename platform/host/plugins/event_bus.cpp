/*
 * Passes named events to native subscribers and to a single page sink. Registrations and the sink
 * sit behind one mutex; emit copies what it needs under that lock and makes the calls after
 * releasing it. Page commands enter through handle, which records or removes page subscriptions or
 * forwards to emit. Native and page subscriptions draw their ids from the same counter.
 */
#include "platform/host/plugins/event_bus.hpp"

#include <vector>

namespace qv::host::plugins {

std::uint64_t EventBus::subscribe(std::string event, Listener listener) {
    std::lock_guard lock(mutex_);
    const auto id = next_id_++;
    listeners_.emplace(id, Entry{std::move(event), std::move(listener)});
    return id;
}

void EventBus::unsubscribe(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

void EventBus::set_page_sink(PageSink sink) {
    std::lock_guard lock(mutex_);
    page_sink_ = std::move(sink);
}

void EventBus::emit(const std::string& event, const Json& payload) {
    std::vector<Listener> targets;
    PageSink sink;
    {
        // Working on copies lets a listener subscribe, unsubscribe or emit while it is being
        // called. In return, one removed after this block can still be called by an emit already
        // under way.
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : listeners_) {
            if (entry.event == event) targets.push_back(entry.listener);
        }
        sink = page_sink_;
    }
    for (const auto& listener : targets) listener(payload);
    if (sink) sink(event, payload);
}

std::expected<Json, std::string> EventBus::handle(std::string_view command, const Json& args) {
    // A missing or mistyped name becomes the empty string, so listen and emit refuse it just like
    // an empty one.
    const auto event = args.is_object() && args.contains("event") && args["event"].is_string()
                           ? args["event"].get<std::string>()
                           : std::string();
    if (command == "listen") {
        if (event.empty()) return std::unexpected("invalid args `event` for command `listen`");
        std::lock_guard lock(mutex_);
        const auto id = next_id_++;
        page_listeners_.emplace(id, event);
        return Json(id);
    }
    if (command == "unlisten") {
        if (!args.is_object() || !args.contains("eventId") || !args["eventId"].is_number_unsigned()) {
            return std::unexpected("invalid args `eventId` for command `unlisten`");
        }
        std::lock_guard lock(mutex_);
        // An unknown id is no error; the answer is null either way.
        page_listeners_.erase(args["eventId"].get<std::uint64_t>());
        return Json(nullptr);
    }
    if (command == "emit" || command == "emit_to") {
        if (event.empty()) return std::unexpected("invalid args `event` for command `" + std::string(command) + "`");
        // A non-empty event proves that args is an object, as value() requires. No lock is held
        // here, because emit takes the mutex itself.
        emit(event, args.value("payload", Json(nullptr)));
        return Json(nullptr);
    }
    return std::unexpected("command " + std::string(command) + " not found");
}

}  // namespace qv::host::plugins
