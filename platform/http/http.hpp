#pragma once
// HTTP client over libcurl: plain downloads to a file, and the streaming
// download buffer (streaming_download.hpp) that serves reads and seeks of a
// response body while it downloads.
//
// Only http and https URLs are fetched (also across redirects); TLS peers and
// host names are always verified. Error texts never carry a URL's query,
// fragment or user info (signed URLs hold their signature in the query).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::http {

struct ClientOptions {
    // Limit for the TCP and TLS handshake; no limit on the whole transfer.
    std::chrono::milliseconds connect_timeout{5000};
    // Limit from the request to the response's head when opening a stream: a
    // server that takes the connection and never answers fails the open
    // instead of holding it for ever. The body has no limit.
    std::chrono::milliseconds response_timeout{15000};
    // Trust only the certificates in this PEM file instead of the system's
    // store (loopback servers in tests use a self-signed certificate).
    std::optional<std::filesystem::path> ca_file{};
};

enum class HttpErrorKind {
    InvalidUrl,        // not an absolute URL
    UnsupportedScheme, // anything but http or https
    Connect,           // resolving, connecting, connect timeout
    Tls,               // handshake or certificate verification
    Status,            // the server answered with a non-2xx status
    TooLarge,          // body longer than the allowed maximum
    Transfer,          // the connection failed while the body was read
    Timeout,           // the overall time limit of a download passed
    Storage,           // the local file could not be created or written
    Cancelled,
    InvalidSeek,       // negative position, or from the end of an unknown length
};

struct HttpError {
    HttpErrorKind kind;
    long status = 0;      // HTTP status for Status, else 0
    std::string message;  // display text, URLs without query
};

struct Response {
    long status = 0;                             // final HTTP status (2xx)
    std::optional<std::uint64_t> content_length; // as announced, if any
    std::string content_type;                    // empty when absent
    std::uint64_t bytes = 0;                     // body bytes received
};

struct DownloadOptions {
    ClientOptions client;
    // Refuse bodies longer than this (announced or received); none: no limit.
    std::optional<std::uint64_t> max_bytes{};
    // Limit for the whole request; none: no limit.
    std::optional<std::chrono::milliseconds> timeout{};
};

// Downloads url into the file at path (created or truncated). Only a 2xx
// answer with its body complete (and within max_bytes) is a success; on any
// failure the file is removed. Blocks the calling thread; thread-safe.
// Callers wanting an atomic result pass a temporary path and rename it.
std::expected<Response, HttpError> download_to_file(std::string_view url,
                                                    const std::filesystem::path& path,
                                                    const DownloadOptions& options = {});

// The URL for logs and error texts: scheme, host, port and path, without
// user info, query or fragment. A text that is not a URL is cut at the first
// '?' or '#'.
std::string redact_url(std::string_view url);

// text with every http:// or https:// URL in it redacted as above.
std::string redact_urls_in_text(std::string_view text);

// The normalised form of text when it parses as an absolute URL.
std::optional<std::string> parse_absolute_url(std::string_view text);

}  // namespace qv::http

// The streaming download buffer over open_stream.
#include "platform/http/streaming_download.hpp"  // IWYU pragma: export
