/*
 * Reads a song from a file on disk through one POSIX descriptor. open must succeed before read or
 * seek, which otherwise return the not-initialized error. Reads and seeks share the descriptor's
 * file offset, so a seek sets where the next read starts. The destructor closes the descriptor.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "src/song/song.hpp"

namespace qv::song {

namespace {

IoError system_error(int err) {
    return IoError{err == ENOENT ? IoErrorKind::NotFound : IoErrorKind::Other,
                   fmt::format("{} (os error {})", std::strerror(err), err)};
}

cadro::IoError not_initialized() { return cadro::IoError{"Reader not initialized"}; }

}  // namespace

LocalSongReader::~LocalSongReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> LocalSongReader::open() {
    if (!song_.local_path) {
        return std::unexpected(
            IoError{IoErrorKind::NotFound, fmt::format("File path was not parsed for song {}", song_.id)});
    }
    struct stat st {};
    // Gives a failed lookup a message with the path in it; errors from the open below carry only
    // the system's text.
    if (::stat(song_.local_path->c_str(), &st) != 0) {
        return std::unexpected(
            IoError{IoErrorKind::NotFound, fmt::format("File not found at path: {}", song_.local_path->string())});
    }
    // Others may delete the file while it is open; reads go on through fd.
    const int fd = ::open(song_.local_path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error(errno));
    struct stat opened {};
    // Asks the descriptor, not the path, since the path may lead to another file by now.
    if (::fstat(fd, &opened) != 0) {
        // close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(system_error(err));
    }
    // O_RDONLY opens a directory without error, so it is turned away here.
    if (S_ISDIR(opened.st_mode)) {
        ::close(fd);
        return std::unexpected(system_error(EISDIR));
    }
    // The earlier descriptor goes only now, so a failed reopen leaves the reader on its old file.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(opened.st_size);
    return {};
}

std::expected<std::size_t, cadro::IoError> LocalSongReader::read(std::span<std::byte> buf) {
    if (fd_ < 0) return std::unexpected(not_initialized());
    for (;;) {
        const auto n = ::read(fd_, buf.data(), buf.size());
        // Zero means the end of the file, or an empty buf.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(cadro::IoError{system_error(errno).message});
    }
}

std::expected<std::uint64_t, cadro::IoError> LocalSongReader::seek(std::int64_t offset, cadro::SeekWhence whence) {
    if (fd_ < 0) return std::unexpected(not_initialized());
    int how = SEEK_SET;
    switch (whence) {
        case cadro::SeekWhence::Start:
            if (offset < 0) return std::unexpected(cadro::IoError{"invalid seek to a negative position"});
            how = SEEK_SET;
            break;
        case cadro::SeekWhence::End: how = SEEK_END; break;
        case cadro::SeekWhence::Current: how = SEEK_CUR; break;
    }
    // An offset of -100 from End in a 1000-byte file gives 900; a result below zero makes lseek
    // fail.
    const auto pos = ::lseek(fd_, static_cast<off_t>(offset), how);
    if (pos < 0) return std::unexpected(cadro::IoError{system_error(errno).message});
    return static_cast<std::uint64_t>(pos);
}

}  // namespace qv::song
