/*
 * Runs an HTTP server on a free loopback port, its accept loop on a thread of its own, and answers
 * from handlers set up in the constructor. The handlers run on the library's worker threads and
 * share the counts, the gate and the release flag with the test's thread under one mutex and one
 * condition variable. A request is counted before it waits, so a test can see it while its answer
 * is still pending. Destruction has to release the waiting requests before it stops the server and
 * joins the thread.
 */
#include "src/image_cache/tests/artwork_server_support.hpp"

#include <condition_variable>
#include <thread>

#include <httplib.h>

namespace qv::image_cache::testing {

struct ArtworkServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;  // protects counts and the gate
    std::condition_variable gate_cv;
    std::map<std::string, int> counts;
    int gate_target = 1;
    int gate_held = 0;
    std::chrono::milliseconds gate_limit{0};
    bool released = false;
    int held = 0;
};

namespace {

// The letters run from a to z and start over, so a body can be checked by its start and its
// length: 28 bytes end in "zab".
std::string body_of(std::size_t n) {
    std::string body(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    return body;
}

}  // namespace

ArtworkServer::ArtworkServer() : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    auto count = [&s](const httplib::Request& req) {
        std::lock_guard lock(s.mutex);
        ++s.counts[req.path];
    };
    s.server.Get(R"(/bytes/(\d+).*)", [&s, count](const httplib::Request& req, httplib::Response& res) {
        count(req);
        res.set_content(body_of(std::stoul(req.matches[1])), "image/png");
    });
    s.server.Get(R"(/status/(\d+))", [count](const httplib::Request& req, httplib::Response& res) {
        count(req);
        res.status = std::stoi(req.matches[1]);
        res.set_content("not an image", "text/plain");
    });
    s.server.Get(R"(/gate/(\d+))", [&s, count](const httplib::Request& req, httplib::Response& res) {
        count(req);
        {
            std::unique_lock lock(s.mutex);
            ++s.gate_held;
            s.gate_cv.notify_all();
            // The count is not lowered when a request leaves, so once the target is met later
            // requests pass at once, until set_gate() starts a new count.
            s.gate_cv.wait_for(lock, s.gate_limit, [&s] { return s.gate_held >= s.gate_target; });
        }
        res.set_content(body_of(std::stoul(req.matches[1])), "image/png");
    });
    s.server.Get(R"(/held/(\d+).*)", [&s, count](const httplib::Request& req, httplib::Response& res) {
        count(req);
        {
            std::unique_lock lock(s.mutex);
            ++s.held;
            s.gate_cv.wait(lock, [&s] { return s.released; });
            --s.held;
        }
        res.set_content(body_of(std::stoul(req.matches[1])), "image/png");
    });
    // Enough workers for many held requests and the ones that are not.
    s.server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Bound before the thread starts, so url() has its port once the constructor returns.
    s.port = s.server.bind_to_any_port("127.0.0.1");
    s.thread = std::thread([&s] { s.server.listen_after_bind(); });
    // stop() is lost on a server whose accept loop has not started yet.
    while (!s.server.is_running()) {
        std::this_thread::yield();
    }
}

ArtworkServer::~ArtworkServer() {
    // Must come before stop(): a worker waiting in /held/ has no time limit, and the accept loop
    // joins its workers before it returns, so join() would hang.
    release_held();
    impl_->server.stop();
    impl_->thread.join();
}

std::string ArtworkServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

int ArtworkServer::requests(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->counts.find(path);
    return it == impl_->counts.end() ? 0 : it->second;
}

int ArtworkServer::total_requests() const {
    std::lock_guard lock(impl_->mutex);
    int total = 0;
    for (const auto& [path, n] : impl_->counts) {
        total += n;
    }
    return total;
}

void ArtworkServer::set_gate(int waiting, std::chrono::milliseconds limit) {
    std::lock_guard lock(impl_->mutex);
    impl_->gate_target = waiting;
    impl_->gate_held = 0;
    impl_->gate_limit = limit;
}

void ArtworkServer::release_held() {
    std::lock_guard lock(impl_->mutex);
    impl_->released = true;
    impl_->gate_cv.notify_all();
}

int ArtworkServer::held() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->held;
}

}  // namespace qv::image_cache::testing
