#pragma once
// Named events between the back end and the page. Native listeners are called
// on the emitting thread; every event also goes to the page sink, which the
// window host installs to deliver it to the page's listeners.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::host::plugins {

using Json = nlohmann::json;

class EventBus {
public:
    using Listener = std::function<void(const Json& payload)>;
    using PageSink = std::function<void(const std::string& event, const Json& payload)>;

    // Any thread. Returns an id for unsubscribe().
    std::uint64_t subscribe(std::string event, Listener listener);
    void unsubscribe(std::uint64_t id);

    // Any thread: calls the native listeners of `event` (not under the lock),
    // then the page sink.
    void emit(const std::string& event, const Json& payload);

    void set_page_sink(PageSink sink);

    // The page's event commands: "listen", "unlisten", "emit", "emit_to".
    // The page keeps its own handlers; the host only counts subscriptions.
    std::expected<Json, std::string> handle(std::string_view command, const Json& args);

private:
    struct Entry {
        std::string event;
        Listener listener;
    };
    std::mutex mutex_;  // guards everything below
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Entry> listeners_;
    std::map<std::uint64_t, std::string> page_listeners_;
    PageSink page_sink_;
};

}  // namespace qv::host::plugins
