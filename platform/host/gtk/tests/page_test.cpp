/*
 * Checks the page host's parts without opening a window: serving from a compressed page table, the
 * permission gate, the content security policy and the start-up options. The table tests mostly
 * run on a small fixture compressed in memory, and one runs on the table built into the program.
 * Routes and gate decisions are value-parameterised, so each row runs as its own test. Option
 * tests pass a lookup function in place of the process environment, which keeps results
 * independent of the machine.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "platform/host/gtk/csp.hpp"
#include "platform/host/gtk/embedded_page.hpp"
#include "platform/host/gtk/gtk.hpp"
#include "platform/host/gtk/permission_gate.hpp"

namespace qv::host::gtk {
namespace {

// A small page table built the way the generator builds it.
class Fixture {
public:
    // Each file adds two strings to storage_, path then compressed bytes, and one entry that views
    // them. A copied Fixture would hold views into the source's strings, so the original would
    // have to outlive it.
    Fixture(std::initializer_list<std::pair<std::string, std::string>> files) {
        for (const auto& [path, content] : files) {
            std::size_t size = BrotliEncoderMaxCompressedSize(content.size()) + 16;
            std::string packed(size, '\0');
            // size goes in as the buffer's capacity and comes back as the compressed length, which
            // is why packed is cut to size afterwards.
            BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                                  reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                                  reinterpret_cast<std::uint8_t*>(packed.data()));
            packed.resize(size);
            storage_.push_back(path);
            storage_.push_back(std::move(packed));
            // Taken only after both pushes, so the views refer to the stored strings and not to
            // the local packed. For the first file these are elements 0 and 1. The third field is
            // the uncompressed length.
            entries_.push_back({storage_[storage_.size() - 2], storage_.back(), content.size()});
        }
        // The files may be listed in any order; sorting by path gives the order the generator
        // writes.
        std::ranges::sort(entries_, {}, &EmbeddedFile::path);
    }
    std::span<const EmbeddedFile> files() const { return entries_; }

private:
    // Appending to a deque leaves existing elements where they are. A vector could move its
    // strings while growing, and short strings keep their characters inside the object, so earlier
    // views would dangle.
    std::deque<std::string> storage_;  // stable addresses
    std::vector<EmbeddedFile> entries_;
};

const Fixture& page() {
    // Built on the first call and kept until exit, so spans from files() stay valid in every test.
    // The help and docs entries exist for the requests that leave out ".html" or "index.html".
    static const Fixture fixture{
        {"/index.html", "<!doctype html><div id=root></div>"},
        {"/assets/index-CDKN2Oex.js", "console.log('page')"},
        {"/assets/index-CpUJz0ga.css", "body{}"},
        {"/assets/quorvalune.svg", "<svg/>"},
        {"/assets/m-quorvalune.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
        {"/favicon.ico", "ico"},
        {"/help.html", "help"},
        {"/docs/index.html", "docs"},
    };
    return fixture;
}

struct ServeCase {
    const char* request;
    // Path of the table entry expected to answer, which differs from the request when a fallback
    // applies.
    const char* served;
    const char* content_type;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ServeCase. Failures then show the request instead of raw bytes.
void PrintTo(const ServeCase& c, std::ostream* os) { *os << c.request; }

class Serving : public ::testing::TestWithParam<ServeCase> {};

TEST_P(Serving, AnswersFromTheTableWithFallbacksToIndex) {
    PageTable table(page().files());
    auto served = table.serve(GetParam().request);
    // Stops the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, GetParam().served);
    EXPECT_EQ(served->content_type, GetParam().content_type);
    // The expected body comes from the same table, so a row needs only the path. Each served path
    // must name an entry in page(), since the result of find is dereferenced without a check.
    auto expected = decompress(*table.find(GetParam().served));
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(served->body, *expected);
}

// The rows go from exact matches to fallbacks: "/help" finds "/help.html", "/docs" with or without
// a slash finds "/docs/index.html", and the rest get "/index.html". That includes a missing
// script, which is answered as text/html: the type follows the entry served, not the extension
// requested.
INSTANTIATE_TEST_SUITE_P(
    Routes, Serving,
    ::testing::Values(ServeCase{"/index.html", "/index.html", "text/html"},
                      ServeCase{"/assets/index-CDKN2Oex.js", "/assets/index-CDKN2Oex.js", "text/javascript"},
                      ServeCase{"/assets/index-CpUJz0ga.css", "/assets/index-CpUJz0ga.css", "text/css"},
                      ServeCase{"/assets/quorvalune.svg", "/assets/quorvalune.svg", "image/svg+xml"},
                      ServeCase{"/assets/m-quorvalune.png", "/assets/m-quorvalune.png", "image/png"},
                      ServeCase{"/favicon.ico", "/favicon.ico", "image/x-icon"},
                      ServeCase{"/help", "/help.html", "text/html"},
                      ServeCase{"/docs", "/docs/index.html", "text/html"},
                      ServeCase{"/docs/", "/docs/index.html", "text/html"},
                      ServeCase{"/", "/index.html", "text/html"},
                      ServeCase{"", "/index.html", "text/html"},
                      ServeCase{"/zones/selection", "/index.html", "text/html"},
                      ServeCase{"/playlist/42", "/index.html", "text/html"},
                      ServeCase{"/assets/missing.js", "/index.html", "text/html"}));

TEST(PageTable, BinaryContentSurvivesAndMissingIndexIsNotFound) {
    PageTable table(page().files());
    // The length 10 is given explicitly because the data ends in two zero bytes; built from the
    // bare literal, the string would stop at the first zero and hold 8.
    EXPECT_EQ(table.serve("/assets/m-quorvalune.png")->body, std::string("\x89PNG\r\n\x1a\n\0\0", 10));

    // Without "/index.html" the last fallback has nothing to serve, so an unknown path becomes an
    // error.
    const Fixture no_index{{"/app.js", "x"}};
    PageTable bare(no_index.files());
    EXPECT_EQ(bare.serve("/elsewhere").error(), ServeError::NotFound);
}

TEST(PageTable, CorruptEntryIsAnErrorNotGarbage) {
    // The path matches but the bytes do not decode, so the error must be Corrupt and not NotFound.
    // The table only views this object, which therefore has to outlive it.
    const EmbeddedFile broken{"/index.html", "not brotli at all", 100};
    PageTable table(std::span<const EmbeddedFile>(&broken, 1));
    EXPECT_EQ(table.serve("/index.html").error(), ServeError::Corrupt);
}

TEST(PageTable, GeneratedTableIsSortedAndHoldsAnEntryDocument) {
    const auto files = embedded_page_files();
    // The generator writes a placeholder row for an empty page folder but returns a span of length
    // 0, so this catches a build made from an empty folder.
    ASSERT_FALSE(files.empty());
    EXPECT_TRUE(std::ranges::is_sorted(files, {}, &EmbeddedFile::path));
    PageTable table(files);
    auto index = table.serve("/index.html");
    ASSERT_TRUE(index.has_value());
    // Looking for readable text in the body shows that the entry was decompressed, not merely
    // found.
    EXPECT_NE(index->body.find("<title>Quorvalune</title>"), std::string::npos);
}

// --- permission gate -----------------------------------------------------------

struct GateCase {
    const char* command;
    const char* label;
    const char* origin;
    bool allowed;
};
// Several rows share a command and differ only in window or origin, so all three are printed.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.command << " from " << c.label << " " << c.origin; }

class Gate : public ::testing::TestWithParam<GateCase> {};

TEST_P(Gate, GrantsOnlyThePagesCapability) {
    PermissionGate gate("quorvalune-page://app");
    const auto& c = GetParam();
    auto result = gate.check(c.command, Caller{c.label, c.origin});
    // error() may be called only on a refusal, hence the condition; when a row that should pass is
    // refused, the message shows the gate's reason.
    EXPECT_EQ(result.has_value(), c.allowed) << (result ? "" : result.error());
}

// Must equal the origin given to the gate in the test above, or every row expected to pass would
// be refused.
constexpr const char* kPage = "quorvalune-page://app";
INSTANTIATE_TEST_SUITE_P(
    Commands, Gate,
    ::testing::Values(GateCase{"load", "main", kPage, true}, GateCase{"get_speakers", "main", kPage, true},
                      GateCase{"plugin:store|get", "main", kPage, true},
                      GateCase{"plugin:store|set_member", "main", kPage, true},
                      GateCase{"plugin:event|listen", "main", kPage, true},
                      GateCase{"plugin:deep-link|get_current", "main", kPage, true},
                      GateCase{"plugin:opener|open_url", "main", kPage, true},
                      GateCase{"plugin:os|os_type", "main", kPage, true},
                      GateCase{"plugin:process|restart", "main", kPage, true},
                      GateCase{"plugin:updater|check", "main", kPage, true},
                      GateCase{"plugin:app|version", "main", kPage, true},
                      GateCase{"plugin:auth-tokens|save", "main", kPage, true},
                      GateCase{"plugin:auth-tokens|read", "main", kPage, true},
                      GateCase{"plugin:auth-tokens|delete", "main", kPage, true},
                      GateCase{"plugin:updater|download_and_install", "main", kPage, true},
                      // refused: not granted
                      GateCase{"plugin:process|exit", "main", kPage, false},
                      GateCase{"plugin:fs|write_file", "main", kPage, false},
                      GateCase{"plugin:shell|execute", "main", kPage, false},
                      // refused: plug-ins the host does not have
                      GateCase{"plugin:fs|read_file", "main", kPage, false},
                      GateCase{"plugin:http|fetch", "main", kPage, false},
                      GateCase{"plugin:shell|open", "main", kPage, false},
                      GateCase{"plugin:websocket|connect", "main", kPage, false},
                      GateCase{"plugin:log|log", "main", kPage, false},
                      GateCase{"plugin:store", "main", kPage, false}, GateCase{"plugin:|get", "main", kPage, false},
                      GateCase{"plugin:store|", "main", kPage, false},
                      GateCase{"plugin:nope|get", "main", kPage, false},
                      // refused: wrong window or origin, whatever the command
                      GateCase{"plugin:store|get", "other", kPage, false},
                      GateCase{"load", "main", "https://evil.example", false},
                      GateCase{"plugin:app|version", "main", "https://app", false},
                      GateCase{"plugin:app|version", "main", "", false}));

TEST(OriginOf, KeepsSchemeAndHostOnly) {
    EXPECT_EQ(origin_of("quorvalune-page://app/zones/selection?x=1"), "quorvalune-page://app");
    EXPECT_EQ(origin_of("QUORVALUNE-PAGE://APP/"), "quorvalune-page://app");
    EXPECT_EQ(origin_of("https://example.com:8443#x"), "https://example.com:8443");
    // The text begins with the page's own origin, yet the host is what follows the sign; the
    // result must be empty, not a shortened match.
    EXPECT_EQ(origin_of("quorvalune-page://app@evil.example/"), "");
    EXPECT_EQ(origin_of("about:blank"), "");
}

// --- content security policy ------------------------------------------------------

TEST(Csp, AllowsThePageAndTheConfiguredServicesOnly) {
    // Blanks and commas separate items. The trailing slash is dropped, "javascript:x" and "*" are
    // rejected, and the repeated first origin is kept once. The item with a semicolon is dropped
    // whole, because in a policy that character would start a new directive.
    const auto origins = parse_service_origins("https://api.example.com, http://127.0.0.1:4000/ javascript:x "
                                               "https://x.example.com;script-src * https://api.example.com");
    ASSERT_EQ(origins, (std::vector<std::string>{"https://api.example.com", "http://127.0.0.1:4000"}));
    const auto csp = content_security_policy("quorvalune-page://app", origins);
    EXPECT_NE(csp.find("default-src 'self' quorvalune-page://app;"), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self' quorvalune-page://app;"), std::string::npos) << csp;
    // Each service also appears with its WebSocket scheme, https as wss and http as ws, port
    // unchanged. The closing semicolon in the searched text proves that nothing else follows in
    // the list.
    EXPECT_NE(csp.find("connect-src 'self' quorvalune-page://app https://api.example.com wss://api.example.com "
                       "http://127.0.0.1:4000 ws://127.0.0.1:4000;"),
              std::string::npos)
        << csp;
    EXPECT_NE(csp.find("frame-src 'none'"), std::string::npos);
    EXPECT_EQ(csp.find('*'), std::string::npos);
}

TEST(Options, ServiceUrlPointsThePageAtTheServiceAndLetsItReachIt) {
    // With no variable set, the page configuration is an empty string, not an empty JSON object.
    const auto none = options_from({"quorvalune"}, [](const char*) -> std::optional<std::string> { return std::nullopt; });
    EXPECT_EQ(none.page_config, "");
    EXPECT_FALSE(none.gpu_compositing);
    const auto options = options_from({"quorvalune", "--automation"}, [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "QUORVALUNE_SERVICE_URL") return "http://127.0.0.1:41234/";
        return std::nullopt;
    });
    EXPECT_TRUE(options.automation);
    // Parsed before comparing, so key order and spacing do not matter. The slash at the end of the
    // variable must go before "/api" is appended, or the endpoint would hold two slashes. The port
    // is a number, not a string.
    EXPECT_EQ(nlohmann::json::parse(options.page_config),
              (nlohmann::json{{"ENDPOINT", "http://127.0.0.1:41234/api"},
                              {"IMAGE_URL", "http://127.0.0.1:41234"},
                              {"WEB_APP_URL", "http://127.0.0.1:41234"},
                              {"TYPESENSE", {{"HOST", "127.0.0.1"}, {"PORT", 41234}, {"TLS", false}}}}));
    EXPECT_NE(std::find(options.service_origins.begin(), options.service_origins.end(), "http://127.0.0.1:41234"),
              options.service_origins.end());
}

// Only the exact text "1" counts; a variable that is set but empty leaves the feature off, just
// like an unset one.
TEST(Options, GpuCompositingIsOnlyTurnedOnByOne) {
    for (const auto& [value, expected] : std::vector<std::pair<std::string, bool>>{{"1", true}, {"0", false}, {"", false}, {"yes", false}}) {
        const auto options = options_from({"quorvalune"}, [&](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "QUORVALUNE_GPU_COMPOSITING") return value;
            return std::nullopt;
        });
        // The quotes make the empty value visible in a failure message.
        EXPECT_EQ(options.gpu_compositing, expected) << "'" << value << "'";
    }
}

TEST(Options, SearchSettingsComeFromTheServiceWebRoot) {
    struct Case {
        std::string root;
        nlohmann::json expected;
    };
    // A missing port becomes 443 for https and 80 for http, a path is ignored, and an IPv6 host
    // loses its brackets. The nullptr rows expect JSON null: another scheme, an empty host, port
    // 0, a port above 65535, and digits followed by a letter.
    const std::vector<Case> cases{
        {"http://127.0.0.1:41234", {{"HOST", "127.0.0.1"}, {"PORT", 41234}, {"TLS", false}}},
        {"https://music.example.com", {{"HOST", "music.example.com"}, {"PORT", 443}, {"TLS", true}}},
        {"http://localhost/base", {{"HOST", "localhost"}, {"PORT", 80}, {"TLS", false}}},
        {"http://[::1]:8080", {{"HOST", "::1"}, {"PORT", 8080}, {"TLS", false}}},
        {"ftp://127.0.0.1:21", nullptr},
        {"http://:8080", nullptr},
        {"http://127.0.0.1:0", nullptr},
        {"http://127.0.0.1:99999", nullptr},
        {"http://127.0.0.1:80x", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(search_settings(c.root), c.expected) << c.root;
}

}  // namespace
}  // namespace qv::host::gtk
