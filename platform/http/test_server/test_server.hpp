#pragma once
// Loopback HTTP(S) server for tests and benchmarks. Each route serves a fixed
// body with optional misbehaviour: throttling, stalling, error status,
// chunked encoding without a length, and ignoring Range requests. A Range
// request is answered as a careful server does (206 with its Content-Range,
// or 416 for a range past the end) unless the route says otherwise.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::http::testing {

struct Route {
    std::string body{};
    int status = 200;
    // Transfer-Encoding: chunked, no Content-Length (a part's Content-Range
    // gives no total: "bytes 100-199/*").
    bool chunked = false;
    // Answer every request with 200 and the whole body, Range or not.
    bool ignore_range = false;
    // Body bytes per second; 0 sends as fast as possible.
    std::size_t bytes_per_second = 0;
    // Send the body up to this offset, then nothing more until the server
    // stops (the connection stays open); a Range from beyond it gets nothing.
    std::optional<std::size_t> stall_after{};
    // Only the first N responses stall; later ones are served in full.
    std::optional<int> stalling_responses{};
    // Every response sends this many bytes, then nothing more until the
    // server stops.
    std::optional<std::size_t> stall_every{};
    // Chunked, no length, and the body repeated without end; Range is ignored.
    bool endless = false;
    // A Range request is answered 206 with the whole body and a
    // Content-Range that says so ("bytes 0-...").
    bool wrong_range_start = false;
    // A Range request is answered 206 with the whole body and no
    // Content-Range at all.
    bool range_without_content_range = false;
    // Sent as the Location header (with a redirect status, e.g. 302).
    std::string location{};
    // The Content-Type of the body.
    std::string content_type = "application/octet-stream";
};

struct RecordedRequest {
    std::string target;  // path and query as received
    std::string range;   // the Range header, empty when absent
};

class TestServer {
public:
    enum class Tls { Off, On };

    // Starts listening on 127.0.0.1 on a free port. With TLS a self-signed
    // certificate for localhost and 127.0.0.1 is made in a temporary folder.
    static std::unique_ptr<TestServer> start(Tls tls = Tls::Off);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    void add(const std::string& path, Route route);
    // "http(s)://127.0.0.1:<port>" followed by path_and_query.
    std::string url(std::string_view path_and_query) const;
    // The PEM certificate a client must trust (TLS only).
    std::filesystem::path ca_file() const;
    std::vector<RecordedRequest> requests() const;
    int port() const;

    struct Impl;

private:
    explicit TestServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::http::testing
