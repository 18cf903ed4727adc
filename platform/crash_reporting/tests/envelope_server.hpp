// A loopback endpoint that records the envelopes posted to it.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::crash::testing {

struct ReceivedEnvelope {
    std::string path;
    std::string auth;          // the X-Sentry-Auth header
    std::string content_type;
    nlohmann::ordered_json header;
    nlohmann::ordered_json item;
    nlohmann::ordered_json event;
    std::size_t payload_size = 0;
};

class EnvelopeServer {
public:
    EnvelopeServer();
    ~EnvelopeServer();
    // A DSN for project 42 with the given public key.
    std::string dsn(const std::string& key) const;
    // Waits until `count` envelopes arrived (bounded, so a broken test fails).
    std::vector<ReceivedEnvelope> wait_for(std::size_t count);
    std::vector<ReceivedEnvelope> received();
    // While held, requests wait before being answered (and recorded).
    void hold(bool on);
    // Waits until `count` requests arrived, held or not (bounded); gives how many did.
    std::size_t wait_arrived(std::size_t count);

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<ReceivedEnvelope> received_;
    bool hold_ = false;
    std::size_t arrived_ = 0;
};

}  // namespace qv::crash::testing
