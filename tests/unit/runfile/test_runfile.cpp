// Run files: what each key takes, where a fault is (file, line, key), the
// texts of the run parameters, sweep lists, and that a printed configuration
// reads back to the same settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/settings_table.h"
#include "model_fixture.h"
#include "runfile/run_file.h"
#include "runfile/toml_depth.h"

using namespace ufp;
namespace fs = std::filesystem;

namespace {

fs::path write_file(const std::string& text) {
    static int n = 0;
    fs::path p = ufp::test::temp_dir("runfile") / ("run" + std::to_string(n++) + ".toml");
    std::ofstream(p) << text;
    return p;
}

}  // namespace

TEST(RunFile, KeysAndTheirValues) {
    const fs::path p = write_file("# a run\n"
                                  "signm = \"2.50  x\"\n"
                                  "mu = 9.50\n"
                                  "output_dir = \"out dir\"\n"
                                  "full_precision = true\n"
                                  "ntraj = 60\n"
                                  "vent = 1\n"
                                  "dp1 = 2.5e-8\n");
    run_file f;
    std::string why;
    ASSERT_TRUE(read_run_file(p, run_file_kind::run, f, why)) << why;
    EXPECT_EQ(f.signm, "2.50  x");  // a string as it stands, read like the environment
    EXPECT_EQ(f.mu, "9.50");        // a number's text as written, not re-printed
    EXPECT_EQ(f.output_dir, "out dir");
    EXPECT_EQ(f.full_precision, true);
    EXPECT_FALSE(f.netcdf.has_value());
    // Settings as --set would take them; a real given as an integer is a real.
    std::vector<std::pair<std::string, std::string>> sets(f.sets.begin(), f.sets.end());
    std::sort(sets.begin(), sets.end());
    EXPECT_EQ(sets, (std::vector<std::pair<std::string, std::string>>{
                        {"dp1", "2.5e-08"}, {"ntraj", "60"}, {"vent", "1"}}));
    EXPECT_EQ(f.where("ntraj"), p.string() + ":6");
    EXPECT_EQ(f.where("urban"), "");
}

