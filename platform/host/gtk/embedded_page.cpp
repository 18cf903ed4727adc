/*
 * Answers request paths from a sorted table of Brotli-compressed files. PageTable::serve turns a
 * path into a list of candidates, find looks each one up by binary search, and the first hit is
 * decompressed and labelled with the content type of its extension. The table only borrows the
 * entries, so they must outlive it.
 */
#include "platform/host/gtk/embedded_page.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace qv::host::gtk {

std::string_view to_string(ServeError e) {
    switch (e) {
        case ServeError::NotFound: return "not found";
        case ServeError::Corrupt: return "corrupt page entry";
    }
    return "unknown";
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    }};
    // Only the last path segment is searched for a dot, so "/v1.2/readme" gets the fallback type
    // instead of one for ".2/readme".
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(name.substr(dot));
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : kTypes) {
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

std::expected<std::string, ServeError> decompress(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    // Holds the buffer's capacity on the way in and the number of bytes written on the way out.
    // Content longer than file.size fails in the decoder; shorter content is caught by the
    // comparison.
    std::size_t decoded = file.size;
    const auto rc = BrotliDecoderDecompress(file.brotli.size(), reinterpret_cast<const std::uint8_t*>(file.brotli.data()),
                                            &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) return std::unexpected(ServeError::Corrupt);
    return out;
}

PageTable::PageTable(std::span<const EmbeddedFile> files) : files_(files) {}

const EmbeddedFile* PageTable::find(std::string_view path) const {
    // Needs files_ sorted by path in string_view order; an unsorted table would make existing
    // entries seem absent.
    const auto it = std::ranges::lower_bound(files_, path, {}, &EmbeddedFile::path);
    if (it == files_.end() || it->path != path) return nullptr;
    return &*it;
}

std::expected<ServedFile, ServeError> PageTable::serve(std::string_view request_path) const {
    std::string path(request_path.empty() ? "/" : request_path);
    if (path.front() != '/') path.insert(path.begin(), '/');
    std::string dir = path;
    if (dir.back() == '/') dir.pop_back();
    // "/library/7" tries itself, "/library/7.html", "/library/7/index.html" and then
    // "/index.html". For "/", dir is empty, so the third candidate is already "/index.html".
    const std::array<std::string, 4> candidates{path, path + ".html", dir + "/index.html", "/index.html"};
    for (const auto& candidate : candidates) {
        if (const EmbeddedFile* file = find(candidate)) {
            auto body = decompress(*file);
            // A corrupt entry ends the search; falling through to the start page would hide the
            // damage.
            if (!body) return std::unexpected(body.error());
            // The type follows the entry that answered: "/library/7" served from "/index.html" is
            // text/html.
            return ServedFile{candidate, std::string(content_type_for(candidate)), std::move(*body)};
        }
    }
    return std::unexpected(ServeError::NotFound);
}

}  // namespace qv::host::gtk
