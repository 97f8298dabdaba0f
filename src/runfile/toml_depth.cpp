// The depth scan of a run file.
//
// Hand-written, because the one TOML reader at hand is the parser whose
// recursion is to be kept within bounds: the scan must know the nesting
// without building it.  It is a small lexer that knows just enough of TOML
// to follow the nesting -- comments, the four kinds of strings (so that a
// bracket, brace, dot or quote inside one counts for nothing), keys with
// their dots, table headers, arrays and inline tables -- and walks the text
// once, with an explicit stack of the arrays and inline tables it is in
// (never deeper than the limit, since it stops there).  Everything else it
// skips: whether the text is valid TOML is for the parser to say.
#include "runfile/toml_depth.h"

#include <toml++/toml.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace ufp {

static_assert(run_file_max_depth == TOML_MAX_NESTED_VALUES,
              "the run files' depth limit is the TOML parser's own");

namespace {

// How much of a key or header is shown in a message.
constexpr std::size_t shown_key_bytes = 40;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The name a quoted key stands for, from its source text with the quotes: a
// literal string's text, a basic string's with its escapes read.  (A name
// the parser refuses is kept as written: the parser says what is wrong.)
std::string name_of(std::string_view quoted) {
    if (quoted.size() < 2 || quoted.back() != quoted.front()) return std::string(quoted);
    const std::string_view body = quoted.substr(1, quoted.size() - 2);
    if (quoted.front() == '\'') return std::string(body);
    std::string out;
    for (std::size_t k = 0; k < body.size(); ++k) {
        if (body[k] != '\\' || k + 1 == body.size()) {
            out += body[k];
            continue;
        }
        const char e = body[++k];
        const std::size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : e == 'x' ? 2 : 0;
        std::uint32_t cp = 0;
        bool hex = digits > 0 && k + digits < body.size();
        for (std::size_t d = 1; hex && d <= digits; ++d) {
            const int v = hex_digit(body[k + d]);
            hex = v >= 0;
            cp = cp * 16 + static_cast<std::uint32_t>(hex ? v : 0);
        }
        switch (e) {
            case 'b': out += '\b'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'f': out += '\f'; break;
            case 'r': out += '\r'; break;
            case 'e': out += '\x1b'; break;
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            default:
                if (hex) {
                    put_utf8(out, cp);
                    k += digits;
                } else {
                    out += '\\';
                    out += e;
                }
        }
    }
    return out;
}

// A byte of a bare key.  Any byte the grammar does not give another meaning
// counts, so that a key the parser refuses is still measured as written.
bool bare_key_byte(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '.':
        case '=':
        case '[':
        case ']':
        case '{':
        case '}':
        case '"':
        case '\'':
        case '#':
        case ',':
        case '\0': return false;
        default: return true;
    }
}

class depth_scanner {
public:
    depth_scanner(std::string_view text, std::size_t max_depth, toml_depth_fault& fault)
        : t_(text), max_(max_depth), fault_(fault) {}

    bool run() {
        while (i_ < t_.size()) {
            if (!(open_.empty() ? top_level() : inside())) return false;
        }
        return true;
    }

private:
    enum class kind { array, inline_table };
    struct frame {
        kind k;
        std::size_t depth;         // of the array or inline table itself
        bool after_value = false;  // a value was read; a comma or the end comes next
    };

    std::string_view t_;
    std::size_t max_;
    toml_depth_fault& fault_;
    std::size_t i_ = 0, line_ = 1;
    std::size_t table_depth_ = 0;  // of the table the last header opened
    std::vector<frame> open_;      // the arrays and inline tables the scan is in
    std::unordered_set<std::uint64_t> arrays_of_tables_;  // their paths' hashes

    char peek(std::size_t k = 0) const { return i_ + k < t_.size() ? t_[i_ + k] : '\0'; }
    void skip_blanks() {
        while (i_ < t_.size() && blank(t_[i_])) ++i_;
    }
    // Up to the line end (not past it).
    void skip_line() {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
    }
    // Past a line end, or up to the end of a comment's line: true if either
    // is here.
    bool line_end_or_comment() {
        if (peek() == '\n') {
            ++i_;
            ++line_;
            return true;
        }
        if (peek() != '#') return false;
        skip_line();
        return true;
    }

