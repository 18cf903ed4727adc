/*
 * Runs an HTTP server on its own thread and turns each posted envelope into a record that tests
 * can inspect. A request is parsed, counted as arrived, kept waiting while the hold is on, then
 * recorded and answered. The counter, the hold flag and the records share one mutex and one
 * condition variable, which serves both handlers and waiting tests.
 */
#include "platform/crash_reporting/tests/envelope_server.hpp"

#include <chrono>

namespace qv::crash::testing {

EnvelopeServer::EnvelopeServer() {
    server_.Post(R"(/api/(\d+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
        ReceivedEnvelope e;
        e.path = req.path;
        e.auth = req.get_header_value("X-Sentry-Auth");
        e.content_type = req.get_header_value("Content-Type");
        const auto first = req.body.find('\n');
        const auto second = req.body.find('\n', first + 1);
        // With exceptions off, malformed JSON gives a discarded value instead of throwing inside
        // the handler.
        e.header = nlohmann::ordered_json::parse(req.body.substr(0, first), nullptr, false);
        e.item = nlohmann::ordered_json::parse(req.body.substr(first + 1, second - first - 1), nullptr, false);
        std::string payload = req.body.substr(second + 1);
        // One closing newline is not part of the payload: "{}\n" counts as 2 bytes, to compare
        // with the item's length.
        if (!payload.empty() && payload.back() == '\n') payload.pop_back();
        e.payload_size = payload.size();
        e.event = nlohmann::ordered_json::parse(payload, nullptr, false);
        std::unique_lock lock(mutex_);
        ++arrived_;
        cv_.notify_all();
        // Waiting releases the mutex, so other requests can still arrive and tests can still read.
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !hold_; });
        received_.push_back(std::move(e));
        cv_.notify_all();
        res.set_content("{}", "application/json");
    });
    // Binding before the thread starts means dsn() already has the real port when the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

EnvelopeServer::~EnvelopeServer() {
    // Held handlers must be let go first, or the join could last until their wait runs out.
    hold(false);
    server_.stop();
    thread_.join();
}

std::string EnvelopeServer::dsn(const std::string& key) const {
    return "http://" + key + "@127.0.0.1:" + std::to_string(port_) + "/42";
}

std::vector<ReceivedEnvelope> EnvelopeServer::wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // On a timeout the result holds fewer than `count` records, so callers check its size.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= count; });
    return received_;
}

std::vector<ReceivedEnvelope> EnvelopeServer::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t EnvelopeServer::wait_arrived(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= count; });
    return arrived_;
}

void EnvelopeServer::hold(bool on) {
    {
        std::lock_guard lock(mutex_);
        hold_ = on;
    }
    cv_.notify_all();
}

}  // namespace qv::crash::testing
