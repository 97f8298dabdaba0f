// Free-format reading of the run parameters and list-format writing of their
// echo lines.
#include "driver/params.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ufp {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Ends a value in a record: blank, comma or slash.
bool is_separator(char c) { return c == ' ' || c == ',' || c == '/'; }

// The parts of a real number's text: [sign] digits [. digits] [exponent
// letter [sign] digits], as positions in the token.
struct real_parts {
    bool negative = false, exp_negative = false;
    std::size_t int_begin = 0, int_end = 0, frac_begin = 0, frac_end = 0;
    std::size_t exp_begin = 0, exp_end = 0;
};

// Checks the grammar of a non-empty token and finds its parts; false when it
// is not a number.  The exponent letter is E or D, of either case.
bool split_real(std::string_view tok, real_parts& p) {
    std::size_t i = 0;
    if (tok[i] == '+' || tok[i] == '-') {
        p.negative = tok[i] == '-';
        ++i;
    }
    p.int_begin = i;
    while (i < tok.size() && is_digit(tok[i])) ++i;
    p.int_end = i;
    p.frac_begin = i;
    p.frac_end = i;
    if (i < tok.size() && tok[i] == '.') {
        ++i;
        p.frac_begin = i;
        while (i < tok.size() && is_digit(tok[i])) ++i;
        p.frac_end = i;
    }
    if (p.int_end == p.int_begin && p.frac_end == p.frac_begin) return false;
    p.exp_begin = i;
    p.exp_end = i;
    if (i < tok.size()) {
        const char e = tok[i];
        if (e != 'E' && e != 'e' && e != 'D' && e != 'd') return false;
        ++i;
        if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) {
            p.exp_negative = tok[i] == '-';
            ++i;
        }
        p.exp_begin = i;
        while (i < tok.size() && is_digit(tok[i])) ++i;
        p.exp_end = i;
        if (p.exp_end == p.exp_begin || i != tok.size()) return false;
    }
    return true;
}

// A clean copy for the conversion: sign, mantissa, 'e', exponent.
std::string clean_real(std::string_view tok, const real_parts& p) {
    std::string clean;
    clean.reserve(tok.size() + 2);
    if (p.negative) clean += '-';
    clean.append(tok.substr(p.int_begin, p.int_end - p.int_begin));
    if (p.frac_end > p.frac_begin) {
        if (p.int_end == p.int_begin) clean += '0';
        clean += '.';
        clean.append(tok.substr(p.frac_begin, p.frac_end - p.frac_begin));
    }
    if (p.exp_end > p.exp_begin) {
        clean += 'e';
        if (p.exp_negative) clean += '-';
        clean.append(tok.substr(p.exp_begin, p.exp_end - p.exp_begin));
    }
    return clean;
}

// Overflow or underflow: decided from the decimal exponent of the leading
// non-zero digit (a value of at least 1 cannot underflow).  An underflow
// reads as a zero of the number's sign.
read_result out_of_range_real(std::string_view tok, const real_parts& p) {
    long long exp10 = 0;
    for (std::size_t k = p.exp_begin; k < p.exp_end; ++k) {
        if (exp10 < 1000000000LL) exp10 = exp10 * 10 + (tok[k] - '0');
    }
    if (p.exp_negative) exp10 = -exp10;
    long long lead = 0;  // decimal exponent of the leading non-zero digit
    bool found = false;
    for (std::size_t k = p.int_begin; k < p.int_end && !found; ++k) {
        if (tok[k] != '0') {
            lead = static_cast<long long>(p.int_end - k) - 1;
            found = true;
        }
    }
    for (std::size_t k = p.frac_begin; k < p.frac_end && !found; ++k) {
        if (tok[k] != '0') {
            lead = -static_cast<long long>(k - p.frac_begin) - 1;
            found = true;
        }
    }
    if (found && lead + exp10 >= 0) return {read_fault::out_of_range, 0};
    return {read_fault::none, p.negative ? -0.0 : 0.0};
}

}  // namespace