TEST(RunFile, FaultsNameFileLineAndKey) {
    const struct {
        const char* text;
        const char* says;  // after "FILE:"
    } cases[] = {
        {"signm = \"2\"\nsigmagg = 1.6\n", "2: unknown key \"sigmagg\": not a setting"},
        {"ntraj = 6.0\n", "1: ntraj: must be an integer"},
        {"ntraj = 3000000000\n", "1: ntraj: is not a 32-bit integer"},
        {"park = true\n", "1: park: must be an integer"},
        {"vent = \"14\"\n", "1: vent: must be a number"},
        {"\n\nvent = nan\n", "3: vent: must be a finite number"},
        {"vent = inf\n", "1: vent: must be a finite number"},
        {"n1b = 1e39\n", "1: n1b: bad value \"1e+39\" for n1b: out of single-precision range"},
        {"signm = [1, 2]\n", "1: signm: must be a string or a number"},
        {"full_precision = 1\n", "1: full_precision: must be true or false"},
        {"output_dir = 5\n", "1: output_dir: must be a string"},
        {"time_origin = 2024-06-01T08:00:00Z\n", "1: time_origin: must be a string"},
        {"time_origin = \"2024-06-01\"\n", "1: time_origin: must be a UTC time written"},
        {"time_origin = \"2024-02-30T00:00:00Z\"\n", "1: time_origin: is not a calendar date"},
        {"institution = \"\"\n", "1: institution: is blank"},
        {"jobs = 4\n", "1: unknown key \"jobs\""},  // a sweep key, not a run key
        {"signm = \"2\"\nmu = \n", "2: "},          // TOML syntax
        {"[settings]\nntraj = 5\n", "1: unknown key \"settings\""},
        // A text the run takes as a C string would end at a NUL.
        {"signm = \"2\\u00007\"\n", "1: signm: holds a NUL character (\\u0000)"},
        {"\noutput_dir = \"a\\u0000b\"\n", "2: output_dir: holds a NUL character"},
        {"output_dir = ''\n", "1: output_dir: must name a folder (\".\" is the current one)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const fs::path p = write_file(c.text);
        run_file f;
        std::string why;
        EXPECT_FALSE(read_run_file(p, run_file_kind::run, f, why));
        EXPECT_EQ(why.rfind(p.string() + ":" + c.says, 0), 0u) << why;
    }
    run_file f;
    std::string why;
    EXPECT_FALSE(read_run_file("/nonexistent/run.toml", run_file_kind::run, f, why));
    EXPECT_EQ(why, "cannot read run file \"/nonexistent/run.toml\": No such file or directory");
}

TEST(RunFile, NestingPastTheParsersLimitIsRefusedBeforeIt) {
    // Each form at the limit reaches the parser (which reads it: the key is
    // then unknown); one level more is refused with the file and line, for
    // run and sweep files alike.  (A key dotted 50,000 times overflowed the
    // parser's stack.)
    const std::size_t L = run_file_max_depth;
    auto names = [](std::size_t n) {
        std::string t = "a";
        for (std::size_t k = 1; k < n; ++k) t += ".a";
        return t;
    };
    auto nested = [](std::size_t n, const char* open, const char* inner, const char* close) {
        std::string t = "a = ";
        for (std::size_t k = 0; k < n; ++k) t += open;
        t += inner;
        for (std::size_t k = 0; k < n; ++k) t += close;
        return t + "\n";
    };
    const struct {
        const char* form;
        std::string at_limit, past;
        const char* says;  // after "FILE:"
    } cases[] = {
        {"dotted key", "ntraj = 5\n" + names(L) + " = 1\n", "ntraj = 5\n" + names(50000) + " = 1\n",
         "2: key a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a...: nested 50000 levels deep, more than "
         "the 256 a run file may nest"},
        {"table header", "[" + names(L) + "]\n", "[" + names(L + 1) + "]\n",
         "1: table header [a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a...]: nested 257 levels deep"},
        {"array of tables", "[[" + names(L - 1) + "]]\n", "[[" + names(L) + "]]\n",
         "1: array of tables header [[a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a...]]: nested 257"},
        {"inline tables", nested(L - 1, "{b = ", "1", "}"), nested(L, "{b = ", "1", "}"),
         "1: key b: nested 257 levels deep"},
        {"arrays", nested(L - 1, "[", "1", "]"), nested(L, "[", "1", "]"),
         "1: value: nested 257 levels deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        for (const run_file_kind kind : {run_file_kind::run, run_file_kind::sweep}) {
            run_file f;
            std::string why;
            const fs::path ok = write_file(c.at_limit);
            EXPECT_FALSE(read_run_file(ok, kind, f, why));
            EXPECT_EQ(why.rfind(ok.string() + ":", 0), 0u) << why;
            EXPECT_NE(why.find(": unknown key \"a\": not a setting"), std::string::npos) << why;
            const fs::path deep = write_file(c.past);
            EXPECT_FALSE(read_run_file(deep, kind, f, why));
            EXPECT_EQ(why.rfind(deep.string() + ":" + c.says, 0), 0u) << why;
        }
    }
}

TEST(RunFile, SweepListsJobsAndLayout) {
    const fs::path p = write_file(
        "signm = [\"1\", 2.50, \"3:5:1\"]\nmu = \"5:6:0.5\"\njobs = 3\nlayout = \"flat\"\n"
        "resume = true\n");
    run_file f;
    std::string why;
    ASSERT_TRUE(read_run_file(p, run_file_kind::sweep, f, why)) << why;
    EXPECT_EQ(f.signm, "1,2.50,3:5:1");
    EXPECT_EQ(f.mu, "5:6:0.5");
    EXPECT_EQ(f.jobs, 3u);
    EXPECT_EQ(f.layout, "flat");
    EXPECT_EQ(f.resume, true);
    const struct {
        const char* text;
        const char* says;
    } bad[] = {{"signm = []\n", "1: signm: must be a list string"},
               {"signm = [\"1,2\"]\n", "1: signm: an array item must be one value or one range"},
               {"jobs = 0\n", "1: jobs: must be a whole number from 1 to 100000"},
               {"layout = \"tree\"\n", "1: layout: must be \"pairs\" or \"flat\""},
               {"mu = [\"5\", \"6\\u0000\"]\n", "1: mu: holds a NUL character"},
               {"signm = \"1,2\\u0000\"\n", "1: signm: holds a NUL character"}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        const fs::path q = write_file(c.text);
        EXPECT_FALSE(read_run_file(q, run_file_kind::sweep, f, why));
        EXPECT_EQ(why.rfind(q.string() + ":" + c.says, 0), 0u) << why;
    }
}

TEST(RunFile, CommandLineOverridesAndRangesNameTheFileLine) {
    const fs::path p = write_file("signm = \"2\"\n\nsigmag = 1.0\nntraj = 5\noutput_dir = \"x\"\n");
    run_file f;
    std::string why;
    ASSERT_TRUE(read_run_file(p, run_file_kind::run, f, why)) << why;
    run_options opt;
    opt.sets = {{"ntraj", "7"}};
    opt.output_dir = "given";
    merge_run_file(f, /*output_dir_given=*/true, opt);
    EXPECT_EQ(opt.output_dir, "given");
    EXPECT_EQ(opt.sets.back(), (std::pair<std::string, std::string>{"ntraj", "7"}));
    EXPECT_FALSE(check_run_settings(opt, &f, why));
    EXPECT_EQ(why.rfind(p.string() + ":3: bad value 1 for sigmag: must be > 1", 0), 0u) << why;
    // The same bad value overridden on the command line: no file position.
    opt.sets.push_back({"sigmag", "0.5"});
    EXPECT_FALSE(check_run_settings(opt, &f, why));
    EXPECT_EQ(why.rfind("bad value 0.5 for sigmag", 0), 0u) << why;
    opt.sets.back().second = "1.7";
    EXPECT_TRUE(check_run_settings(opt, &f, why)) << why;
    run_options plain;
    merge_run_file(f, false, plain);
    EXPECT_EQ(plain.output_dir, "x");
}

// Every setting printed by write_run_file reads back to the same value.
TEST(RunFile, PrintedConfigurationReadsBackToTheSameSettings) {
    std::vector<setting_override> ov;
    std::string why;
    ASSERT_TRUE(parse_overrides({{"sigmag", "1.7"},
                                 {"n1b", "1.5e4"},
                                 {"tcond", "-1e20"},
                                 {"dp1", "3.3e-8"},
                                 {"handover", "-3"},
                                 {"vent", "0.1"}},
                                ov, why))
        << why;
    auto s = std::make_unique<mod_phys>();
    driver_settings d;
    effective_settings(ov, *s, d);
    run_options opt;
    opt.output_dir = "it's here";
    std::ostringstream text;
    write_run_file(text, std::string("2 \"x\""), std::nullopt, opt, *s, d);
    const fs::path p = write_file(text.str());
    run_file f;
    ASSERT_TRUE(read_run_file(p, run_file_kind::run, f, why)) << why << "\n" << text.str();
    EXPECT_EQ(f.signm, "2 \"x\"");
    EXPECT_FALSE(f.mu.has_value());
    EXPECT_EQ(f.output_dir, "it's here");
    std::vector<setting_override> back;
    ASSERT_TRUE(parse_overrides(f.sets, back, why)) << why;
    auto t = std::make_unique<mod_phys>();
    driver_settings e;
    effective_settings(back, *t, e);
    EXPECT_EQ(f.sets.size(), settings_table().size());
    for (const setting_entry& entry : settings_table()) {
        const double a = setting_value(entry, *s, d), b = setting_value(entry, *t, e);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << entry.name << " " << a << " " << b;
    }
}

TEST(RunFile, TimeOriginAndInstitutionUnderTheCommandLine) {
    const fs::path p = write_file("time_origin = \"2024-06-01T08:00:00Z\"\n"
                                  "institution = \"A Lab\"\n");
    run_file f;
    std::string why;
    ASSERT_TRUE(read_run_file(p, run_file_kind::run, f, why)) << why;
    run_options from_file;
    merge_run_file(f, false, from_file);
    EXPECT_EQ(from_file.time_origin, "2024-06-01T08:00:00Z");
    EXPECT_EQ(from_file.institution, "A Lab");
    run_options given;
    given.institution = "Another Lab";
    merge_run_file(f, false, given);
    EXPECT_EQ(given.institution, "Another Lab");  // the command line wins
    EXPECT_EQ(given.time_origin, "2024-06-01T08:00:00Z");
    // The printed configuration names both, the built-in values when unset.
    std::ostringstream out;
    auto s = std::make_unique<mod_phys>();
    builtin_settings(*s);
    write_run_file(out, "2", "9.5", from_file, *s, driver_settings{});
    EXPECT_NE(out.str().find("time_origin = '2024-06-01T08:00:00Z'\n"), std::string::npos);
    std::ostringstream builtin;
    write_run_file(builtin, "2", "9.5", run_options{}, *s, driver_settings{});
    EXPECT_NE(builtin.str().find(std::string("time_origin = '") + builtin_time_origin + "'\n"),
              std::string::npos);
    EXPECT_NE(builtin.str().find(std::string("institution = '") + builtin_institution + "'\n"),
              std::string::npos);
}

TEST(TimeOrigin, FaultsOfTheText) {
    const struct {
        const char* text;
        const char* fault;  // "" when valid
    } cases[] = {
        {"2024-06-01T08:00:00Z", ""},
        {"2000-02-29T23:59:59Z", ""},
        {"1900-02-29T00:00:00Z", "is not a calendar date"},
        {"2024-00-10T00:00:00Z", "is not a calendar date"},
        {"2024-06-01T08:60:00Z", "is not a time of day"},
        {"2024-06-01T08:00:00", "must be a UTC time"},
        {"2024-06-01T08:00:00+01", "must be a UTC time"},
        {"2024-6-01T08:00:00Z", "must be a UTC time"},
        {"", "must be a UTC time"},
    };
    for (const auto& c : cases) {
        const std::string fault = time_origin_fault(c.text);
        if (*c.fault == '\0')
            EXPECT_EQ(fault, "") << c.text;
        else
            EXPECT_EQ(fault.rfind(c.fault, 0), 0u) << c.text << ": " << fault;
    }
    EXPECT_EQ(time_units_since("2024-06-01T08:00:00Z"), "seconds since 2024-06-01 08:00:00");
}
