#pragma once
// A loopback HTTP server for artwork downloads:
//   /bytes/<n>[...]      200 with n bytes (the rest of the path is ignored,
//                        so distinct URLs can serve the same size)
//   /status/<code>       that status with a short body
//   /gate/<n>            200 with n bytes, held until `gate_waiting` requests
//                        wait on the gate or the gate's time limit passes
//   /held/<n>[...]       200 with n bytes once release_held() was called;
//                        until then no answer at all
// Pictures come as "image/png", statuses as "text/plain". It counts the
// requests per path.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qv::image_cache::testing {

class ArtworkServer {
public:
    ArtworkServer();
    ~ArtworkServer();
    ArtworkServer(const ArtworkServer&) = delete;
    ArtworkServer& operator=(const ArtworkServer&) = delete;

    std::string url(const std::string& path) const;  // "http://127.0.0.1:<port><path>"
    int requests(const std::string& path) const;
    int total_requests() const;

    // Requests to /gate/... are answered once `waiting` of them are held at
    // once, or after `limit` when fewer arrive.
    void set_gate(int waiting, std::chrono::milliseconds limit);
    // Answers the held requests, and those to come. Also done on destruction.
    void release_held();
    // Requests waiting in /held/ now.
    int held() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::image_cache::testing