    bool too_deep(std::size_t line, std::size_t depth, std::string what) {
        fault_.line = line;
        fault_.depth = depth;
        fault_.what = std::move(what);
        return false;
    }
    // The source text from `from` to here, shortened for a message.
    std::string shown(std::size_t from) const {
        std::string_view s = t_.substr(from, i_ - from);
        while (!s.empty() && blank(s.back())) s.remove_suffix(1);
        if (s.size() <= shown_key_bytes) return std::string(s);
        s = s.substr(0, shown_key_bytes);
        while (!s.empty() && (s.back() == '.' || blank(s.back()))) s.remove_suffix(1);
        return std::string(s) + "...";
    }

    // A string from its opening quote to past its closing one: basic ("),
    // literal ('), and their multi-line forms (three quotes), which may end
    // in up to two more quotes of the content.  A single-line string that is
    // not closed ends at its line end.
    void skip_string() {
        const char q = t_[i_];
        const bool escapes = q == '"';
        if (peek(1) == q && peek(2) == q) {
            i_ += 3;
            while (i_ < t_.size()) {
                const char c = t_[i_];
                if (escapes && c == '\\') {
                    ++i_;
                    if (peek() == '\n') ++line_;
                    if (i_ < t_.size()) ++i_;
                } else if (c == q && peek(1) == q && peek(2) == q) {
                    i_ += 3;
                    for (int extra = 0; extra < 2 && peek() == q; ++extra) ++i_;
                    return;
                } else {
                    if (c == '\n') ++line_;
                    ++i_;
                }
            }
            return;
        }
        ++i_;
        while (i_ < t_.size() && t_[i_] != '\n') {
            const char c = t_[i_];
            if (escapes && c == '\\' && peek(1) != '\n') {
                i_ += 2;
            } else {
                ++i_;
                if (c == q) return;
            }
        }
    }

    // A key: its names, bare or quoted, joined by dots.  Returns how many
    // names it has (0: no key here); stops before what follows it.  With
    // `names`, also the names themselves, as the parser reads them (a
    // quoted name is its string's value), as far as one past the limit.
    std::size_t key(std::vector<std::string>* names = nullptr) {
        std::size_t n = 0;
        for (;;) {
            skip_blanks();
            const char c = peek();
            const std::size_t from = i_;
            if (c == '"' || c == '\'') {
                skip_string();
                if (names != nullptr && names->size() <= max_)
                    names->push_back(name_of(t_.substr(from, i_ - from)));
            } else if (bare_key_byte(c)) {
                while (i_ < t_.size() && bare_key_byte(t_[i_])) ++i_;
                if (names != nullptr && names->size() <= max_)
                    names->emplace_back(t_.substr(from, i_ - from));
            } else {
                return n;
            }
            ++n;
            skip_blanks();
            if (peek() != '.') return n;
            ++i_;
        }
    }

    // The depth of the table a header opens, and the arrays of tables it
    // declares.  A name on the path that is an array of tables (declared by
    // an earlier [[...]] header) stands for its last element, a level below
    // it: after [[a]], [a.b] is a, its element, b.  The arrays of tables
    // are kept as hashes of their paths (a few bytes each, however long the
    // path); two paths of one hash would count a level too many, never one
    // too few.
    std::size_t header_depth(const std::vector<std::string>& names, bool of_tables) {
        std::size_t depth = 0;
        std::uint64_t path = 0xcbf29ce484222325u;  // (FNV-1a's offset basis)
        bool is_array = false;
        for (const std::string& n : names) {
            path = extended(path, n);
            is_array = arrays_of_tables_.count(path) != 0;
            depth += is_array ? 2 : 1;  // an array of tables: also its last element
        }
        if (of_tables && !names.empty() && !is_array) {
            arrays_of_tables_.insert(path);
            ++depth;  // the element this header opens
        }
        return depth;
    }