void fill_param_buffer(const char* text, char (&buf)[param_buffer_len]) {
    std::size_t n = 0;
    if (text != nullptr) {
        while (n < param_buffer_len && text[n] != '\0') {
            buf[n] = text[n];
            ++n;
        }
    }
    for (; n < param_buffer_len; ++n) buf[n] = ' ';
}

read_result parse_real_token(std::string_view tok) {
    if (tok.empty()) return {read_fault::no_value, 0};
    real_parts parts;
    if (!split_real(tok, parts)) return {read_fault::not_a_number, 0};
    const std::string clean = clean_real(tok, parts);
    double v = 0;
    const char* first = clean.c_str();
    const char* last = first + clean.size();
    const auto r = std::from_chars(first, last, v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) return out_of_range_real(tok, parts);
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(v))
        return {read_fault::not_a_number, 0};
    return {read_fault::none, v};
}

read_result read_free_real(const char (&buf)[param_buffer_len]) {
    std::size_t i = 0;
    while (i < param_buffer_len && buf[i] == ' ') ++i;
    if (i == param_buffer_len) return {read_fault::no_value, 0};
    if (buf[i] == ',' || buf[i] == '/') return {read_fault::no_value, 0};  // null value
    std::size_t j = i;
    while (j < param_buffer_len && !is_separator(buf[j])) ++j;
    return parse_real_token(std::string_view(buf + i, j - i));
}

const char* describe(read_fault f) {
    switch (f) {
        case read_fault::none: return "no fault";
        case read_fault::no_value: return "no value";
        case read_fault::not_a_number: return "not a number";
        case read_fault::out_of_range: return "number out of range";
    }
    return "unknown fault";
}

std::string escape_text(std::string_view text) {
    std::string s;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            s += '\\';
            s += ch;
        } else if (c >= 0x20 && c < 0x7f) {
            s += ch;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c));
            s += hex;
        }
    }
    return s;
}

std::string in_quotes(std::string_view text) { return '"' + escape_text(text) + '"'; }

std::string show_buffer(const char (&buf)[param_buffer_len]) {
    return escape_text(std::string_view(buf, param_buffer_len));
}

std::string list_real(double v) {
    constexpr std::size_t width = 26;
    auto right = [](const std::string& t) {
        return t.size() >= width ? t : std::string(width - t.size(), ' ') + t;
    };
    if (std::isnan(v)) return right("NaN");
    if (std::isinf(v)) return right(v < 0 ? "-Infinity" : "Infinity");

    // 17 significant digits, correctly rounded; the decimal exponent is that
    // of the rounded value.
    char e[40];
    std::snprintf(e, sizeof e, "%.16E", v);
    const char* ep = std::strchr(e, 'E');
    const int exp10 = std::atoi(ep + 1);

    char buf[64];
    if (v == 0 || (exp10 >= -1 && exp10 <= 16)) {
        // Fixed: 17 significant digits (zero: 16 decimals), then five blanks
        // where the exponent would stand.
        const int decimals = v == 0 ? 16 : 16 - exp10;
        std::snprintf(buf, sizeof buf, "%#.*f", decimals, v);
        const std::string t = buf;
        return std::string(width - 5 - t.size(), ' ') + t + "     ";
    }
    const std::string mant(static_cast<const char*>(e), ep);
    const int a = exp10 < 0 ? -exp10 : exp10;
    std::snprintf(buf, sizeof buf, "%sE%c%03d", mant.c_str(), exp10 < 0 ? '-' : '+', a);
    return right(buf);
}

std::string shortest_text(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string shortest_text(float v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string shell_quote(std::string_view word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(word);
    std::string q = "'";
    for (const char c : word) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::string shell_line(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) {
        if (!line.empty()) line += ' ';
        line += shell_quote(w);
    }
    return line;
}

}  // namespace ufp
