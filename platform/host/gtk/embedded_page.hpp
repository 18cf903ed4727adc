#pragma once
// The page's files, compressed with Brotli into the executable at build time,
// and how a request path is answered from them.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qv::host::gtk {

// One file of the page. `brotli` is the compressed content, `size` the
// original length. Tables are sorted by `path` (a request path: "/index.html").
struct EmbeddedFile {
    std::string_view path;
    std::string_view brotli;
    std::size_t size;
};

// The table generated from the page's build output (or the built-in fallback
// page when the page was not built).
std::span<const EmbeddedFile> embedded_page_files();

struct ServedFile {
    std::string path;          // the table entry that answered
    std::string content_type;  // from the entry's extension
    std::string body;          // decompressed
};

enum class ServeError { NotFound, Corrupt };
std::string_view to_string(ServeError e);

// The content type implied by a file name's extension.
std::string_view content_type_for(std::string_view path);

// Decompresses one entry; fails on corrupt data or a size mismatch.
std::expected<std::string, ServeError> decompress(const EmbeddedFile& file);

class PageTable {
public:
    // `files` must stay alive and be sorted by path.
    explicit PageTable(std::span<const EmbeddedFile> files);

    const EmbeddedFile* find(std::string_view path) const;

    // Looks the path up; when absent tries path + ".html", path + "/index.html"
    // and last "/index.html", so a reload on any route starts the page there.
    std::expected<ServedFile, ServeError> serve(std::string_view request_path) const;

private:
    std::span<const EmbeddedFile> files_;
};

}  // namespace qv::host::gtk
