/*
 * Checks how TestServer answers Range requests, using libcurl directly so that the result does not
 * depend on the download code tested against the same server. get() performs one request, its two
 * callbacks collect the body and the Content-Range value in an Answer, and the tests compare that
 * with the part of the body they expect.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>

#include "platform/http/test_server/test_server.hpp"

namespace qv::http {
namespace {

using testing::Route;
using testing::TestServer;

// What a test needs of one response. The status is a long because libcurl writes the response code
// through a pointer to long.
struct Answer {
    long status = 0;
    std::string content_range;  // empty when absent
    std::string body;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// number of bytes given would make it abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Called for one header line at a time, line break included. "Content-Range: bytes 100-199/5000"
// followed by CR LF is stored as "bytes 100-199/5000"; other lines are passed over.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* out) {
    // Copied because the data from libcurl is not null-terminated. The comparison ignores case, as
    // header names do.
    std::string line(data, size * count);
    constexpr std::string_view name = "content-range:";
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.data(), name.size()) == 0) {
        auto value = line.substr(name.size());
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        *static_cast<std::string*>(out) = value;
    }
    return size * count;
}

// `range` is given without a unit, such as "100-199", since libcurl adds "bytes=" itself. Empty
// means no Range header at all. A status such as 416 still counts as a completed transfer here, so
// tests check the status themselves.
Answer get(const std::string& url, const std::string& range) {
    Answer a;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.content_range);
    if (!range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    curl_easy_cleanup(h);
    return a;
}

// Every route answers a Range as a careful server does: the part it asked
// for with a Content-Range that says where it lies, 416 past the end, or
// (where the route ignores Range) 200 and the whole body.
TEST(TestServerRanges, EveryRouteAnswersRangesCorrectly) {
    std::string body(5000, '\0');
    // Adding i / 256 keeps bytes 256 apart from being equal: byte 0 is 0 and byte 256 is 1. A part
    // cut at the wrong place then differs.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 256);
    auto server = TestServer::start();
    server->add("/plain", Route{.body = body});
    server->add("/chunked", Route{.body = body, .chunked = true});
    server->add("/throttled", Route{.body = body, .bytes_per_second = 1'000'000});
    server->add("/chunked-throttled", Route{.body = body, .chunked = true, .bytes_per_second = 1'000'000});
    server->add("/ignores", Route{.body = body, .ignore_range = true});

    struct Case {
        std::string range;
        long status;
        std::size_t first;  // of the body sent (status 206)
        std::size_t length;
    };
    // The last byte is 4999. "4000-99999" is therefore cut to 1000 bytes, "-50" starts at 5000 -
    // 50 = 4950, "-9999" asks for more than there is and gets everything, and "5000-" begins just
    // past the end and gets 416.
    const Case cases[] = {
        {"", 200, 0, 5000},           {"0-", 206, 0, 5000},        {"100-", 206, 100, 4900},
        {"100-199", 206, 100, 100},   {"4999-", 206, 4999, 1},      {"4000-99999", 206, 4000, 1000},
        {"-50", 206, 4950, 50},       {"-9999", 206, 0, 5000},      {"5000-", 416, 0, 0},
        {"70000-80000", 416, 0, 0},
    };
    for (const std::string path : {"/plain", "/chunked", "/throttled", "/chunked-throttled"}) {
        const bool chunked = path.find("chunked") != std::string::npos;
        for (const auto& c : cases) {
            SCOPED_TRACE(path + " Range: " + c.range);
            const auto a = get(server->url(path), c.range);
            EXPECT_EQ(a.status, c.status);
            if (c.status == 416) {
                EXPECT_EQ(a.content_range, "bytes */5000");
                continue;
            }
            EXPECT_TRUE(a.body == body.substr(c.first, c.length)) << a.body.size() << " bytes";
            if (c.status == 200) {
                EXPECT_EQ(a.content_range, "");
                continue;
            }
            // The last position is inclusive, hence the - 1: first 100 and length 100 give "bytes
            // 100-199/5000". A chunked route does not announce its total and puts "*" there.
            EXPECT_EQ(a.content_range, "bytes " + std::to_string(c.first) + "-" +
                                           std::to_string(c.first + c.length - 1) + "/" +
                                           (chunked ? std::string("*") : std::string("5000")));
        }
    }
    for (const auto& range : {"", "100-", "100-199", "-50"}) {
        SCOPED_TRACE(std::string("/ignores Range: ") + range);
        const auto a = get(server->url("/ignores"), range);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.content_range, "");
        EXPECT_TRUE(a.body == body);
    }
}

// The route made to misbehave: a 206 whose body is the whole resource and
// which says nothing of where it lies.
TEST(TestServerRanges, PartWithoutContentRangeRoute) {
    auto server = TestServer::start();
    server->add("/bad", Route{.body = "0123456789", .range_without_content_range = true});
    // A correct part from 4 would be the six bytes "456789"; this route sends all ten under a 206.
    const auto ranged = get(server->url("/bad"), "4-");
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.content_range, "");
    EXPECT_EQ(ranged.body, "0123456789");
    const auto whole = get(server->url("/bad"), "");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "0123456789");
}

}  // namespace
}  // namespace qv::http
