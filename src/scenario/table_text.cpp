/*
 * Turns the text of comma-separated tables into rows of cells and reads numbers and times out of
 * those cells. read_table_text checks and loads a file, then hands its bytes to parse_table_text,
 * which refuses text that is not UTF-8 before it splits it. Cells stay plain text, numbered by
 * line and column; cell_real and cell_time later convert one cell at a time and use those numbers
 * in their messages. Both rest on parse_real, and cell_time falls back on parse_iso_time. Failures
 * come back as false with an error text, or as nullopt from the two parsers, and no state is kept
 * between calls.
 */
#include "scenario/table_text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace ufp {

namespace {

// A fixed ASCII set, independent of the locale; a no-break space, for example, is not a blank here
// and stays in the cell.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The byte offset of the first malformed UTF-8 sequence of `t`, or npos.
std::size_t bad_utf8(std::string_view t) {
    std::size_t k = 0;
    while (k < t.size()) {
        // char may be signed, so the byte is made unsigned before the range tests below.
        const auto c = static_cast<unsigned char>(t[k]);
        int more = 0;
        // The smallest code point that needs this many bytes; a smaller decoded value means an
        // overlong form.
        unsigned min = 0;
        if (c < 0x80) {
            ++k;
            continue;
        }
        if ((c & 0xe0) == 0xc0) {
            more = 1;
            min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            more = 2;
            min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            more = 3;
            min = 0x10000;
        } else {
            return k;
        }
        // The last continuation byte would sit at k + more, so a sequence cut off by the end of
        // the text is reported at its lead byte.
        if (k + static_cast<std::size_t>(more) >= t.size()) return k;
        // Keeps the payload bits of the lead byte: 5, 4 or 3 for one, two or three further bytes.
        // E2 82 AC gives 2, then 2·64 + 2 = 130, then 130·64 + 44 = 8364, which is U+20AC.
        unsigned v = c & (0x3f >> more);
        for (int j = 1; j <= more; ++j) {
            const auto d = static_cast<unsigned char>(t[k + j]);
            if ((d & 0xc0) != 0x80) return k;
            v = (v << 6) | (d & 0x3f);
        }
        // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values above the last code
        // point, and the surrogates D800 to DFFF, which UTF-8 may not encode.
        if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return k;
        k += static_cast<std::size_t>(more) + 1;
    }
    return std::string_view::npos;
}

// m must be 1 to 12, since it indexes the table; parse_iso_time tests the month before it calls
// this.
int days_in_month(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : d[m - 1];
}

// Days from 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end.
    y -= m <= 2;
    // An era is 400 years, or 146097 days; the subtraction of 399 makes the division round down
    // for negative years too.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The day of the March-based year: the months before April, May and June sum to 31, 61 and 92
    // days. 1970-01-01 becomes year 1969, era 4, year 369 of the era and day 306, so 584388 +
    // 135080 - 719468 = 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// `n` decimal digits of `t` at `k` (advanced past them).
bool digits(std::string_view t, std::size_t& k, int n, int& out) {
    // On failure k stays where it was, but out may already hold part of the number.
    if (k + static_cast<std::size_t>(n) > t.size()) return false;
    out = 0;
    for (int j = 0; j < n; ++j) {
        const char c = t[k + static_cast<std::size_t>(j)];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    k += static_cast<std::size_t>(n);
    return true;
}

}  // namespace

std::string place(const std::filesystem::path& path, int line) {
    return path.string() + ":" + std::to_string(line);
}

std::string cell_place(const std::filesystem::path& path, int line, int column,
                       std::string_view header) {
    std::string s = place(path, line) + ": column " + std::to_string(column);
    if (!header.empty()) s += " (" + std::string(header) + ")";
    return s;
}

std::string quoted_text(std::string_view text) {
    // The double quote is chosen just when the text has a single quote and no double one. With
    // both present, the single quote encloses the text and is escaped inside it.
    const char q = text.find('\'') != std::string_view::npos &&
                           text.find('"') == std::string_view::npos
                       ? '"'
                       : '\'';
    std::string s(1, q);
    for (const char c : text) {
        if (c == q || c == '\\') s += '\\';
        s += c;
    }
    s += q;
    return s;
}

// The result is a view into the caller's characters and must not outlive them.
std::string_view trimmed(std::string_view t) {
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    return t;
}

bool is_missing(std::string_view cell) {
    const std::string_view t = trimmed(cell);
    // The spellings are matched exactly: "Nan" or "-nan" is not missing here, though parse_real
    // reads both as not-a-number.
    return t.empty() || t == "NaN" || t == "nan" || t == "NAN";
}

std::optional<double> parse_real(std::string_view text) {
    std::string_view t = trimmed(text);
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept a leading '+'.
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    // A second sign is refused here; otherwise from_chars would take the minus of "+-5".
    if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
    // inf, infinity and nan in any case; nan(...) and hexadecimal numbers,
    // which from_chars would take, are not numbers here.
    const char c0 = t.front();
    if ((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z')) {
        // "infinity", the longest accepted word, has 8 letters, so whatever passes fits in lower
        // with its closing zero.
        if (t.size() > 8) return std::nullopt;
        char lower[9] = {};
        for (std::size_t k = 0; k < t.size(); ++k)
            lower[k] = static_cast<char>(t[k] >= 'A' && t[k] <= 'Z' ? t[k] - 'A' + 'a' : t[k]);
        const std::string_view l(lower, t.size());
        if (l == "inf" || l == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
        if (l == "nan") return std::nan("");
        return std::nullopt;
    }
    for (const char c : t)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
            return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be consumed: "1.5.2" stops at the second point and "12e" at the e. This
    // comes before the range test because from_chars also moves past a number that is out of
    // range.
    if (end != t.data() + t.size()) return std::nullopt;
    // A value beyond the range of a double is infinite (or 0), as Python
    // reads it.
    if (ec == std::errc::result_out_of_range) {
        // strtod needs a terminated string, which a view does not promise. "1e999" becomes
        // infinite.
        const std::string z(t);
        v = std::strtod(z.c_str(), nullptr);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

bool cell_real(const std::filesystem::path& path, const table_cell& cell, std::string_view header,
               std::string_view what, double& value, std::string& error) {
    const std::string_view text = trimmed(cell.text);
    const std::optional<double> v = parse_real(text);
    // value is written on success only, so a failed read leaves the caller's number as it was.
    if (v && std::isfinite(*v)) {
        value = *v;
        return true;
    }
    const std::string at = cell_place(path, cell.line, cell.column, header) + ": ";
    if (!v) {
        error = at + std::string(what) + " " + quoted_text(text) + " is not a number";
        return false;
    }
    if (!std::isfinite(*v)) {
        error = at + std::string(what) + " " + quoted_text(text) + " is not finite";
        return false;
    }
    value = *v;
    return true;
}

std::optional<iso_time> parse_iso_time(std::string_view text) {
    const std::string_view t = trimmed(text);
    std::size_t k = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // Each separator test also steps over the character, and the && and || order keeps t[k] from
    // being read past the end.
    if (!digits(t, k, 4, y) || k >= t.size() || t[k++] != '-' || !digits(t, k, 2, mo) ||
        k >= t.size() || t[k++] != '-' || !digits(t, k, 2, d))
        return std::nullopt;
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo)) return std::nullopt;
    // Collects the fraction of a second and later the UTC offset as well, so it can be negative or
    // far above 1.
    double frac = 0;
    iso_time out;
    if (k < t.size() && (t[k] == 'T' || t[k] == ' ')) {
        ++k;
        if (!digits(t, k, 2, h)) return std::nullopt;
        if (k < t.size() && t[k] == ':') {
            ++k;
            if (!digits(t, k, 2, mi)) return std::nullopt;
            if (k < t.size() && t[k] == ':') {
                ++k;
                if (!digits(t, k, 2, s)) return std::nullopt;
                if (k < t.size() && (t[k] == '.' || t[k] == ',')) {
                    ++k;
                    const std::size_t b = k;
                    double scale = 0.1;
                    while (k < t.size() && t[k] >= '0' && t[k] <= '9') {
                        frac += scale * (t[k] - '0');
                        scale /= 10;
                        ++k;
                    }
                    // A point or comma must be followed by at least one digit.
                    if (k == b) return std::nullopt;
                }
            }
        }
        // Hour 24 and second 60 are refused, so a leap second cannot be read.
        if (h > 23 || mi > 59 || s > 59) return std::nullopt;
        if (k < t.size()) {
            int oh = 0, om = 0;
            if (t[k] == 'Z' && k + 1 == t.size()) {
                out.has_offset = true;
                ++k;
            } else if (t[k] == '+' || t[k] == '-') {
                const int sign = t[k] == '-' ? -1 : 1;
                ++k;
                if (!digits(t, k, 2, oh)) return std::nullopt;
                if (k < t.size() && t[k] == ':') ++k;
                if (k < t.size() && !digits(t, k, 2, om)) return std::nullopt;
                if (oh > 23 || om > 59) return std::nullopt;
                out.has_offset = true;
                // Local time is ahead of UTC for a positive offset, so the offset is subtracted:
                // 12:00+02:00 adds -7200 s and gives 10:00 UTC.
                frac -= sign * (oh * 3600.0 + om * 60.0);
            } else {
                return std::nullopt;
            }
        }
    }
    // A bare date gets here as midnight without an offset. Anything left over is refused,
    // including a 'Z' directly after a date.
    if (k != t.size()) return std::nullopt;
    // The whole seconds are summed as integers and converted once, before the fraction is added.
    out.seconds =
        static_cast<double>(
            days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
            h * 3600 + mi * 60 + s) +
        frac;
    return out;
}

bool cell_time(const std::filesystem::path& path, const table_cell& cell,
               const std::optional<std::string>& time_origin, double& seconds, std::string& error) {
    const std::string_view text = trimmed(cell.text);
    // Plain numbers are tried first, so "2024" means 2024 seconds and not a year. "2024-01-01"
    // fails as a number at its first hyphen and goes on to the ISO reader.
    const std::optional<double> v = parse_real(text);
    if (v && std::isfinite(*v)) {
        seconds = *v;
        return true;
    }
    const std::string at = cell_place(path, cell.line, cell.column, "time") + ": ";
    if (v) {
        if (!std::isfinite(*v)) {
            error = at + quoted_text(text) + " is not finite";
            return false;
        }
        seconds = *v;
        return true;
    }
    const std::optional<iso_time> t = parse_iso_time(text);
    if (!t) {
        error = at + quoted_text(text) + " is neither seconds nor an ISO 8601 time";
        return false;
    }
    if (!time_origin) {
        error = at + quoted_text(text) +
                " is an ISO time; ISO times need the run's time origin (--time-origin "
                "ISO-TIME), else give seconds from the run's start";
        return false;
    }
    const std::optional<iso_time> o = parse_iso_time(*time_origin);
    if (!o) {
        // This message names no cell, since the origin does not come from the table.
        error = "time origin " + quoted_text(*time_origin) + " is not an ISO 8601 time";
        return false;
    }
    // With an offset the seconds count from 1970 in UTC, without one on an unnamed local clock;
    // the difference of the two kinds would mean nothing.
    if (o->has_offset != t->has_offset) {
        error = at + quoted_text(text) + " and the time origin " + *time_origin +
                " must both have a UTC offset or both have none";
        return false;
    }
    // Origin 2024-01-01T00:00Z and cell 2024-01-01T01:30+01:00 give 1800 s. A time before the
    // origin gives a negative value, which is not refused here.
    seconds = t->seconds - o->seconds;
    return true;
}

bool parse_table_text(const std::filesystem::path& path, std::string_view text, table_text& out,
                      std::string& error) {
    out.path = path;
    // Rows of an earlier read are dropped first, so out holds no rows when the text is refused
    // below.
    out.rows.clear();
    // Tested before the UTF-8 check, which would also refuse these bytes but with a less helpful
    // message.
    if (text.size() >= 2 &&
        ((text[0] == '\xff' && text[1] == '\xfe') || (text[0] == '\xfe' && text[1] == '\xff'))) {
        error = path.string() +
                ": not a CSV text file (UTF-16 text (a spreadsheet's \"Unicode text\"); save it "
                "as \"CSV UTF-8\" or plain CSV)";
        return false;
    }
    // The byte-order mark is removed first, or it would become part of the first cell's text.
    if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
    if (const std::size_t bad = bad_utf8(text); bad != std::string_view::npos) {
        error = path.string() + ": not a CSV text file (not UTF-8 text: invalid byte at byte " +
                std::to_string(bad) + ")";
        return false;
    }
    int line = 1;
    std::size_t k = 0;
    std::size_t width = 0;  // the cells of the last row, reserved for the next
    while (k < text.size()) {
        table_row row;
        row.line = line;
        row.cells.reserve(width);
        bool more = true;
        while (more) {
            table_cell cell;
            // Cells take the line where their row starts, even when a quoted cell before them
            // spans several lines.
            cell.line = row.line;
            cell.column = static_cast<int>(row.cells.size()) + 1;
            bool quoted_cell = false;
            for (;;) {
                // The end of the text closes the cell and the row, also inside an open quote.
                // After a final comma it yields one more, empty cell, so "a," has two cells.
                if (k >= text.size()) {
                    more = false;
                    break;
                }
                const char c = text[k];
                if (quoted_cell) {
                    if (c == '"') {
                        // Inside quotes a doubled quote stands for one; a single quote ends the
                        // quoted part, and characters up to the next comma are then appended, so
                        // "a"b reads as ab.
                        if (k + 1 < text.size() && text[k + 1] == '"') {
                            cell.text += '"';
                            k += 2;
                        } else {
                            quoted_cell = false;
                            ++k;
                        }
                        continue;
                    }
                    // Line ends inside quotes stay in the cell but still move the count, so later
                    // rows keep their true line numbers.
                    if (c == '\n') ++line;
                    cell.text += c;
                    ++k;
                    continue;
                }
                // A quote opens a quoted part only when nothing but blanks precede it, and those
                // blanks are dropped. In 5" the quote is an ordinary character.
                if (c == '"' && trimmed(cell.text).empty()) {
                    cell.text.clear();
                    quoted_cell = true;
                    ++k;
                    continue;
                }
                if (c == ',') {
                    ++k;
                    break;
                }
                if (c == '\n' || c == '\r') {
                    // CR LF counts as one line end, and a CR alone ends a row too.
                    if (c == '\r' && k + 1 < text.size() && text[k + 1] == '\n') ++k;
                    ++k;
                    ++line;
                    more = false;
                    break;
                }
                cell.text += c;
                ++k;
            }
            row.cells.push_back(std::move(cell));
        }
        // Rows such as ",," are dropped along with empty lines, but their lines have already been
        // counted.
        bool any = false;
        for (const table_cell& c : row.cells)
            if (!trimmed(c.text).empty()) any = true;
        width = row.cells.size();
        if (any) out.rows.push_back(std::move(row));
    }
    return true;
}

bool read_table_text(const std::filesystem::path& path, table_text& out, std::string& error,
                     std::uintmax_t max_bytes) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
        error = path.string() +
                ": cannot read: " + (ec ? ec.message() : std::string("No such file or directory"));
        return false;
    }
    // Directories, pipes and devices are refused before opening; the size taken below is
    // meaningful for a regular file.
    if (!std::filesystem::is_regular_file(st)) {
        error = path.string() + ": cannot read: not a regular file";
        return false;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > max_bytes) {
        error = path.string() + ": cannot read: " + std::to_string(size) +
                " bytes, more than a table may hold (" + std::to_string(max_bytes) + ")";
        return false;
    }
    // Binary mode keeps the byte count equal to the file size where text mode would translate line
    // ends.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path.string() + ": cannot read: " + std::strerror(errno);
        return false;
    }
    std::string text;
    text.resize(static_cast<std::size_t>(size));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file that shrank after it was measured gives a short read; parsing on would take the zero
    // bytes left by resize for content.
    if (in.gcount() != static_cast<std::streamsize>(text.size())) {
        error = path.string() + ": cannot read: the file changed while it was read";
        return false;
    }
    return parse_table_text(path, text, out, error);
}

}  // namespace ufp