    // The hash of a path one name longer (FNV-1a over the name's length and
    // bytes, so that no two splits of the same bytes meet).
    static std::uint64_t extended(std::uint64_t h, std::string_view name) {
        constexpr std::uint64_t prime = 0x100000001b3u;
        for (std::size_t k = 0; k < sizeof(std::size_t); ++k) {
            h = (h ^ ((name.size() >> (8 * k)) & 0xffu)) * prime;
        }
        for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * prime;
        return h;
    }

    // A value at `depth`: an array or inline table is entered, a string or
    // any other value skipped.
    bool value(std::size_t depth) {
        skip_blanks();
        const char c = peek();
        if (depth > max_)
            return too_deep(line_, depth, c == '[' ? "array" : c == '{' ? "inline table" : "value");
        if (c == '[' || c == '{') {
            ++i_;
            open_.push_back({c == '[' ? kind::array : kind::inline_table, depth});
        } else if (c == '"' || c == '\'') {
            skip_string();
        } else {
            while (i_ < t_.size() && !blank(t_[i_]) && t_[i_] != '\n' && t_[i_] != ',' &&
                   t_[i_] != ']' && t_[i_] != '}' && t_[i_] != '#')
                ++i_;
        }
        if (open_.empty()) skip_line();  // a value of the top level ends its line
        return true;
    }

    // One step at the top level, where a line holds a table header or a
    // key = value pair (whose value may open an array or inline table that
    // runs over further lines).
    bool top_level() {
        skip_blanks();
        if (line_end_or_comment()) return true;
        const char c = peek();
        const std::size_t line = line_, from = i_;
        if (c == '[') {
            const bool of_tables = peek(1) == '[';
            i_ += of_tables ? 2 : 1;
            std::vector<std::string> names;
            const std::size_t parts = key(&names);
            // The element of an array of tables is a level below the array.
            const std::size_t depth = parts > max_ ? parts + (of_tables ? 1 : 0)
                                                   : header_depth(names, of_tables);
            if (depth > max_)
                return too_deep(line, depth,
                                (of_tables ? "array of tables header " : "table header ") +
                                    shown(from) + (of_tables ? "]]" : "]"));
            table_depth_ = depth;
            skip_line();  // the closing bracket(s) and a comment
            return true;
        }
        const std::size_t names = key();
        if (names > 0 && table_depth_ + names > max_)
            return too_deep(line, table_depth_ + names, "key " + shown(from));
        skip_blanks();
        if (names == 0 || peek() != '=') {
            skip_line();  // not a key = value pair: the parser will say so
            return true;
        }
        ++i_;
        return value(table_depth_ + names);
    }

    // One step inside an array or inline table.
    bool inside() {
        frame& f = open_.back();
        skip_blanks();
        if (i_ >= t_.size()) return true;  // not closed: the parser will say so
        if (line_end_or_comment()) return true;
        const char c = peek();
        if (c == (f.k == kind::array ? ']' : '}')) {
            ++i_;
            open_.pop_back();
            if (open_.empty()) skip_line();  // the rest of the top-level line
            return true;
        }
        if (c == ',') {
            ++i_;
            f.after_value = false;
            return true;
        }
        if (f.after_value) {  // something the parser will refuse: passed over
            if (c == '"' || c == '\'')
                skip_string();
            else
                ++i_;
            return true;
        }
        f.after_value = true;
        const std::size_t depth = f.depth;  // (value() may add a frame)
        if (f.k == kind::array) return value(depth + 1);
        const std::size_t line = line_, from = i_;
        const std::size_t names = key();
        if (names == 0) {  // something the parser will refuse: passed over
            ++i_;
            return true;
        }
        if (depth + names > max_) return too_deep(line, depth + names, "key " + shown(from));
        skip_blanks();
        if (peek() != '=') return true;
        ++i_;
        return value(depth + names);
    }
};

}  // namespace

bool toml_depth_within(std::string_view text, std::size_t max_depth, toml_depth_fault& fault) {
    fault = {};
    return depth_scanner(text, max_depth, fault).run();
}

}  // namespace ufp
