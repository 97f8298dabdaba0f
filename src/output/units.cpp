// Output units: unit N is the text file fort.N in the output directory.
//
// A unit's file is created (truncating an older one) by its first record and
// kept open for the rest of the run; every record is built in memory and each
// of its lines is handed to the stream in one call, so a line is never split
// by a failing write.  Every failure is reported with the file's path and the
// system's reason.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "output/output.h"

namespace ufp {

output_units::output_units(std::filesystem::path dir, bool full_precision)
    : dir_(std::move(dir)), full_precision_(full_precision) {}

output_units::~output_units() {
    for (auto& [unit, f] : files_) std::fclose(f);
}

std::filesystem::path output_units::path_of(int unit) const {
    return dir_ / ("fort." + std::to_string(unit));
}

bool output_units::fail(std::string message) {
    error_ = std::move(message);
    return false;
}

bool output_units::write_record(int unit, std::span<const double> values, int per_line) {
    if (per_line < 1)
        return fail("invalid record layout for output file \"" + path_of(unit).string() +
                    "\": " + std::to_string(per_line) + " values per line");

    auto it = files_.find(unit);
    if (it == files_.end()) {
        const std::string path = path_of(unit).string();
        errno = 0;
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) {
            const int err = errno;
            return fail("cannot create output file \"" + path + "\": " + std::strerror(err));
        }
        it = files_.emplace(unit, f).first;
    }

    const std::size_t width = full_precision_ ? 25 : 13;
    const std::size_t n = values.size();
    const std::size_t per = static_cast<std::size_t>(per_line);
    std::size_t i = 0;
    do {  // an empty record is an empty line
        const std::size_t end = std::min(n, i + per);
        std::string line;
        line.reserve((end - i) * width + 1);
        for (; i < end; ++i)
            line += full_precision_ ? format_full(values[i]) : format_e13(values[i]);
        line += '\n';
        errno = 0;
        if (std::fwrite(line.data(), 1, line.size(), it->second) != line.size()) {
            const int err = errno;
            return fail("cannot write output file \"" + path_of(unit).string() +
                        "\": " + std::strerror(err != 0 ? err : EIO));
        }
    } while (i < n);
    return true;
}

bool output_units::flush() {
    for (auto& [unit, f] : files_) {
        errno = 0;
        if (std::fflush(f) != 0 || std::ferror(f)) {
            const int err = errno;
            return fail("cannot write output file \"" + path_of(unit).string() +
                        "\": " + std::strerror(err != 0 ? err : EIO));
        }
    }
    return true;
}

bool main_units(double signm, double mu, int& n1, int& n2) {
    if (!std::isfinite(signm) || !std::isfinite(mu)) return false;
    // Each parameter is truncated toward zero on its own, before the scaling.
    const double ts = std::trunc(signm);
    const double tm = std::trunc(mu);
    // Within these bounds 100*ns + nm + 20 is exact in 64 bits; anything larger
    // cannot give a 32-bit unit number short of an exact cancellation.
    constexpr double ns_max = 9007199254740992.0;     // 2^53
    constexpr double nm_max = 4611686018427387904.0;  // 2^62
    if (std::fabs(ts) > ns_max || std::fabs(tm) > nm_max) return false;
    const std::int64_t ns = static_cast<std::int64_t>(ts);
    const std::int64_t nm = static_cast<std::int64_t>(tm);
    const std::int64_t u1 = 100 * ns + nm;
    const std::int64_t u2 = u1 + 20;
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    if (u1 < lo || u1 > hi || u2 < lo || u2 > hi) return false;
    n1 = static_cast<int>(u1);
    n2 = static_cast<int>(u2);
    return true;
}

}  // namespace ufp
