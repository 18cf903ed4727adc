#include "platform/http/test_server/test_server.hpp"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qv::http::testing {

struct TestServer::Impl {
    Tls tls = Tls::Off;
    std::filesystem::path cert_dir;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;  // guards routes, responses, requests
    std::map<std::string, std::shared_ptr<const Route>> routes;
    std::map<std::string, int> responses;
    std::vector<RecordedRequest> requests;

    void handle(const httplib::Request& req, httplib::Response& res);
};

namespace {

// The server library's writes race on a buffer shared by its threads
// (seen with chunked bodies under ThreadSanitizer); one write at a time.
std::mutex write_mutex;

std::filesystem::path make_certificate() {
    char tmpl[] = "/tmp/qv-test-cert.XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
    const std::filesystem::path d(dir);
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
        "-keyout '" + (d / "key.pem").string() + "' -out '" + (d / "cert.pem").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return d;
}

// The server library cuts a response with a length to the request's Range
// after the handler ran (even a 200, and without clamping a last byte past
// the end); the handlers answer ranges themselves, so it is told of none.
// The request object is the library's own non-const one.
void tell_library_of_no_range(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

}  // namespace

void TestServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<const Route> shared_route;
    int response_index = 0;
    {
        std::lock_guard lock(mutex);
        std::string target = req.path;
        if (!req.params.empty()) {
            target += '?';
            bool first = true;
            for (const auto& [k, v] : req.params) {
                if (!first) target += '&';
                first = false;
                target += k + "=" + v;
            }
        }
        requests.push_back({target, req.get_header_value("Range")});
        auto it = routes.find(req.path);
        if (it == routes.end()) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        shared_route = it->second;
        response_index = responses[req.path]++;
    }
    const Route& route = *shared_route;
    if (route.status != 200) {
        // Chunked, so that the server library applies no Range to it.
        res.status = route.status;
        if (!route.location.empty()) res.set_header("Location", route.location);
        auto text = std::make_shared<std::string>(route.body);
        res.set_chunked_content_provider("text/plain", [text](std::size_t offset, httplib::DataSink& sink) {
            std::lock_guard lock(write_mutex);
            if (offset < text->size()) sink.write(text->data() + offset, text->size() - offset);
            sink.done();
            return true;
        });
        return;
    }
    const bool stalls = route.stall_after &&
                        (!route.stalling_responses || response_index < *route.stalling_responses);
    // Shares the route's body: no copy per request.
    auto body = std::shared_ptr<const std::string>(shared_route, &shared_route->body);
    const std::size_t rate = route.bytes_per_second;
    const std::size_t stall_after = stalls ? *route.stall_after : SIZE_MAX;
    // Writes body[offset, offset+len) at the route's pace; false ends the response.
    // The first call's offset is where this response starts.
    auto stall_every_at = std::make_shared<std::optional<std::size_t>>();
    auto send = [this, body, rate, stall_after, stall_every = route.stall_every, stall_every_at](
                    std::size_t offset, std::size_t len, httplib::DataSink& sink) {
        std::size_t chunk = rate == 0 ? std::size_t{64 * 1024} : std::max<std::size_t>(rate / 50, 1);
        chunk = std::min(chunk, len);
        if (stall_every && !*stall_every_at) *stall_every_at = offset + *stall_every;
        if (offset >= std::min(stall_after, stall_every_at->value_or(SIZE_MAX))) {
            while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return false;
        }
        chunk = std::min(chunk, std::min(stall_after, stall_every_at->value_or(SIZE_MAX)) - offset);
        if (rate != 0) std::this_thread::sleep_for(std::chrono::microseconds(chunk * 1'000'000 / rate));
        if (stopping.load()) return false;
        std::lock_guard lock(write_mutex);
        return sink.write(body->data() + offset, chunk);
    };
    // Sends body[first, last] as a chunked body, at the route's pace.
    auto chunked_slice = [body, send](std::size_t first, std::size_t last) {
        return [first, last, send](std::size_t offset, httplib::DataSink& sink) {
            const std::size_t at = first + offset;
            if (at > last) {
                std::lock_guard lock(write_mutex);
                sink.done();
                return true;
            }
            return send(at, last + 1 - at, sink);
        };
    };
    const auto ranged = req.ranges.size() == 1;
    if (route.endless) {
        // No end, so no ranges either: every request gets the stream from its start.
        res.status = 200;
        res.set_chunked_content_provider(route.content_type.c_str(),
                                         [this, body](std::size_t, httplib::DataSink& sink) {
                                             if (stopping.load() || body->empty()) return false;
                                             std::lock_guard lock(write_mutex);
                                             return sink.write(body->data(), body->size());
                                         });
        return;
    }
    if (body->empty()) {
        res.status = 200;
        res.set_content("", route.content_type.c_str());
        return;
    }
    if (ranged && route.range_without_content_range) {
        res.status = 206;
        res.set_chunked_content_provider(route.content_type.c_str(), chunked_slice(0, body->size() - 1));
        return;
    }
    if (ranged && route.wrong_range_start) {
        res.status = 206;
        res.set_header("Content-Range",
                       "bytes 0-" + std::to_string(body->size() - 1) + "/" + std::to_string(body->size()));
        res.set_chunked_content_provider(route.content_type.c_str(), chunked_slice(0, body->size() - 1));
        return;
    }
    if (ranged && !route.ignore_range) {
        // The range is answered here, not by the server library (which
        // neither clamps a last byte beyond the end nor knows chunked
        // bodies): 206 with the part and its Content-Range, or 416.
        const auto size = static_cast<long long>(body->size());
        auto [first, last] = req.ranges[0];
        if (first < 0) {  // "bytes=-N": the last N bytes
            first = std::max<long long>(size - last, 0);
            last = last > 0 ? size - 1 : -1;
        } else if (last < 0 || last >= size) {
            last = size - 1;
        }
        if (first >= size || last < first) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                            (route.chunked ? std::string("*") : std::string(std::to_string(size))));
        if (route.chunked) {
            res.set_chunked_content_provider(route.content_type.c_str(), chunked_slice(static_cast<std::size_t>(first),
                                                                                       static_cast<std::size_t>(last)));
            return;
        }
        tell_library_of_no_range(req);
        const auto shift = static_cast<std::size_t>(first);
        res.set_content_provider(static_cast<std::size_t>(last - first + 1), route.content_type.c_str(),
                                 [send, shift](std::size_t offset, std::size_t len, httplib::DataSink& sink) {
                                     return send(shift + offset, len, sink);
                                 });
        return;
    }
    if (route.chunked) {
        res.status = 200;
        res.set_chunked_content_provider(route.content_type.c_str(), chunked_slice(0, body->size() - 1));
        return;
    }
    tell_library_of_no_range(req);  // also a Range the route ignores: 200 and the whole body
    res.status = 200;
    res.set_content_provider(body->size(), route.content_type.c_str(),
                             [send](std::size_t offset, std::size_t len, httplib::DataSink& sink) {
                                 return send(offset, len, sink);
                             });
}

