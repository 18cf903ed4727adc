/*
 * Sets up libcurl handles under one policy and turns failures into the client's own errors. A
 * download first gets its handle from make_easy, which rejects a bad URL before a handle exists,
 * and then performs the transfer. If that fails, the result code and the same error buffer go to
 * error_from_curl. Addresses pass through redaction before they enter a message.
 */
#include "platform/http/curl_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace qv::http::detail {

void ensure_curl_initialised() {
    static std::once_flag once;
    // The flag makes concurrent first callers wait until the one initialisation is done, so none
    // of them creates a handle too early.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

// The caller's errbuf must stay alive as long as the handle may use it, because libcurl keeps the
// pointer. Strings such as the URL and the CA path are copied by libcurl, so the locals here may
// go.
std::expected<EasyPtr, HttpError> make_easy(std::string_view url, const ClientOptions& options, char* errbuf) {
    ensure_curl_initialised();
    const std::string text(url);
    const auto scheme_end = text.find("://");
    // The separator is required as well as a successful parse, because the scheme is cut out at
    // its position just below.
    if (!parse_absolute_url(text) || scheme_end == std::string::npos) {
        return std::unexpected(HttpError{HttpErrorKind::InvalidUrl, 0,
                                         fmt::format("invalid URL: {}", redact_url(text))});
    }
    const auto scheme = lower(std::string_view(text).substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") {
        return std::unexpected(HttpError{HttpErrorKind::UnsupportedScheme, 0,
                                         fmt::format("unsupported URL scheme \"{}\": {}", scheme, redact_url(text))});
    }
    EasyPtr easy(curl_easy_init());
    if (!easy) {
        return std::unexpected(HttpError{HttpErrorKind::Connect, 0, "could not create an HTTP handle"});
    }
    CURL* h = easy.get();
    // Emptied so that a failure without a detail text does not make error_from_curl read
    // uninitialised bytes.
    errbuf[0] = '\0';
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, text.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A transfer that begins over https is never continued in the clear.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // A longer chain of redirects fails the transfer, which also ends redirect loops.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate matches the host name. The peer check above covers
    // only the chain of trust.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifndef NDEBUG
    // Prints signed query strings: debug builds only.
    if (std::getenv("QV_CURL_VERBOSE")) curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
#endif
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (options.ca_file) {
        curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
        // Clears the default certificate directory. Otherwise certificates found there would be
        // accepted besides those in the given file.
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    return easy;
}

// Codes not listed keep the kind Transfer, for example too many redirects. A null or empty errbuf
// is allowed and just leaves out the detail in brackets.
HttpError error_from_curl(CURLcode code, const char* errbuf, std::string_view url) {
    HttpErrorKind kind = HttpErrorKind::Transfer;
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL: kind = HttpErrorKind::UnsupportedScheme; break;
        case CURLE_URL_MALFORMAT: kind = HttpErrorKind::InvalidUrl; break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT: kind = HttpErrorKind::Connect; break;
        case CURLE_OPERATION_TIMEDOUT: kind = HttpErrorKind::Timeout; break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS: kind = HttpErrorKind::Tls; break;
        // libcurl reports this when the write callback accepts fewer bytes than it was given. A
        // caller whose callback stops for another reason must check its own error first.
        case CURLE_WRITE_ERROR: kind = HttpErrorKind::Storage; break;
        case CURLE_ABORTED_BY_CALLBACK: kind = HttpErrorKind::Cancelled; break;
        default: break;
    }
    std::string detail = (errbuf != nullptr && errbuf[0] != '\0') ? std::string(errbuf) : std::string();
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    std::string message = fmt::format("error sending request for url ({}): {}", redact_url(url),
                                      curl_easy_strerror(code));
    if (!detail.empty()) message += fmt::format(" ({})", detail);
    // The whole message is redacted again, because libcurl's detail may contain an address of its
    // own.
    return HttpError{kind, 0, redact_urls_in_text(message)};
}

HttpError status_error(long status, std::string_view url) {
    return HttpError{HttpErrorKind::Status, status,
                     fmt::format("HTTP status {} for url ({})", status, redact_url(url))};
}

}  // namespace qv::http::detail
