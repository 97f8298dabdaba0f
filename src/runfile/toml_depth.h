// How deep a TOML text nests, measured before it is parsed.
//
// The TOML parser builds a table per name of a dotted key or a table header
// and descends into them recursively, with no limit of its own on keys: a
// key dotted 50,000 times (100 KB) overflows the stack.  A run file is
// therefore scanned first, and refused when any of its values or tables lies
// deeper than the parser's own limit for nested arrays and inline tables.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ufp {

// The deepest a value or table of a run file may lie: the TOML parser's own
// limit for nested arrays and inline tables (toml++'s TOML_MAX_NESTED_VALUES),
// applied to every path.
constexpr std::size_t run_file_max_depth = 256;

// Where a text nests too deep: the line (from 1) and what lies there:
// "key a.b.c", "table header [a.b]", "array of tables header [[a.b]]",
// "array", "inline table" or "value" (a value inside an array or inline
// table).
struct toml_depth_fault {
    std::size_t line = 0;
    std::size_t depth = 0;  // where the scan stopped: the first depth past the limit
    std::string what;
};

// The depth of a value or table is the length of its path from the root of
// the document: the names of its table header (and one more for each array
// of tables on that path, whose element is a level of its own), of its
// dotted key and of the keys of the inline tables it is in, and one for
// each array it is in.  `a.b.c = 1` lies 3 deep, `[x.y]` 2, a key `k` below
// `[[x.y]]` 4, `[x.y.z]` after `[[x.y]]` 4, `a = [[1]]` 3 (the value 1).  False with `fault` when anything in `text`
// lies deeper than `max_depth`; true otherwise, also for a text that is not
// TOML (the parser then says what is wrong with it).
bool toml_depth_within(std::string_view text, std::size_t max_depth, toml_depth_fault& fault);

}  // namespace ufp
