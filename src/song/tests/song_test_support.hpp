/*
 * Gives the song tests repeatable bodies, a way to drain a reader and compare digests, and the
 * process log as text. A test builds a body with pattern_body, serves or stores it, gets it back
 * through read_all and compares. LogCapture redirects the log while it lives; as the log is shared
 * by the process, one capture at a time.
 */
#pragma once
// Helpers shared by the song tests: a captured log, bodies and digests.
#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "src/song/song.hpp"

namespace qv::song::testing {

// The i / 251 term breaks the period of 256: byte 0 is 0, but byte 256 is 1. Data stored at a
// wrong offset therefore shows up.
inline std::string pattern_body(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
}

inline std::string sha256(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

// An error discards what was read before it; a read of 0 bytes is the end.
inline std::expected<std::string, cadro::IoError> read_all(cadro::SongReader& r, std::size_t chunk = 32 * 1024) {
    std::string out;
    std::vector<std::byte> buf(chunk);
    for (;;) {
        auto n = r.read(buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
}

// Every record of this process, at every level, into a file.
class LogCapture {
public:
    LogCapture() {
        path_ = std::filesystem::temp_directory_path() / fmt::format("qv-song-log-{}.log", ::getpid());
        std::filesystem::remove(path_);
        log::LogConfig config;
        config.max_level = log::Level::Trace;
        config.console = log::Console::None;
        config.file = path_;
        (void)log::init(std::move(config));
    }
    // Moves the log off the file before deleting it.
    ~LogCapture() {
        log::LogConfig config;
        config.console = log::Console::None;
        (void)log::init(std::move(config));
        std::filesystem::remove(path_);
    }
    std::string text() const {
        // Records still buffered would be missing from the file.
        log::flush();
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::filesystem::path path_;
};

}  // namespace qv::song::testing
