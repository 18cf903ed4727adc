/*
 * Cuts user info, query and fragment out of URLs before they are shown, and checks whether a text
 * is an absolute URL. redact_urls_in_text() finds http and https URLs in running text and passes
 * each through redact_url(), which works on the characters alone and so also copes with malformed
 * URLs. parse_absolute_url() leaves the judgement to libcurl's URL parser.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "platform/http/curl_common.hpp"
#include "platform/http/http.hpp"

namespace qv::http {

std::string redact_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::string(url.substr(0, url.find_first_of("?#")));
    }
    const auto authority_begin = scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", authority_begin);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    auto authority = url.substr(authority_begin, authority_end - authority_begin);
    // The last '@' counts, so a password that contains one is removed whole: "u:p@q@host" leaves
    // "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    auto path = url.substr(authority_end);
    path = path.substr(0, path.find_first_of("?#"));
    std::string out(url.substr(0, authority_begin));
    out.append(authority);
    out.append(path);
    return out;
}

std::string redact_urls_in_text(std::string_view text) {
    auto starts_url = [&](std::size_t i) {
        auto rest = text.substr(i);
        auto iequal = [](std::string_view a, std::string_view b) {
            return a.size() >= b.size() &&
                   std::equal(b.begin(), b.end(), a.begin(), [](char x, char y) {
                       return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
                   });
        };
        return iequal(rest, "http://") || iequal(rest, "https://");
    };
    auto ends_url = [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>';
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (starts_url(i)) {
            std::size_t j = i;
            while (j < text.size() && !ends_url(text[j])) ++j;
            auto url = text.substr(i, j - i);
            std::string_view trailer;
            // "(https://host/p?x)" keeps its closing parenthesis.
            if (url.ends_with(')') && url.find('(') == std::string_view::npos) {
                trailer = url.substr(url.size() - 1);
                url.remove_suffix(1);
            }
            out += redact_url(url);
            out += trailer;
            i = j;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Gives libcurl's normalised form, or nothing if parsing fails. Schemes libcurl cannot transfer
// are accepted, but a missing scheme is not guessed.
std::optional<std::string> parse_absolute_url(std::string_view text) {
    detail::ensure_curl_initialised();
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    const std::string s(text);
    std::optional<std::string> out;
    if (curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* normalised = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &normalised, 0) == CURLUE_OK && normalised != nullptr) {
            out = normalised;
            // The string belongs to libcurl and is released once copied.
            curl_free(normalised);
        }
    }
    curl_url_cleanup(u);
    return out;
}

}  // namespace qv::http
