// The depth scan of run files: every way TOML text nests, at the limit and
// one past it; strings and comments that hold brackets, braces, dots and
// quotes; the line of a fault; texts that are not TOML.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "runfile/toml_depth.h"

using namespace ufp;

namespace {

constexpr std::size_t L = run_file_max_depth;

// n names joined by dots: "a.a.a".
std::string dotted(std::size_t n, const std::string& name = "a") {
    std::string t = name;
    for (std::size_t k = 1; k < n; ++k) t += "." + name;
    return t;
}

std::string repeat(const std::string& s, std::size_t n) {
    std::string t;
    for (std::size_t k = 0; k < n; ++k) t += s;
    return t;
}

}  // namespace

TEST(TomlDepth, EveryFormAtTheLimitAndOnePast) {
    const std::string mixed_names = "\"a\" . 'b' . c";  // 3 names, quoted and bare
    const struct {
        const char* form;
        std::string at_limit, past;  // the same form, L and L + 1 deep
        std::size_t line;            // of the fault
        const char* what;            // how the fault message begins
    } cases[] = {
        {"dotted key", dotted(L) + " = 1", dotted(L + 1) + " = 1", 1, "key a.a.a"},
        {"table header", "[" + dotted(L) + "]\n", "[" + dotted(L + 1) + "]\n", 1,
         "table header [a.a"},
        // An array of tables' element is a level of its own.
        {"array of tables header", "[[" + dotted(L - 1) + "]]\n", "[[" + dotted(L) + "]]\n", 1,
         "array of tables header [[a.a"},
        {"key below a header", "[" + dotted(L - 1) + "]\nx = 1\n",
         "[" + dotted(L - 1) + "]\n\n# a comment\nx.y = 1\n", 4, "key x.y"},
        {"key below an array of tables", "[[" + dotted(L - 2) + "]]\nx = 1\n",
         "[[" + dotted(L - 2) + "]]\nx.y = 1\n", 2, "key x.y"},
        {"inline tables", "a = " + repeat("{b = ", L - 1) + "1" + repeat("}", L - 1),
         "a = " + repeat("{b = ", L) + "1" + repeat("}", L), 1, "key b"},
        {"dotted keys in inline tables", "a = {" + dotted(L - 1, "b") + " = 1}",
         "a = {" + dotted(L, "b") + " = 1}", 1, "key b.b.b"},
        // The value inside the innermost array counts (as the parser counts it).
        {"nested arrays around a value", "a = " + repeat("[", L - 1) + "1" + repeat("]", L - 1),
         "a = " + repeat("[", L) + "1" + repeat("]", L), 1, "value"},
        {"empty nested arrays", "a = " + repeat("[", L) + repeat("]", L),
         "a = " + repeat("[", L + 1) + repeat("]", L + 1), 1, "array"},
        {"arrays over lines", "a = [\n" + repeat("[\n", L - 2) + "1" + repeat("]", L - 1),
         "a = [\n" + repeat("[\n", L - 1) + "1" + repeat("]", L), L + 1, "value"},
        {"inline table in an array", "a = " + repeat("[", L - 2) + "{b = 1}" + repeat("]", L - 2),
         "a = " + repeat("[", L - 1) + "{b = 1}" + repeat("]", L - 1), 1, "key b"},
        {"quoted dotted keys", repeat(mixed_names + " . ", L / 3 - 1) + mixed_names + " = 1",
         repeat(mixed_names + " . ", L / 3) + "d . e = 1", 1, "key \"a\" . 'b' . c"},
    };
    static_assert(L % 3 == 1, "the quoted keys' case: L - 1 names, then L + 1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        toml_depth_fault f;
        EXPECT_TRUE(toml_depth_within(c.at_limit, L, f)) << f.line << ": " << f.what;
        ASSERT_FALSE(toml_depth_within(c.past, L, f));
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.what.rfind(c.what, 0), 0u) << f.what;
        EXPECT_GT(f.depth, L);
    }
}

TEST(TomlDepth, HeadersGoThroughTheArraysOfTablesBeforeThem) {
    // [[a]] [[a.a]] [[a.a.a]] ...: each name an array, each array's last
    // element a level of its own, so n headers nest 2n deep.
    auto chain = [](std::size_t n) {
        std::string t;
        for (std::size_t k = 1; k <= n; ++k) t += "[[" + dotted(k) + "]]\n";
        return t;
    };
    toml_depth_fault f;
    EXPECT_TRUE(toml_depth_within(chain(L / 2), L, f)) << f.what;
    ASSERT_FALSE(toml_depth_within(chain(L / 2 + 1), L, f));
    EXPECT_EQ(f.line, L / 2 + 1);
    EXPECT_EQ(f.depth, L + 2);
    EXPECT_EQ(f.what.rfind("array of tables header [[a.a.a", 0), 0u) << f.what;
    // A table below an array of tables, with the array named by each kind
    // of key: a, its element, b.
    for (const char* below : {"[a.b]", "['a'.b]", "[\"a\".b]", "[\"\\u0061\".b]", "[ a . b ]"}) {
        SCOPED_TRACE(below);
        const std::string text = std::string("[[a]]\n# x\n") + below + "\n";
        EXPECT_TRUE(toml_depth_within(text, 3, f)) << f.what;
        ASSERT_FALSE(toml_depth_within(text, 2, f));
        EXPECT_EQ(f.line, 3u);
        EXPECT_EQ(f.depth, 3u);
        std::string shown = below;  // as written, without the blank before "]"
        if (shown.ends_with(" ]")) shown.erase(shown.size() - 2, 1);
        EXPECT_EQ(f.what, "table header " + shown);
    }
    // Another array's name is another table: [b.a] is 2 deep.
    EXPECT_TRUE(toml_depth_within("[[a]]\n[b.a]\n[\"a \".b]\n", 2, f)) << f.what;
    // A key below [[a]] is 2 deep more: a, its element, the key.
    EXPECT_FALSE(toml_depth_within("[[a]]\nx.y = 1\n", 3, f));
    EXPECT_EQ(f.depth, 4u);
}

