// Fuzz target of the run files' depth scan against the TOML parser.  The
// scan must never crash, hang or read past the text; where it finds nothing
// deeper than its limit and the parser reads the text, no value or table of
// the parsed document may lie deeper than that limit (its depth measured on
// the document the parser built, without recursion).  A small limit lets
// short inputs pass it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "runfile/toml_depth.h"

using namespace ufp;

namespace {

constexpr std::size_t limit = 8;

// The length of the longest path from the root of `root` to a value.
std::size_t deepest(const toml::table& root) {
    std::size_t most = 0;
    std::vector<std::pair<const toml::node*, std::size_t>> todo{{&root, 0}};
    while (!todo.empty()) {
        const auto [n, depth] = todo.back();
        todo.pop_back();
        if (depth > most) most = depth;
        if (const toml::table* t = n->as_table())
            for (const auto& kv : *t) todo.emplace_back(&kv.second, depth + 1);
        else if (const toml::array* a = n->as_array())
            for (const toml::node& v : *a) todo.emplace_back(&v, depth + 1);
    }
    return most;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The text in a block of its own size, so that a read past it is caught.
    const std::string text(reinterpret_cast<const char*>(data), size);
    toml_depth_fault fault;
    if (!toml_depth_within(text, limit, fault)) {
        if (fault.line == 0 || fault.depth <= limit || fault.what.empty()) std::abort();
        return 0;
    }
    if (fault.line != 0) std::abort();
    toml::table doc;
    try {
        doc = toml::parse(std::string_view(text));
    } catch (const toml::parse_error&) {
        return 0;  // not TOML: the parser says so
    }
    if (deepest(doc) > limit) std::abort();
    return 0;
}
