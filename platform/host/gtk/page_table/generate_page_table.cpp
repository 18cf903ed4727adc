// Build-time tool: compresses every file below a page folder with Brotli and
// writes a C++ source holding them as one sorted, read-only table.
//   generate_page_table <page dir> <output.cpp>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string path;  // request path, "/assets/x.js"
    std::string content;
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& in) {
    std::size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
    if (out_size == 0) out_size = in.size() + 1024;
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const std::uint8_t*>(in.data()), &out_size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        return {};
    }
    out.resize(out_size);
    return out;
}

// Every byte as a three-digit octal escape: no ambiguity with what follows.
void write_literal(std::ostream& os, const std::string& bytes) {
    os << '"';
    int col = 0;
    char buf[5];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "\\%03o", c);
        os << buf;
        if (++col == 40) {
            os << "\"\n    \"";
            col = 0;
        }
    }
    os << '"';
}

std::string escape_path(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <page dir> <output.cpp>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    std::vector<Entry> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::string rel = fs::relative(it->path(), root).generic_string();
        entries.push_back({"/" + rel, read_all(it->path())});
    }
    if (ec) {
        std::fprintf(stderr, "cannot read %s: %s\n", root.c_str(), ec.message().c_str());
        return 1;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

    std::ostringstream os;
    os << "// Generated from " << escape_path(root.generic_string()) << "; do not edit.\n"
       << "#include \"platform/host/gtk/embedded_page.hpp\"\n\n"
       << "namespace qv::host::gtk {\nnamespace {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string packed = compress(entries[i].content);
        if (packed.empty() && !entries[i].content.empty()) {
            std::fprintf(stderr, "compression failed for %s\n", entries[i].path.c_str());
            return 1;
        }
        os << "constexpr std::size_t kSize" << i << " = " << entries[i].content.size() << ";\n";
        os << "constexpr char kFile" << i << "[] =\n    ";
        write_literal(os, packed);
        os << ";\n";
    }
    os << "constexpr EmbeddedFile kFiles[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        os << "    {\"" << escape_path(entries[i].path) << "\", "
           << "std::string_view(kFile" << i << ", sizeof kFile" << i << " - 1), kSize" << i << "},\n";
    }
    if (entries.empty()) os << "    {\"\", {}, 0},\n";
    os << "};\n}  // namespace\n\n"
       << "std::span<const EmbeddedFile> embedded_page_files() {\n"
       << "    return std::span<const EmbeddedFile>(kFiles, " << entries.size() << ");\n}\n\n"
       << "}  // namespace qv::host::gtk\n";

    // Write only when changed, so an unchanged page does not recompile.
    const std::string text = os.str();
    if (fs::exists(argv[2]) && read_all(argv[2]) == text) return 0;
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    return out ? 0 : 1;
}
