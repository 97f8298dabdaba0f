#include "scenario/file_record.h"

#include <nettle/sha2.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace ufp {

namespace {

std::string hex_of(const std::uint8_t* d, std::size_t n) {
    static const char digit[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (std::size_t k = 0; k < n; ++k) {
        s += digit[d[k] >> 4];
        s += digit[d[k] & 15];
    }
    return s;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()));
    std::uint8_t d[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, SHA256_DIGEST_SIZE, d);
    return hex_of(d, SHA256_DIGEST_SIZE);
}

bool file_sha256(const std::filesystem::path& path, std::string& hex, std::uintmax_t& size,
                 std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path.string() + ": cannot read: " + std::strerror(errno);
        return false;
    }
    sha256_ctx ctx;
    sha256_init(&ctx);
    std::string block(1 << 16, '\0');
    size = 0;
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        sha256_update(&ctx, n, reinterpret_cast<const std::uint8_t*>(block.data()));
        size += n;
    }
    if (in.bad()) {
        error = path.string() + ": cannot read: " + std::strerror(errno);
        return false;
    }
    std::uint8_t d[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, SHA256_DIGEST_SIZE, d);
    hex = hex_of(d, SHA256_DIGEST_SIZE);
    return true;
}

bool record_file(std::string_view role, const std::filesystem::path& path, file_record& out,
                 std::string& error) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec) abs = path;
    out.role = std::string(role);
    out.path = abs.lexically_normal();
    return file_sha256(path, out.sha256, out.size, error);
}

std::string changed_since(const file_record& then) {
    std::string hex, error;
    std::uintmax_t size = 0;
    const std::string what = then.path.string() + " (" + then.role + ")";
    if (!file_sha256(then.path, hex, size, error))
        return what + " cannot be read any more: " + error;
    if (size != then.size || hex != then.sha256)
        return what + " changed since the run started: it had " + std::to_string(then.size) +
               " bytes and SHA-256 " + then.sha256 + ", it has " + std::to_string(size) +
               " bytes and SHA-256 " + hex;
    return {};
}

}  // namespace ufp
