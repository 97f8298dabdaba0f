// What a run records of each file it reads (an initial distribution, a
// component table, a forcing file): where it is, how big, and its SHA-256,
// so that the run's manifest says exactly what went in and a resumed run can
// tell a file that changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ufp {

struct file_record {
    std::string role;            // "init box 1", "components", "forcing", ...
    std::filesystem::path path;  // absolute, as the run found it
    std::uintmax_t size = 0;     // bytes
    std::string sha256;          // 64 lower-case hexadecimal digits
};

// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// The SHA-256 of the file at `path`, read in blocks; false with `error`
// ("FILE: cannot read: why").
bool file_sha256(const std::filesystem::path& path, std::string& hex, std::uintmax_t& size,
                 std::string& error);

// The record of the file at `path` in its `role`: its absolute path, size
// and SHA-256.  False with `error` when it cannot be read.
bool record_file(std::string_view role, const std::filesystem::path& path, file_record& out,
                 std::string& error);

// A file recorded before (by an earlier run) against the file at its path
// now: "" when it has the same size and SHA-256, else why not ("FILE (ROLE)
// changed since the run started: ...").
std::string changed_since(const file_record& then);

}  // namespace ufp
