// minisign signatures checked with OpenSSL's Ed25519 and BLAKE2b-512.
//
// Public key file:  "untrusted comment: ..." then Base64("Ed" + key id[8] + key[32]).
// Signature file:   "untrusted comment: ..."
//                   Base64(algorithm[2] + key id[8] + signature[64])
//                   "trusted comment: <text>"
//                   Base64(Ed25519 over signature[64] + <text>)
// Algorithm "Ed" signs the file itself, "ED" its BLAKE2b-512 digest.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "plugins/updater/updater.hpp"

namespace qv::updater {
namespace {

using Bytes = std::vector<unsigned char>;

// Decodes standard Base64 in groups of four characters, after trimming spaces and line ends around
// the text. An empty text, a length not divisible by four or a foreign character inside gives
// nullopt, and the callers below use that to tell encoded text from plain text.
std::optional<Bytes> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // Padding counts only as the third or fourth character of the last group. Once one was
            // seen, pad > 0 refuses a different character after it, so "TQ=a" fails.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                v[j] = 0;
                ++pad;
            } else if (pad > 0 || (v[j] = value(c)) < 0) {
                return std::nullopt;
            }
        }
        // Four 6-bit values make 24 bits. "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100; the one
        // pad drops the last byte and leaves 4D 61.
        const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out.push_back(static_cast<unsigned char>(n >> 16));
        if (pad < 2) out.push_back(static_cast<unsigned char>(n >> 8));
        if (pad < 1) out.push_back(static_cast<unsigned char>(n));
    }
    return out;
}

// Splits at line feeds, drops one carriage return before each and leaves out empty lines, so an
// index into the result counts non-empty lines only. A last line without a line feed is kept.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The id only tells which key pair a signature claims to come from; the verification itself uses
// key alone.
struct PublicKey {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, 32> key{};
};

// Accepts two forms: the key line alone, or Base64 of the whole key file. The key line decodes
// straight to 42 bytes (2 of algorithm, 8 of id, 32 of key); a result of another shape is read as
// text that has the key line in it.
std::expected<PublicKey, std::string> parse_public_key(std::string_view configured) {
    auto decoded = base64_decode(configured);
    if (!decoded) return std::unexpected(std::string("the configured public key is not Base64"));
    auto raw = *decoded;
    if (!(raw.size() == 42 && raw[0] == 'E' && raw[1] == 'd')) {
        // Base64 of the whole key file: its key line is the one after the comment.
        const std::string text(raw.begin(), raw.end());
        std::optional<Bytes> key;
        for (const auto& line : lines_of(text)) {
            // Only the first line that is not the comment is tried. When it does not decode, key
            // stays empty and the lines after it are not looked at.
            if (line.starts_with("untrusted comment:")) continue;
            key = base64_decode(line);
            break;
        }
        if (!key) return std::unexpected(std::string("the configured public key is not a minisign key"));
        raw = *key;
    }
    if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd')
        return std::unexpected(std::string("the configured public key is not a minisign Ed25519 key"));
    PublicKey key;
    std::memcpy(key.id.data(), raw.data() + 2, 8);
    std::memcpy(key.key.data(), raw.data() + 10, 32);
    return key;
}

// signature must point to 64 bytes, since that length is fixed below; the caller checks the sizes
// first. A failure to set up OpenSSL counts as not verified.
bool ed25519_verify(const PublicKey& key, const unsigned char* signature, const unsigned char* message,
                    std::size_t length) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes internally, hence the null digest. OpenSSL offers it only through the
    // one-shot EVP_DigestVerify, so the whole message must be in memory.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature, 64, message, length) == 1;
}

// Reads the whole file behind `fd` from its start, in pieces, however far
// the descriptor's offset is.
template <class Piece>
std::expected<void, std::string> read_all(int fd, std::uint64_t max_bytes, Piece piece) {
    std::vector<unsigned char> buffer(1 << 16);
    std::uint64_t total = 0;
    while (true) {
        // The position comes from total and the descriptor's own offset is left alone, so the same
        // descriptor can be read again afterwards.
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string("the update file cannot be read"));
        if (n == 0) return {};
        total += static_cast<std::uint64_t>(n);
        // Tested before the piece is handed on: a file of exactly max_bytes passes, and with one
        // byte more the read ends without using the piece that crossed the limit.
        if (total > max_bytes) return std::unexpected(std::string("the update file is too large"));
        if (!piece(buffer.data(), static_cast<std::size_t>(n))) return std::unexpected(std::string("hashing the update failed"));
    }
}

