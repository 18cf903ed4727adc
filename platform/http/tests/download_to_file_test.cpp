/*
 * Runs download_to_file against loopback test servers and checks the result or error kind together
 * with what is left on disk. The fixture's cases run once over plain HTTP and once over TLS, each
 * with a new server and folder, while the standalone tests set up the servers that a refusal or
 * redirect needs. Several URLs carry a Signature query, and the error text is searched for it, so
 * a message that leaks the query fails the test. The last groups check URL redaction and parsing
 * on strings alone, with no server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/http/http.hpp"
#include "platform/http/test_server/test_server.hpp"
#include "platform/runtime/testing/time_scale.hpp"

namespace qv::http {
namespace {

using testing::Route;
using testing::TestServer;

// The i / 251 term keeps the bytes from repeating every 256, so a block that is lost, doubled or
// written at the wrong offset changes the comparison. Byte 0 is 0 but byte 256 is (256 * 131 + 1)
// & 0xff = 1, and a shift of 64 KiB, the test server's largest write, moves each value by 5 or 6.
std::string pattern_body(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
}

// A file that cannot be opened gives an empty string rather than an error, so a comparison with a
// non-empty body still fails.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// GoogleTest builds a new fixture object for each test and parameter, so a limit set in options by
// one test does not reach the next.
class DownloadToFile : public ::testing::TestWithParam<TestServer::Tls> {
protected:
    void SetUp() override {
        server = TestServer::start(GetParam());
        // A parameterised test's name holds a '/': flatten it so the folder is one level deep and
        // TearDown removes all of it.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::ranges::replace(name, '/', '_');
        // The process id keeps concurrent runs apart and the test name keeps the tests of one run
        // apart, as in "qv-dl-4242-WritesTheWholeBody_Plain".
        dir = std::filesystem::temp_directory_path() / ("qv-dl-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::create_directories(dir);
        // The server's certificate is self-signed, so the handshake succeeds only if the client is
        // given that certificate as its authority.
        if (GetParam() == TestServer::Tls::On) options.client.ca_file = server->ca_file();
        // A TLS handshake with the loopback server is slow under the sanitizers.
        options.client.connect_timeout = qv::test_time::scaled(options.client.connect_timeout);
    }
    // Runs after a failed ASSERT as well, so a test that stops early leaves no folder behind.
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::unique_ptr<TestServer> server;
    std::filesystem::path dir;
    DownloadOptions options;
};

// The route is registered without the query because the server looks routes up by path alone. At
// up to 64 KiB a write, the 300,000 bytes take at least five writes, so the pieces must also be
// joined in order.
TEST_P(DownloadToFile, WritesTheWholeBody) {
    const auto body = pattern_body(300'000);
    server->add("/a.jpg", Route{.body = body});
    auto r = download_to_file(server->url("/a.jpg?Signature=secret"), dir / "a", options);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->content_length, body.size());
    EXPECT_EQ(r->bytes, body.size());
    EXPECT_EQ(slurp(dir / "a"), body);
}

// No route is added, so the server answers 404. The message must keep the path, which tells what
// failed, but drop the query.
TEST_P(DownloadToFile, ErrorStatusFailsAndLeavesNoFileNorQuery) {
    auto r = download_to_file(server->url("/missing?Signature=secret"), dir / "a", options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Status);
    EXPECT_EQ(r.error().status, 404);
    EXPECT_EQ(r.error().message.find("Signature"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("/missing"), std::string::npos) << r.error().message;
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

TEST_P(DownloadToFile, BodyOverTheLimitIsRefused) {
    server->add("/sized", Route{.body = pattern_body(5000)});
    server->add("/chunked", Route{.body = pattern_body(5000), .chunked = true});
    // One byte less than the body. "/sized" announces its 5000 bytes, whereas "/chunked" sends no
    // Content-Length, so its excess can only show while the body is arriving; neither way may
    // leave a file.
    options.max_bytes = 4999;
    for (const char* path : {"/sized", "/chunked"}) {
        auto r = download_to_file(server->url(path), dir / "a", options);
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_EQ(r.error().kind, HttpErrorKind::TooLarge) << path;
        EXPECT_FALSE(std::filesystem::exists(dir / "a")) << path;
    }
    // The limit is inclusive: a body of exactly max_bytes passes. Being chunked, it reports no
    // content_length, and bytes alone gives the size.
    options.max_bytes = 5000;
    auto r = download_to_file(server->url("/chunked"), dir / "a", options);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_FALSE(r->content_length.has_value());
    EXPECT_EQ(r->bytes, 5000u);
}

// The generator's "Tls" or "Plain" ends each test name and so also becomes part of the fixture's
// folder name.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, DownloadToFile,
                         ::testing::Values(TestServer::Tls::Off, TestServer::Tls::On),
                         [](const auto& info) { return info.param == TestServer::Tls::On ? "Tls" : "Plain"; });

TEST(DownloadToFileRefusals, OnlyHttpAndHttpsAreFetched) {
    const auto path = std::filesystem::temp_directory_path() / "qv-dl-scheme";
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/x"}) {
        auto r = download_to_file(url, path);
        ASSERT_FALSE(r.has_value()) << url;
        EXPECT_EQ(r.error().kind, HttpErrorKind::UnsupportedScheme) << url;
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // Text without any scheme is a different error from a well-formed URL whose scheme is refused.
    auto r = download_to_file("not a url", path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::InvalidUrl);
}

// A transfer that began over https never continues in the clear: an
// https-to-http redirect is refused; one from http to https is followed.
TEST(DownloadToFileRedirects, KeepTheSchemeOfAnHttpsRequest) {
    auto tls = TestServer::start(TestServer::Tls::On);
    auto plain = TestServer::start(TestServer::Tls::Off);
    tls->add("/next", Route{.body = "over tls"});
    plain->add("/next", Route{.body = "in the clear"});
    tls->add("/to-http", Route{.status = 302, .location = plain->url("/next")});
    tls->add("/to-https", Route{.status = 302, .location = tls->url("/next")});
    plain->add("/to-https", Route{.status = 302, .location = tls->url("/next")});
    const auto dir = std::filesystem::temp_directory_path() / ("qv-dl-redirect-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    DownloadOptions options;
    // Set for the downloads that start at the plain server too, since their redirect ends at the
    // TLS one.
    options.client.ca_file = tls->ca_file();

    auto refused = download_to_file(tls->url("/to-http"), dir / "a", options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpErrorKind::UnsupportedScheme) << refused.error().message;
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    // The error alone would not show when the redirect was refused; the empty request list proves
    // that nothing was sent in the clear.
    EXPECT_TRUE(plain->requests().empty());

    // Covers https to https, then http to https. Both servers have a "/next" with different text,
    // so the body shows which one answered. The second pass downloads onto the file left by the
    // first.
    for (const auto* start : {tls.get(), plain.get()}) {
        auto followed = download_to_file(start->url("/to-https"), dir / "b", options);
        ASSERT_TRUE(followed.has_value()) << followed.error().message;
        EXPECT_EQ(slurp(dir / "b"), "over tls");
    }
    std::filesystem::remove_all(dir);
}

// ca_file is left unset, so the self-signed certificate has no trusted issuer. The failure must be
// reported as Tls, apart from the Connect kind of a refused connection.
TEST(DownloadToFileRefusals, UntrustedCertificateIsATlsError) {
    auto server = TestServer::start(TestServer::Tls::On);
    server->add("/a", Route{.body = "x"});
    const auto path = std::filesystem::temp_directory_path() / "qv-dl-tls";
    DownloadOptions options;
    options.client.connect_timeout = qv::test_time::scaled(options.client.connect_timeout);
    auto r = download_to_file(server->url("/a?Signature=secret"), path, options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Tls) << r.error().message;
    EXPECT_EQ(r.error().message.find("Signature"), std::string::npos);
}

TEST(DownloadToFileRefusals, RefusedConnectionIsAConnectError) {
    int port = 0;
    {
        // The inner scope destroys the server before the download starts, which leaves a port
        // number that was just valid but no longer has this listener.
        auto server = TestServer::start();
        port = server->port();
    }
    auto r = download_to_file("http://127.0.0.1:" + std::to_string(port) + "/a?Signature=s",
                              std::filesystem::temp_directory_path() / "qv-dl-refused");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Connect) << r.error().message;
    EXPECT_EQ(r.error().message.find("Signature"), std::string::npos);
}

struct RedactCase {
    const char* in;
    const char* out;
};

class Redact : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redact, DropsQueryFragmentAndUserInfo) { EXPECT_EQ(redact_url(GetParam().in), GetParam().out); }

// Between them the cases show that a port survives while user info goes, that a query is cut even
// when no path precedes it, and that text which is no URL still loses everything from the '?'.
// Tests are named by index, because GoogleTest names cannot hold the characters of a URL.
INSTANTIATE_TEST_SUITE_P(
    Urls, Redact,
    ::testing::Values(RedactCase{"https://cdn.example/s/1.mp3?Expires=1&Signature=abc", "https://cdn.example/s/1.mp3"},
                      RedactCase{"https://u:p@cdn.example:8443/a#frag", "https://cdn.example:8443/a"},
                      RedactCase{"https://cdn.example?Signature=abc", "https://cdn.example"},
                      RedactCase{"http://h/p", "http://h/p"}, RedactCase{"no url?secret", "no url"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The closing parenthesis ends the first URL, so it stays in the text while "?Signature=x" before
// it goes.
TEST(RedactText, EveryUrlInATextLosesItsQuery) {
    EXPECT_EQ(redact_urls_in_text("Failed (https://h/a?Signature=x) then http://g/b?Key-Pair-Id=y end"),
              "Failed (https://h/a) then http://g/b end");
}

// A query does not hinder parsing, but a path alone, an empty string and plain words are all
// rejected.
TEST(ParseUrl, OnlyAbsoluteUrlsParse) {
    EXPECT_TRUE(parse_absolute_url("https://cdn.example/a.mp3?Signature=x").has_value());
    EXPECT_FALSE(parse_absolute_url("/relative/path").has_value());
    EXPECT_FALSE(parse_absolute_url("").has_value());
    EXPECT_FALSE(parse_absolute_url("not a url").has_value());
}

}  // namespace
}  // namespace qv::http
