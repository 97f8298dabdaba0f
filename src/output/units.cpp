// Output units: unit N is the text file fort.N in the output directory.
//
// A unit's file is created (truncating an older one) by its first record and
// kept open for the rest of the run.  The records of one output call are
// collected in memory and handed to the kernel in one write per file, so a
// full disk, a size limit or a kill leaves whole blocks only: after a failed
// write the file is cut back to the end of its last whole block.  Files are
// opened without following symbolic links.  Every failure is reported with
// the file's path and the system's reason.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "output/file_io.h"
#include "output/output.h"

namespace ufp {

std::string path_in_quotes(const std::filesystem::path& p) {
    std::string q = "\"";
    q += p.string();
    q += '"';
    return q;
}

output_units::output_units(std::filesystem::path dir, bool full_precision, bool write_text)
    : dir_(std::move(dir)), full_precision_(full_precision), write_text_(write_text) {}

output_units::~output_units() {
    for (auto& f : files_)
        if (f.fd >= 0) ::close(f.fd);
}

std::filesystem::path output_units::path_of(int unit) const {
    return dir_ / ("fort." + std::to_string(unit));
}

bool output_units::fail(std::string message) {
    error_ = std::move(message);
    return false;
}

bool output_units::prepare(std::span<const int> units) {
    if (!write_text_) return true;
    for (const int unit : units) {
        const std::filesystem::path p = path_of(unit);
        std::string why;
        if (!replaceable(p, "output file", why)) return fail(why);
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
            const int err = errno;
            return fail("cannot replace output file " + path_in_quotes(p) + ": " +
                        std::strerror(err));
        }
    }
    return true;
}

output_units::unit_file* output_units::open_unit(int unit) {
    for (auto& f : files_)
        if (f.info.unit == unit) return &f;
    unit_file f;
    f.info.unit = unit;
    f.info.path = path_of(unit);
    if (write_text_) {
        std::string why;
        const int fd = open_output_file(f.info.path, "output file", why);
        if (fd < 0) {
            fail(why);
            return nullptr;
        }
        f.fd = fd;
    }
    files_.push_back(std::move(f));
    return &files_.back();
}

bool output_units::write_record(int unit, std::span<const double> values, int per_line) {
    if (per_line < 1)
        return fail("invalid record layout for output file " + path_in_quotes(path_of(unit)) +
                    ": " + std::to_string(per_line) + " values per line");
    unit_file* f = open_unit(unit);
    if (f == nullptr) return false;

    const std::size_t width = field_width(full_precision_);
    const std::size_t n = values.size();
    const std::size_t per = static_cast<std::size_t>(per_line);
    if (f->info.blocks == 0 && f->pending_records == 0) {  // the unit's first record
        f->info.values_per_record = static_cast<int>(n);
        f->info.record_length = static_cast<int>(std::min(n, per) * width);
    }
    ++f->pending_records;
    if (!write_text_) return true;  // kept in memory only: nothing to format
    std::size_t i = 0;
    do {  // an empty record is an empty line
        const std::size_t end = std::min(n, i + per);
        f->pending.reserve(f->pending.size() + (end - i) * width + 1);
        for (; i < end; ++i)
            f->pending += full_precision_ ? format_full(values[i]) : format_e13(values[i]);
        f->pending += '\n';
    } while (i < n);
    return true;
}

bool output_units::end_block(double time) {
    for (auto& f : files_) {
        if (f.pending_records == 0) continue;
        if (f.info.blocks == 0) f.info.records_per_block = f.pending_records;
        std::string block;
        block.swap(f.pending);
        f.pending_records = 0;
        if (!write_text_) {
            ++f.info.blocks;
            f.info.times.push_back(time);
            continue;
        }
        const int err = write_all(f.fd, block);
        if (err != 0) {
            // Whatever part of the block reached the file is cut off again.
            std::string message = "cannot write output file " + path_in_quotes(f.info.path) + ": " +
                                  std::strerror(err);
            if (::ftruncate(f.fd, static_cast<off_t>(f.committed)) != 0) {
                const int terr = errno;
                message += "; cutting it back to its last whole block also failed: " +
                           std::string(std::strerror(terr));
            }
            for (auto& g : files_) {  // the rest of this output call is dropped
                g.pending.clear();
                g.pending_records = 0;
            }
            return fail(std::move(message));
        }
        f.committed += static_cast<std::int64_t>(block.size());
        ++f.info.blocks;
        f.info.times.push_back(time);
    }
    return true;
}

bool output_units::check_linked() {
    for (const auto& f : files_) {
        if (f.fd < 0) continue;
        struct stat st {};
        if (::fstat(f.fd, &st) != 0) {
            const int err = errno;
            return fail("cannot check output file " + path_in_quotes(f.info.path) + ": " +
                        std::strerror(err));
        }
        if (st.st_nlink == 0)
            return fail("output file " + path_in_quotes(f.info.path) +
                        " was deleted while the run was writing it (or its folder was "
                        "removed); its results are lost");
    }
    return true;
}

bool output_units::notify(output_stage stage, const mod_phys& s) {
    for (output_observer* o : observers_) {
        std::string why;
        if (!o->on_output(stage, s, why)) return fail(why);
    }
    return true;
}

std::vector<unit_record_info> output_units::written() const {
    std::vector<unit_record_info> v;
    v.reserve(files_.size());
    for (const auto& f : files_) v.push_back(f.info);
    return v;
}

std::int64_t whole_blocks_bytes(const unit_record_info& u, bool full_precision) {
    const auto width = static_cast<std::int64_t>(field_width(full_precision));
    if (u.values_per_record < 0 || u.record_length < 0 || u.records_per_block < 0 || u.blocks < 0 ||
        u.record_length % width != 0)
        return -1;
    const std::int64_t values = u.values_per_record, per_line = u.record_length / width;
    if (values > 0 && (per_line == 0 || per_line > values)) return -1;
    // An empty record is an empty line; otherwise lines of per_line values.
    const std::int64_t lines = values == 0 ? 1 : (values + per_line - 1) / per_line;
    return u.blocks * u.records_per_block * (values * width + lines);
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

std::vector<unit_use> run_unit_uses(int n1, int n2, bool second_stage) {
    std::vector<unit_use> uses = {{n1, "distribution file"}, {n2, "gas file"}};
    if (second_stage)
        for (const int u : second_stage_units) uses.push_back({u, "second-stage file"});
    return uses;
}

const unit_use* unit_written_twice(std::span<const unit_use> uses) {
    for (std::size_t i = 0; i < uses.size(); ++i)
        for (std::size_t k = i + 1; k < uses.size(); ++k)
            if (uses[i].unit == uses[k].unit) return &uses[i];
    return nullptr;
}

}  // namespace ufp