// Hashes piece by piece, so memory stays at one 64 KiB buffer whatever the size of the file.
std::expected<Bytes, std::string> blake2b_of(int fd, std::uint64_t max_bytes) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
        return std::unexpected(std::string("BLAKE2b-512 is not available"));
    auto read = read_all(fd, max_bytes, [&](const unsigned char* data, std::size_t size) {
        return EVP_DigestUpdate(ctx.get(), data, size) == 1;
    });
    if (!read) return std::unexpected(read.error());
    Bytes digest(64);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != 64)
        return std::unexpected(std::string("hashing the update failed"));
    return digest;
}

// Serves algorithm "Ed", where the file's own bytes are the signed message. Memory grows with the
// file, up to about max_bytes.
std::expected<Bytes, std::string> contents_of(int fd, std::uint64_t max_bytes) {
    Bytes data;
    auto read = read_all(fd, max_bytes, [&](const unsigned char* piece, std::size_t size) {
        data.insert(data.end(), piece, piece + size);
        return true;
    });
    if (!read) return std::unexpected(read.error());
    return data;
}

}  // namespace

std::expected<void, std::string> verify_minisign(const std::filesystem::path& path, std::string_view public_key,
                                                 std::string_view signature, std::uint64_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string("the update file cannot be read"));
    // The descriptor stays owned by this overload; the one below does not close it, so the close
    // that follows covers success and failure alike.
    auto verified = verify_minisign(fd, public_key, signature, max_bytes);
    ::close(fd);
    return verified;
}

// Works from cheap to costly: the key and signature texts, then the key id, then the file, then
// the trusted comment. Success needs both signatures to verify. The caller keeps fd open and
// closes it.
std::expected<void, std::string> verify_minisign(int fd, std::string_view public_key, std::string_view signature,
                                                 std::uint64_t max_bytes) {
    auto key = parse_public_key(public_key);
    if (!key) return std::unexpected(key.error());

    // The manifest carries the signature file as Base64; the file's own text is taken too.
    std::string text(signature);
    // The text of a signature file has spaces and colons inside, so base64_decode refuses it and
    // text keeps the original.
    if (auto decoded = base64_decode(signature)) text.assign(decoded->begin(), decoded->end());
    const auto lines = lines_of(text);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
        return std::unexpected(std::string("the signature is not a minisign signature"));
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the second signature is 64
    // bare bytes. The fixed offsets below rely on these sizes.
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return std::unexpected(std::string("the signature is not a minisign signature"));
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    const bool plain = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !plain) return std::unexpected(std::string("the signature's algorithm is not supported"));
    // A different id is reported before the file is read and gets a message of its own. An equal
    // id proves nothing yet.
    if (std::memcmp(sig->data() + 2, key->id.data(), 8) != 0)
        return std::unexpected(std::string("the update is signed with another key"));

    // With a prehashed signature the signed message is the 64-byte digest, not the file.
    auto message = prehashed ? blake2b_of(fd, max_bytes) : contents_of(fd, max_bytes);
    if (!message) return std::unexpected(message.error());
    if (!ed25519_verify(*key, sig->data() + 10, message->data(), message->size()))
        return std::unexpected(std::string("the update's signature does not verify"));

    // The view points into lines, which outlives it. The prefix was checked above, and the text
    // after it may be empty.
    const std::string_view trusted = std::string_view(lines[2]).substr(std::strlen("trusted comment: "));
    // The second signature covers the first one followed by the comment text, which ties the
    // comment to this signature: it cannot be paired with another.
    Bytes signed_comment(sig->begin() + 10, sig->end());
    signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
    if (!ed25519_verify(*key, global->data(), signed_comment.data(), signed_comment.size()))
        return std::unexpected(std::string("the signature's trusted comment does not verify"));
    return {};
}

}  // namespace qv::updater