TEST(TomlDepth, AKeyDottedFiftyThousandTimesIsMeasuredWhole) {
    // 100 KB, the run that overflowed the parser's stack: no recursion here.
    toml_depth_fault f;
    ASSERT_FALSE(toml_depth_within("signm = \"2\"\n" + dotted(50000) + " = 1\n", L, f));
    EXPECT_EQ(f.line, 2u);
    EXPECT_EQ(f.depth, 50000u);
    // The key as written, cut short for the message.
    EXPECT_EQ(f.what, "key a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a...");
    ASSERT_FALSE(toml_depth_within("a = " + repeat("[", 2000000), L, f));  // 2 MB of brackets
    EXPECT_EQ(f.depth, L + 1);
}

TEST(TomlDepth, StringsAndCommentsCountForNothing) {
    const std::string deep = repeat("[{.", 400);
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"basic string", "a = \"" + deep + "\\\"" + deep + "\"\nb.c = 1\n"},
        {"literal string", "a = '" + deep + "\\'\nb.c = 1\n"},
        {"multi-line basic", "a = \"\"\"\n" + deep + "\n\\\"\"\"" + deep + "\"\"\"\nb.c = 1\n"},
        {"multi-line literal", "a = '''" + deep + "\n'' " + deep + "'''\nb.c = 1\n"},
        // up to two quotes of the content before the closing three
        {"quotes before the end", "a = \"\"\"x\"\"\"\"\"\nb.c = 1\nd = '''y'''''\n"},
        {"comment", "# " + deep + "\nb.c = 1 # " + deep + "\n"},
        {"quoted key with dots", "\"" + dotted(400) + "\" = 1\n'" + dotted(400) + "'.b = 2\n"},
        {"strings in arrays", "a = [\"]]]\", '[[[', \"\"\"\n]]\"\"\", # ]]\n {b = \"}}}\"}]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        toml_depth_fault f;
        EXPECT_TRUE(toml_depth_within(c.text, 3, f)) << f.line << ": " << f.what;
    }
    // The lines inside multi-line strings are counted.
    toml_depth_fault f;
    ASSERT_FALSE(toml_depth_within("s = \"\"\"\n\n\\\n\"\"\"\nt = '''\n'''\nx.y.z = 1\n", 2, f));
    EXPECT_EQ(f.line, 7u);
    EXPECT_EQ(f.what, "key x.y.z");
}

TEST(TomlDepth, TextThatIsNotTomlIsLeftToTheParser) {
    // Nothing here nests past 3: each is passed on (the parser refuses it),
    // and none makes the scan read past the text or stop.
    using namespace std::string_literals;
    for (const std::string& text : std::initializer_list<std::string>{
             "[[[[", "a = [", "a = {b = ", "a = \"", "a = '''", "a = \"\"\"\\", "}}}]]]==..",
             "[a.b", "a.b.c", "= = =", "a = [1 2 3 {x = 1} ]]]", "a = {b = 1 c.d.e = 2}",
             "a\0b = 1"s, "\xff\xfe = [\xc3\x28]", "a = 1979-05-27 07:32:00Z"}) {
        SCOPED_TRACE(text);
        toml_depth_fault f;
        EXPECT_TRUE(toml_depth_within(text, 3, f)) << f.line << ": " << f.what;
    }
    // Every prefix of a text that nests (cut anywhere, even inside a string).
    const std::string whole = "[x]\na.b = [{c = \"]\"}, '''\n''', [[1]]]\n[[y.z]]\nq = {r = [2]}\n";
    for (std::size_t n = 0; n <= whole.size(); ++n) {
        toml_depth_fault f;
        EXPECT_TRUE(toml_depth_within(whole.substr(0, n), 6, f)) << n;
        const bool within5 = toml_depth_within(whole.substr(0, n), 5, f);
        // [x] a.b [ [ [1 : 1 + 2 + 3 = 6 levels, reached with the value 1
        EXPECT_EQ(within5, n <= whole.find("1]]]")) << n;
    }
}
