/*
 * Once the temporary file exists, every failing step unlinks it before returning its error text.
 */
#include "platform/runtime/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::runtime {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::expected<void, std::string> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                       std::string_view temporary_prefix) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create " + target.parent_path().string() + ": " + ec.message());
    // Same folder as the target, because rename cannot cross file systems.
    std::string tmpl = (target.parent_path() / (std::string(temporary_prefix) + target.filename().string() + ".tmp-XXXXXX")).string();
    // mkostemp overwrites the XXXXXX in tmpl with the name it picked, so the later unlink and
    // rename act on the file it created.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected("Failed to create a temporary file for " + target.string() + ": " + errno_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // May take fewer bytes than asked: if 4 of 10 go out, done becomes 4 and the next call
        // sends the other 6.
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close and unlink can overwrite errno.
            const int err = errno;
            ::close(fd);
            ::unlink(tmpl.c_str());
            return std::unexpected("Failed to write " + target.string() + ": " + errno_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // Must precede the rename, or a crash could leave the target's name on incomplete contents.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        return std::unexpected("Failed to write " + target.string() + ": " + errno_text(err));
    }
    // Not retried on failure: the descriptor may already be released and reused by another thread.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return std::unexpected("Failed to write " + target.string() + ": " + errno_text(err));
    }
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return std::unexpected("Failed to replace " + target.string() + ": " + errno_text(err));
    }
    return {};
}

}  // namespace qv::runtime