TestServer::TestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<TestServer> TestServer::start(Tls tls) {
    auto impl = std::make_unique<Impl>();
    impl->tls = tls;
    if (tls == Tls::On) {
        impl->cert_dir = make_certificate();
        impl->server = std::make_unique<httplib::SSLServer>((impl->cert_dir / "cert.pem").c_str(),
                                                            (impl->cert_dir / "key.pem").c_str());
    } else {
        impl->server = std::make_unique<httplib::Server>();
    }
    Impl* raw = impl.get();
    // A stalled response holds its worker until the server stops, and a
    // client retries a stalled transfer on a new connection every few tens of
    // milliseconds: the library's default pool (one worker per core) can run
    // out, and a later request would then never be answered.
    impl->server->new_task_queue = [] { return new httplib::ThreadPool(256); };
    impl->server->Get(".*", [raw](const httplib::Request& req, httplib::Response& res) { raw->handle(req, res); });
    impl->port = impl->server->bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) throw std::runtime_error("test server could not bind");
    impl->thread = std::thread([raw] { raw->server->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs; wait for it.
    while (!impl->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::unique_ptr<TestServer>(new TestServer(std::move(impl)));
}

TestServer::~TestServer() {
    impl_->stopping = true;
    impl_->server->stop();
    impl_->thread.join();
    if (!impl_->cert_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(impl_->cert_dir, ignored);
    }
}

void TestServer::add(const std::string& path, Route route) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[path] = std::make_shared<const Route>(std::move(route));
}

std::string TestServer::url(std::string_view path_and_query) const {
    return std::string(impl_->tls == Tls::On ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
           std::string(path_and_query);
}

std::filesystem::path TestServer::ca_file() const { return impl_->cert_dir / "cert.pem"; }

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

int TestServer::port() const { return impl_->port; }

}  // namespace qv::http::testing
