#pragma once
// libcurl plumbing shared by the download functions (internal).
#include <curl/curl.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace qv::http::detail {

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

// Global libcurl initialisation, once per process, thread-safe.
void ensure_curl_initialised();

// A handle for url with our fixed policy: http/https only (redirects too),
// verified TLS, the connect timeout and CA file of options, no signals.
// errbuf (CURL_ERROR_SIZE bytes) receives libcurl's detail texts.
std::expected<EasyPtr, HttpError> make_easy(std::string_view url, const ClientOptions& options,
                                            char* errbuf);

// The error for a failed transfer; every URL in libcurl's texts redacted.
HttpError error_from_curl(CURLcode code, const char* errbuf, std::string_view url);

HttpError status_error(long status, std::string_view url);

inline bool is_success(long status) { return status >= 200 && status < 300; }

}  // namespace qv::http::detail
