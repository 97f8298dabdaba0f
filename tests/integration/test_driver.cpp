// The run driver: console text, run-parameter errors and where they stop the
// run, the outer loop and hand-over, the --set table, the program's command
// line and exit statuses.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "driver/driver.h"
#include "model_fixture.h"
#include "driver/settings_table.h"
#include "output/folder_lock.h"

using namespace ufp;
namespace fs = std::filesystem;
using ufp::test::lines_of;

namespace {

// The banner as the console shows it: every record starts with one blank.
std::vector<std::string> banner_lines() {
    return {
        std::string(43, ' '),
        " " + std::string(42, '-'),
        "      ***  UFP dynamics  ***" + std::string(21, ' '),
        std::string(43, ' '),
        std::string(36, ' '),
        "             08/09/2014" + std::string(23, ' '),
        " " + std::string(42, '-'),
        std::string(44, ' '),
        "  Program started....",
    };
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

fs::path fresh_dir(const std::string& tag) { return ufp::test::temp_dir("driver-" + tag); }

int files_in(const fs::path& d) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(d)) ++n;
    return n;
}

// Stand-ins for the model routines that only record what the driver does.
struct recorder {
    std::vector<std::string> calls;
    std::vector<double> twant, twant2;
    model_routines routines() {
        model_routines r;
        r.inimfavp = [this](mod_phys&) { calls.push_back("inimfavp"); };
        r.spacediscr = [this](mod_phys&) { calls.push_back("spacediscr"); };
        r.ininumdistr = [this](mod_phys&) { calls.push_back("ininumdistr"); };
        r.main_units = [this](double, double, int& a, int& b) {
            calls.push_back("main_units");
            a = 209;
            b = 229;
            return true;
        };
        r.outputufp = [this](const mod_phys&, output_units&) {
            calls.push_back("outputufp");
            return true;
        };
        r.solveufpdynamics = [this](mod_phys& s, output_units&) {
            twant.push_back(s.twant);
            return run_status{};
        };
        r.solveufpdynamics2 = [this](mod_phys& s, output_units&) {
            twant2.push_back(s.twant2);
            return run_status{};
        };
        return r;
    }
};

struct driver_run {
    int status = -1;
    std::string out, err;
    std::vector<std::string> lines() const { return lines_of(out); }
};

driver_run run(const char* signm, const char* mu, const run_options& opt, const model_routines& r) {
    std::ostringstream out, err;
    driver_run d;
    d.status = run_one(signm, mu, opt, out, err, r);
    d.out = out.str();
    d.err = err.str();
    return d;
}

constexpr char signm_zero[] =
    "ufpbox: signm is 0; the width of the Gaussian component split must not be 0 (the split "
    "is used because massfrc is not 0)\n";

const std::vector<std::string> init_messages = {
    std::string(33, ' '),
    " Initializing the size bin",
    std::string(33, ' '),
    " Initializing the ufp mass and number size distributions",
    "   ",
    " Writing the initial number and mass distribution in file condeout.dat",
};

}  // namespace

TEST(Driver, BannerThenReadErrorWhenBothUnset) {
    const fs::path dir = fresh_dir("unset");
    run_options opt;
    opt.output_dir = dir;
    std::ostringstream out, err;
    // The model's own routines: none of them may be reached.
    const int st = run_one(nullptr, nullptr, opt, out, err);
    EXPECT_EQ(st, exit_bad_input);
    EXPECT_EQ(lines_of(out.str()), banner_lines());
    // Each record ends with a line end, nothing after the last one.
    EXPECT_EQ(out.str().back(), '\n');
    const std::vector<std::size_t> widths = {43, 43, 49, 43, 36, 46, 43, 44, 21};
    const auto got = lines_of(out.str());
    for (std::size_t k = 0; k < widths.size(); ++k) EXPECT_EQ(got[k].size(), widths[k]) << k;
    EXPECT_EQ(err.str(),
              "ufpbox: cannot read signm from \"                \": no value "
              "(not given: use --signm, signm in a run file or the environment variable signm)\n");
    EXPECT_EQ(files_in(dir), 0);
    fs::remove_all(dir);
}

// Each read error stops the run at its own place: signm after the banner,
// mu after the "signm is" line.  Nothing is initialised or written.
TEST(Driver, ParameterErrorsStopWhereTheyOccur) {
    const std::string signm2 = " signm is   2.0000000000000000     ";
    const struct {
        const char* signm;
        const char* mu;
        bool after_signm;  // the "signm is" line is printed
        const char* err;
    } cases[] = {
        {"", "9.5", false, "ufpbox: cannot read signm from \"                \": no value\n"},
        {"    ", "9.5", false, "ufpbox: cannot read signm from \"                \": no value\n"},
        {"2.5abc", "9.5", false,
         "ufpbox: cannot read signm from \"2.5abc          \": not a number\n"},
        {",2", "9.5", false, "ufpbox: cannot read signm from \",2              \": no value\n"},
        {"1e400", "9.5", false,
         "ufpbox: cannot read signm from \"1e400           \": number out of range\n"},
        {"\x01", "9.5", false,
         "ufpbox: cannot read signm from \"\\x01               \": not a number\n"},
        {"2", nullptr, true,
         "ufpbox: cannot read mu from \"                \": no value (not given: use --mu, mu in a "
         "run file or the environment variable mu)\n"},
        {"2", "--", true, "ufpbox: cannot read mu from \"--              \": not a number\n"},
        {"2", "e5", true, "ufpbox: cannot read mu from \"e5              \": not a number\n"},
        {"2", ".", true, "ufpbox: cannot read mu from \".               \": not a number\n"},
        {"2", "/", true, "ufpbox: cannot read mu from \"/               \": no value\n"},
        {"2", "NaN", true, "ufpbox: cannot read mu from \"NaN             \": not a number\n"},
        // A width of 0 (also -0 and an underflow to 0) would fill every output
        // with NaN: refused right after reading, before the echo.
        {"0", "9.5", false, signm_zero},
        {"-0.0", "9.5", false, signm_zero},
        {"1e-400", "9.5", false, signm_zero},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.signm) + " / " + (c.mu ? c.mu : "(unset)"));
        const fs::path dir = fresh_dir("perr");
        run_options opt;
        opt.output_dir = dir;
        recorder rec;
        const driver_run d = run(c.signm, c.mu, opt, rec.routines());
        EXPECT_EQ(d.status, exit_bad_input);
        auto want = banner_lines();
        if (c.after_signm) want.push_back(signm2);
        EXPECT_EQ(d.lines(), want);
        EXPECT_EQ(d.err, c.err);
        EXPECT_TRUE(rec.calls.empty());
        EXPECT_EQ(files_in(dir), 0);
        fs::remove_all(dir);
    }
}

TEST(Driver, SignmZeroRunsWhereTheSplitIsNotUsed) {
    // With massfrc = 0 the composition comes from the fixed tables.
    const fs::path dir = fresh_dir("signm0");
    run_options opt;
    opt.output_dir = dir;
    opt.sets = {{"massfrc", "0"}, {"ntraj", "0"}};
    recorder rec;
    const driver_run d = run("0", "9.5", opt, rec.routines());
    EXPECT_EQ(d.status, exit_ok) << d.err;
    EXPECT_EQ(d.lines().back(), " Run completed");
    fs::remove_all(dir);
}

TEST(Driver, EchoLinesAndInitialSequence) {
    recorder rec;
    run_options opt;
    opt.sets = {{"ntraj", "0"}};
    // The stand-ins also write into the console stream, to show where each
    // call falls between the messages.
    std::ostringstream out, err;
    model_routines r = rec.routines();
    r.inimfavp = [&](mod_phys&) { out << "<inimfavp>\n"; };
    r.spacediscr = [&](mod_phys&) { out << "<spacediscr>\n"; };
    r.ininumdistr = [&](mod_phys&) { out << "<ininumdistr>\n"; };
    r.outputufp = [&](const mod_phys& s, output_units&) {
        out << "<outputufp t=" << s.timeufp << ">\n";
        return true;
    };
    ASSERT_EQ(run_one("2", "9.5", opt, out, err, r), exit_ok);
    const std::vector<std::string> want = concat(
        banner_lines(), {
                            " signm is   2.0000000000000000     ",
                            " mu is   9.5000000000000000     ",
                            "<inimfavp>",
                            "<spacediscr>",
                            std::string(33, ' '),
                            " Initializing the size bin",
                            "<ininumdistr>",
                            std::string(33, ' '),
                            " Initializing the ufp mass and number size distributions",
                            "<outputufp t=0>",
                            "   ",
                            // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line, split
                            " Writing the initial number and mass distribution in file "
                            "condeout.dat",
                            " Run completed",
                        });
    EXPECT_EQ(lines_of(out.str()), want);
    EXPECT_EQ(ufp::test::without_budget(err.str()), "");
    EXPECT_TRUE(rec.twant.empty());
}

// What the model sees of the two run parameters: the 16-character buffers
// and the numbers read from them, and the echo lines.
TEST(Driver, RunParametersFromTheirBuffers) {
    const struct {
        const char* signm;
        const char* mu;
        double signm_v, mu_v;
        const char* signm_buf;
        const char* signm_line;
        const char* mu_line;
    } cases[] = {
        {"2", "9.5", 2.0, 9.5, "2               ", " signm is   2.0000000000000000     ",
         " mu is   9.5000000000000000     "},
        {"2 3", "9.5,7", 2.0, 9.5, "2 3             ", " signm is   2.0000000000000000     ",
         " mu is   9.5000000000000000     "},
        {"2,5", "   1d2", 2.0, 100.0, "2,5             ", " signm is   2.0000000000000000     ",
         " mu is   100.00000000000000     "},
        {"1.9000000000000000001", "5.99", 1.9, 5.99, "1.90000000000000",
         " signm is   1.8999999999999999     ", " mu is   5.9900000000000002     "},
        {"1234567890123456789", "-2.5e-7", 1234567890123456.0, -2.5e-7, "1234567890123456",
         " signm is   1234567890123456.0     ", " mu is  -2.4999999999999999E-007"},
        {"0.1", "30", 0.1, 30.0, "0.1             ", " signm is  0.10000000000000001     ",
         " mu is   30.000000000000000     "},
        {"-0.5", "0.09999", -0.5, 0.09999, "-0.5            ",
         " signm is -0.50000000000000000     ", " mu is   9.9989999999999996E-002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signm);
        run_options opt;
        opt.sets = {{"ntraj", "0"}};
        recorder rec;
        model_routines r = rec.routines();
        double seen_signm = NAN, seen_mu = NAN;
        std::string buf_signm, buf_mu;
        r.inimfavp = [&](mod_phys& s) {
            seen_signm = s.signm;
            seen_mu = s.mu;
            buf_signm.assign(s.signml, 16);
            buf_mu.assign(s.mul, 16);
        };
        const driver_run d = run(c.signm, c.mu, opt, r);
        ASSERT_EQ(d.status, exit_ok) << d.err;
        EXPECT_EQ(seen_signm, c.signm_v);
        EXPECT_EQ(seen_mu, c.mu_v);
        EXPECT_EQ(buf_signm, c.signm_buf);
        EXPECT_EQ(buf_mu.size(), 16u);
        const auto l = d.lines();
        ASSERT_GE(l.size(), 11u);
        EXPECT_EQ(l[9], c.signm_line);
        EXPECT_EQ(l[10], c.mu_line);
    }
}

TEST(Driver, BuiltinLoopCallsMainSolver120Times) {
    recorder rec;
    const driver_run d = run("2", "9.5", run_options{}, rec.routines());
    ASSERT_EQ(d.status, exit_ok) << d.err;
    ASSERT_EQ(rec.twant.size(), 120u);
    for (std::size_t i = 0; i < rec.twant.size(); ++i)
        EXPECT_EQ(rec.twant[i], static_cast<double>(i + 1));
    EXPECT_TRUE(rec.twant2.empty());
    EXPECT_EQ(d.lines().back(), " Run completed");
    EXPECT_EQ(d.lines().size(), 9u + 2u + init_messages.size() + 1u);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"main_units", "inimfavp", "spacediscr",
                                                   "ininumdistr", "outputufp"}));
}

// Settings given with --set: applied in order, floats rounded like their
// built-in values, ntraj and tcond after the driver's own late assignment.
TEST(Driver, OverridesReachTheModel) {
    recorder rec;
    model_routines r = rec.routines();
    float n1b = 0;
    double vent = 0, tcond_at_start = 0;
    std::int32_t park = -1, ntraj = -1;
    r.inimfavp = [&](mod_phys& s) {
        n1b = s.n1b;
        vent = s.vent;
        park = s.park;
        ntraj = s.ntraj;
        tcond_at_start = s.tcond;
    };
    double tcond_in_loop = 0;
    r.solveufpdynamics = [&](mod_phys& s, output_units&) {
        rec.twant.push_back(s.twant);
        tcond_in_loop = s.tcond;
        return run_status{};
    };
    run_options opt;
    opt.sets = {{"dtime", "2"},   {"ntraj", "4"}, {"dtime", "0.25"}, {"n1b", "1.6"},
                {"vent", "14.7"}, {"tcond", "7"}, {"ntraj", "3"}};
    const driver_run d = run("2", "9.5", opt, r);
    ASSERT_EQ(d.status, exit_ok) << d.err;
    EXPECT_EQ(rec.twant, (std::vector<double>{0.25, 0.5, 0.75}));
    EXPECT_EQ(n1b, 1.6f);
    EXPECT_EQ(vent, 14.7);  // a double setting takes the double of the text
    EXPECT_EQ(park, 0);
    EXPECT_EQ(ntraj, 0);  // not yet assigned during the initial stage
    EXPECT_EQ(tcond_at_start, 0.0);
    EXPECT_EQ(tcond_in_loop, 7.0);
}

// With park on, the established chain overwrites box 3 by box 2 after the
// main solver of each step, as long as tcond still equals the hand-over step
// number.
TEST(Driver, HandOverCopiesBox2AfterEachMainStep) {
    int step = 0;
    int checked = 0, wrong = 0;
    auto fill_box2 = [](mod_phys& s, int k) {
        for (int bin = 1; bin <= nbin; ++bin) {
            s.u(2, bin) = 1000.0 * k + bin;
            double sum = 0;
            for (int c = 1; c <= ncomp; ++c) {
                s.p(2, c, bin) = (bin == 4) ? 0.0 : 0.5 * k + c + 0.01 * bin;
                sum += s.p(2, c, bin);
                s.pgas(2, c) = 3.0 * k + c;
            }
            s.ptot(2, bin) = sum;
        }
    };
    auto box3_matches = [](const mod_phys& s, int k) {
        for (int bin = 1; bin <= nbin; ++bin) {
            if (s.u(3, bin) != 1000.0 * k + bin) return false;
            double sum = 0;
            for (int c = 1; c <= ncomp; ++c) {
                const double pc = (bin == 4) ? 0.0 : 0.5 * k + c + 0.01 * bin;
                sum += pc;
                if (s.p(3, c, bin) != pc || s.pgas(3, c) != 3.0 * k + c) return false;
            }
            if (s.ptot(3, bin) != sum) return false;
            for (int c = 1; c <= ncomp; ++c) {
                const double pc = (bin == 4) ? 0.0 : 0.5 * k + c + 0.01 * bin;
                const double want = sum != 0 ? pc / sum : 0.0;
                if (s.xfracce(3, c, bin) != want) return false;
            }
        }
        return true;
    };
    recorder rec;
    model_routines r = rec.routines();
    r.ininumdistr = [&](mod_phys& s) {
        // Values in box 4 and other box-3 arrays that the hand-over must keep.
        s.u(4, 5) = 42.0;
        s.dsd(3, 5) = 7e-9;
        s.p(3, 1, 0) = 11.0;  // outside bins 1..15
    };
    r.solveufpdynamics = [&](mod_phys& s, output_units&) {
        ++step;
        if (step == 1) {
            for (double v : s.u.v) wrong += v != 0 && v != 42.0;
        } else {
            ++checked;
            wrong += !box3_matches(s, step - 1);
            wrong += s.u(4, 5) != 42.0 || s.dsd(3, 5) != 7e-9 || s.p(3, 1, 0) != 11.0;
        }
        fill_box2(s, step);
        return run_status{};
    };
    run_options opt;
    opt.sets = {{"park", "1"}, {"ntraj", "6"}, {"legacy_chain", "1"}};
    const driver_run d = run("2", "9.5", opt, r);
    ASSERT_EQ(d.status, exit_ok) << d.err;
    EXPECT_EQ(step, 6);
    EXPECT_EQ(checked, 5);
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(rec.twant2.empty());  // i never reaches the hand-over step
}

TEST(Driver, HandOverCopyDividesByTotalMass) {
    auto s = std::make_unique<mod_phys>();
    s->u(2, 1) = 5.0;
    s->ptot(2, 1) = 3.0;
    s->p(2, 2, 1) = 1.0;
    s->p(2, 3, 1) = 2.0;
    s->ptot(2, 2) = 0.0;  // empty bin: fraction 0
    s->p(2, 2, 2) = 1.0;
    s->xfracce(3, 2, 2) = 0.7;
    s->pgas(2, 18) = 0.25;
    s->u(2, 16) = 9.0;  // spill-over slot: not copied
    s->u(4, 1) = 8.0;
    handover_box3(*s);
    EXPECT_EQ(s->u(3, 1), 5.0);
    EXPECT_EQ(s->ptot(3, 1), 3.0);
    EXPECT_EQ(s->xfracce(3, 2, 1), 1.0 / 3.0);
    EXPECT_EQ(s->xfracce(3, 3, 1), 2.0 / 3.0);
    EXPECT_EQ(s->xfracce(3, 1, 1), 0.0);
    EXPECT_EQ(s->p(3, 2, 2), 1.0);
    EXPECT_EQ(s->xfracce(3, 2, 2), 0.0);
    EXPECT_EQ(s->pgas(3, 18), 0.25);
    EXPECT_EQ(s->u(3, 16), 0.0);
    EXPECT_EQ(s->u(4, 1), 8.0);
}

// The second stage from the hand-over step on.  The stand-in of the second
// solver advances tcond to twant2 (as the second stage does) and marks box 3
// so that a later hand-over copy shows: the established chain copies box 2
// once more in the step after the hand-over step (the clock has not moved
// yet), the built-in chain only in the hand-over step.
TEST(Driver, SecondStageFromTheHandOverStep) {
    const struct {
        const char* handover;  // nullptr: built in
        const char* tcond;
        int ntraj;
        int h;  // the hand-over step that results
        const char* legacy_chain;
    } cases[] = {
        {nullptr, nullptr, 1803, 1800, "1"},
        {"3", "3", 6, 3, "1"},
        {nullptr, nullptr, 1803, 1800, "0"},
        {"3", "3", 6, 3, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.h) + " legacy_chain " + c.legacy_chain);
        const bool legacy = c.legacy_chain[0] == '1';
        std::vector<std::string> events;
        recorder rec;
        model_routines r = rec.routines();
        r.solveufpdynamics = [&](mod_phys& s, output_units&) {
            events.push_back("main " + std::to_string(static_cast<int>(s.twant)));
            s.u(2, 1) = s.twant;  // box 2 changes in every main step
            return run_status{};
        };
        r.solveufpdynamics2 = [&](mod_phys& s, output_units&) {
            const bool copied = s.u(3, 1) == s.u(2, 1);
            events.push_back("second " + std::to_string(static_cast<int>(s.twant2)) +
                             (copied ? " copied" : " kept") + " tcond " +
                             std::to_string(static_cast<int>(s.tcond)));
            if (s.twant2 > s.tcond) s.tcond = s.twant2;
            s.u(3, 1) = -1.0;
            return run_status{};
        };
        run_options opt;
        opt.sets = {
            {"park", "1"}, {"ntraj", std::to_string(c.ntraj)}, {"legacy_chain", c.legacy_chain}};
        if (c.handover) opt.sets.emplace_back("handover", c.handover);
        if (c.tcond) opt.sets.emplace_back("tcond", c.tcond);
        std::ostringstream out, err;
        ASSERT_EQ(run_one("2", "9.5", opt, out, err, r), exit_ok) << err.str();
        ASSERT_EQ(events.size(), static_cast<std::size_t>(c.ntraj + 1));
        const std::size_t k = static_cast<std::size_t>(c.h) - 1;  // index of "main h"
        const std::string h = std::to_string(c.h);
        EXPECT_EQ(events[k], "main " + h);
        EXPECT_EQ(events[k + 1], "second " + h + " copied tcond " + h);
        EXPECT_EQ(events[k + 2], "second " + std::to_string(c.h + 1) +
                                     (legacy ? " copied" : " kept") + " tcond " + h);
        EXPECT_EQ(events[k + 3],
                  "second " + std::to_string(c.h + 2) + " kept tcond " + std::to_string(c.h + 1));
        if (k > 0) {
            EXPECT_EQ(events[k - 1], "main " + std::to_string(c.h - 1));
        }
    }
}

// The hand-over with the model's initial state and stand-ins for the solvers
// (box 2 loses half its particle mass and gains gas in every main step): the
// built-in chain hands box 2 over once, in the hand-over step, with the
// diameters of box 3 from its mass and number and the change booked once as
// "handed over"; the established chain copies again in the next step (the
// clock has not moved) and books the copies as exchange.
TEST(Driver, HandOverOnceInTheBuiltInChain) {
    for (const char* legacy_chain : {"0", "1"}) {
        SCOPED_TRACE(legacy_chain);
        const bool legacy = legacy_chain[0] == '1';
        recorder rec;
        model_routines r = rec.routines();
        r.inimfavp = &ufp::inimfavp;
        r.spacediscr = &ufp::spacediscr;
        r.ininumdistr = &ufp::ininumdistr;
        int main_calls = 0;
        auto box2 = std::make_unique<mod_phys>();  // box 2 after the hand-over step
        r.solveufpdynamics = [&](mod_phys& s, output_units&) {
            ++main_calls;
            for (int j = 1; j <= nbin; ++j) {
                s.ptot(2, j) = 0.0;
                for (int c = 1; c <= ncomp; ++c) {
                    s.p(2, c, j) *= 0.5;
                    s.ptot(2, j) += s.p(2, c, j);
                }
            }
            for (int c = 1; c <= ncomp; ++c) {
                s.pgas(2, c) += 1.0;
                s.vmrtemp(2, c) = main_calls + c;
                s.partpres(2, c) = 2.0 * (main_calls + c);
            }
            if (main_calls == 3) *box2 = s;
            return run_status{};
        };
        int second_calls = 0, marks_kept = 0;
        double handed[4] = {}, exchanged_in = 0;
        r.solveufpdynamics2 = [&](mod_phys& s, output_units&) {
            ++second_calls;
            if (second_calls == 1) {
                int wrong = 0;
                for (int j = 1; j <= nbin; ++j) {
                    wrong += s.u(3, j) != box2->u(2, j) || s.ptot(3, j) != box2->ptot(2, j);
                    for (int c = 1; c <= ncomp; ++c) wrong += s.p(3, c, j) != box2->p(2, c, j);
                    const double u = s.u(3, j), m = s.ptot(3, j) * 1e-9;  // kg m-3
                    const double d = std::cbrt(6.0 * m / (3.14159265358979 * 1000.0 * u));
                    if (legacy) continue;
                    if (u > 0 && m > 0)
                        EXPECT_NEAR(s.dsd(3, j), d, 1e-6 * d) << j;
                    else
                        EXPECT_EQ(s.dsd(3, j), s.dsf(3, j)) << j;
                }
                for (int c = 1; c <= ncomp; ++c)
                    wrong += s.pgas(3, c) != box2->pgas(2, c) ||
                             (!legacy && (s.vmrtemp(3, c) != box2->vmrtemp(2, c) ||
                                          s.partpres(3, c) != box2->partpres(2, c)));
                EXPECT_EQ(wrong, 0);
                // Box 3 held no particles, and box 2's initial gas.
                double u2 = 0.0, m2 = 0.0;
                for (int j = 1; j <= nbin; ++j) u2 += box2->u(2, j);
                for (int j = 1; j <= nbin; ++j) m2 += box2->p(2, 11, j);
                const double g2 = box2->pgas(2, 11) - s.pgasinit(2, 11);
                EXPECT_EQ(s.budget.number(n_handed_over, 3), legacy ? 0.0 : u2);
                EXPECT_NEAR(s.budget.mass(m_handed_over, 3, 11), legacy ? 0.0 : m2, 1e-12 * m2);
                EXPECT_NEAR(s.budget.gas(g_handed_over, 3, 11), legacy ? 0.0 : g2, 1e-12);
            } else {
                marks_kept += s.u(3, 1) == -1.0;
            }
            handed[0] = s.budget.number(n_handed_over, 3);
            handed[1] = s.budget.mass(m_handed_over, 3, 11);
            handed[2] = s.budget.gas(g_handed_over, 3, 11);
            exchanged_in = s.budget.number(n_exchanged_in, 3);
            if (s.twant2 > s.tcond) s.tcond = s.twant2;
            s.u(3, 1) = -1.0;  // a later copy would undo the mark
            return run_status{};
        };
        run_options opt;
        opt.sets = {{"park", "1"},
                    {"ntraj", "6"},
                    {"handover", "3"},
                    {"tcond", "3"},
                    {"legacy_chain", legacy_chain}};
        const driver_run d = run("2", "9.5", opt, r);
        ASSERT_EQ(d.status, exit_ok) << d.err;
        EXPECT_EQ(main_calls, 3);
        EXPECT_EQ(second_calls, 4);
        // The established chain copies in steps 3 and 4 (the clock moves in
        // step 4); the built-in chain in step 3 only.
        EXPECT_EQ(marks_kept, legacy ? 2 : 3);
        if (legacy) {
            EXPECT_EQ(handed[0], 0.0);
            EXPECT_GT(exchanged_in, 0.0);
        } else {
            EXPECT_GT(handed[0], 0.0);
            EXPECT_EQ(exchanged_in, 0.0);
        }
    }
}

// The established hand-over test compares tcond with the hand-over step
// number, not with i.
TEST(Driver, NoHandOverWhenTcondDiffersFromHandOverStep) {
    int copies = 0;
    recorder rec;
    model_routines r = rec.routines();
    r.solveufpdynamics = [&](mod_phys& s, output_units&) {
        copies += s.u(3, 2) == 5.0;
        s.u(2, 2) = 5.0;
        return run_status{};
    };
    run_options opt;
    opt.sets = {{"park", "1"}, {"ntraj", "4"}, {"tcond", "1800.5"}, {"legacy_chain", "1"}};
    std::ostringstream out, err;
    ASSERT_EQ(run_one("2", "9.5", opt, out, err, r), exit_ok);
    EXPECT_EQ(copies, 0);
    opt.sets = {
        {"park", "1"}, {"ntraj", "4"}, {"handover", "2"}, {"tcond", "1800"}, {"legacy_chain", "1"}};
    int seconds = 0;
    r.solveufpdynamics2 = [&](mod_phys& s, output_units&) {
        ++seconds;
        copies += s.u(3, 2) == 5.0;
        return run_status{};
    };
    ASSERT_EQ(run_one("2", "9.5", opt, out, err, r), exit_ok);
    EXPECT_EQ(seconds, 3);  // steps 2, 3, 4
    EXPECT_EQ(copies, 0);
}

TEST(Driver, SolverStatusEndsTheRun) {
    const struct {
        bool second;  // the status comes from the second-stage solver
        run_status::kind_t kind;
        const char* message;
        int want_status;
        const char* want_err;
    } cases[] = {
        {false, run_status::time_limit, "", exit_ok, ""},
        {false, run_status::failed, "step size became 0", exit_failure,
         "ufpbox: step size became 0 (outer step 3)\n"},
        {true, run_status::time_limit, "", exit_ok, ""},
        {true, run_status::failed, "no memory", exit_failure, "ufpbox: no memory (outer step 6)\n"},
        {false, run_status::interrupted, "", 130,
         "ufpbox: interrupted by SIGINT at model time timeufp = 0 s (outer step 3); every "
         "block written so far is complete\n"},
        {true, run_status::interrupted, "", 130,
         "ufpbox: interrupted by SIGINT at model time tcond = 5 s (outer step 6); every block "
         "written so far is complete\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        int main_calls = 0, second_calls = 0;
        recorder rec;
        model_routines r = rec.routines();
        // A stand-in solver that stops for a signal has seen the signal.
        std::atomic<int> sigint{0};
        auto ending = [&] {
            if (c.kind == run_status::interrupted) sigint = 2;
            return run_status{c.kind, c.message};
        };
        r.solveufpdynamics = [&](mod_phys&, output_units&) {
            ++main_calls;
            return !c.second && main_calls == 3 ? ending() : run_status{};
        };
        r.solveufpdynamics2 = [&](mod_phys&, output_units&) {
            ++second_calls;
            return c.second && second_calls == 2 ? ending() : run_status{};
        };
        run_options opt;
        opt.sets = {{"park", "1"}, {"handover", "5"}, {"tcond", "5"}, {"ntraj", "10"}};
        opt.stop = &sigint;
        const driver_run d = run("2", "9.5", opt, r);
        EXPECT_EQ(d.status, c.want_status);
        EXPECT_EQ(ufp::test::without_budget(d.err), c.want_err);
        EXPECT_EQ(d.lines().back(),
                  " Writing the initial number and mass distribution in file condeout.dat");
        // Main solver in steps 1..5, second stage from step 5 on.
        EXPECT_EQ(main_calls, c.second ? 5 : 3);
        EXPECT_EQ(second_calls, c.second ? 2 : 0);
    }
}

// Faults the model would otherwise turn into NaN everywhere, caught before
// any output file exists.
TEST(Driver, MendedFaultsStopBeforeOutput) {
    const fs::path dir = fresh_dir("mended");
    run_options opt;
    opt.output_dir = dir;
    const std::vector<std::string> echoed =
        concat(banner_lines(),
               {" signm is   2.0000000000000000     ", " mu is   9.5000000000000000     "});

    // Unit numbers beyond 32 bits.
    {
        recorder rec;
        model_routines r = rec.routines();
        r.main_units = [](double, double, int&, int&) { return false; };
        const driver_run d = run("2", "9.5", opt, r);
        EXPECT_EQ(d.status, exit_bad_input);
        EXPECT_EQ(d.lines(), echoed);
        EXPECT_EQ(d.err,
                  "ufpbox: signm = 2 and mu = 9.5 give output unit numbers outside the 32-bit "
                  "integer range\n");
        EXPECT_TRUE(rec.calls.empty());
    }
    // A composition fraction that is not a number, in any bin 1..15 of x1 or x2.
    for (int which = 0; which < 4; ++which) {
        recorder rec;
        model_routines r = rec.routines();
        r.inimfavp = [&](mod_phys& s) {
            rec.calls.push_back("inimfavp");
            if (which == 0) s.x1(5, 7) = NAN;
            if (which == 1) s.x2(18, 15) = HUGE_VAL;
            if (which == 2) s.x1(1, 1) = -HUGE_VAL;
            if (which == 3) s.x1(2, 16) = NAN;  // outside bins 1..15: not looked at
        };
        const driver_run d = run("2", "9.5", opt, r);
        SCOPED_TRACE(which);
        if (which == 3) {
            EXPECT_EQ(d.status, exit_ok);
            fs::remove(dir / folder_lock::file_name);
            continue;
        }
        EXPECT_EQ(d.status, exit_bad_input);
        EXPECT_EQ(d.lines(), echoed);
        EXPECT_NE(d.err.find("ufpbox: signm = 2 and mu = 9.5 give a component split that is "
                             "not a number"),
                  std::string::npos)
            << d.err;
        EXPECT_EQ(rec.calls, (std::vector<std::string>{"main_units", "inimfavp"}));
    }
    EXPECT_EQ(files_in(dir), 0);
    fs::remove_all(dir);
}

// The same faults with the model's own routines.
TEST(Driver, MendedFaultsWithModelRoutines) {
    const struct {
        const char* signm;
        const char* mu;
        const char* what;
    } cases[] = {
        {"2", "1e6", "component split"},       // every weight underflows
        {"1e-200", "9.5", "component split"},  // the width squared underflows
        {"3e7", "9.5", "32-bit"},              // unit number 3e9
        {"2", "-3e9", "32-bit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.signm) + " " + c.mu);
        const fs::path dir = fresh_dir("mended2");
        run_options opt;
        opt.output_dir = dir;
        std::ostringstream out, err;
        EXPECT_EQ(run_one(c.signm, c.mu, opt, out, err), exit_bad_input);
        EXPECT_NE(err.str().find(c.what), std::string::npos) << err.str();
        EXPECT_EQ(lines_of(out.str()).size(), 11u);
        EXPECT_EQ(files_in(dir), 0);
        fs::remove_all(dir);
    }
}

TEST(Driver, MissingOutputFolderIsMadeAndAnImpossibleOneFails) {
    const fs::path dir = fresh_dir("outfail");
    std::ofstream(dir / "plain") << "a file";
    run_options opt;
    opt.sets = {{"ntraj", "0"}};
    const model_routines r;  // the model's own: a short run writes real records
    opt.output_dir = dir / "made" / "with" / "parents";
    const driver_run made = run("2", "9.5", opt, r);
    EXPECT_EQ(made.status, exit_ok) << made.err;
    EXPECT_TRUE(fs::exists(opt.output_dir / "fort.209"));
    for (const fs::path& bad : {dir / "plain", dir / "plain" / "x"}) {
        SCOPED_TRACE(bad.string());
        opt.output_dir = bad;
        const driver_run d = run("2", "9.5", opt, r);
        EXPECT_EQ(d.status, exit_failure);
        EXPECT_EQ(d.err.rfind("ufpbox: ", 0), 0u) << d.err;
        EXPECT_NE(d.err.find(bad.string()), std::string::npos) << d.err;
        EXPECT_NE(d.err.find("ot a directory"), std::string::npos) << d.err;
        EXPECT_EQ(d.lines().back(), " Initializing the ufp mass and number size distributions");
    }
    fs::remove_all(dir);
}

TEST(Driver, BadSetStopsBeforeAnything) {
    const struct {
        const char* name;
        const char* value;
        const char* err;
    } cases[] = {
        {"nosuch", "1", "ufpbox: unknown setting \"nosuch\" (see --list-settings)\n"},
        {"", "1", "ufpbox: unknown setting \"\" (see --list-settings)\n"},
        {"a\x1b\"", "1", "ufpbox: unknown setting \"a\\x1B\\\"\" (see --list-settings)\n"},
        {"signm", "2", "ufpbox: unknown setting \"signm\" (see --list-settings)\n"},
        {"ntraj", "1.5", "ufpbox: bad value \"1.5\" for ntraj: not a 32-bit integer\n"},
        {"ntraj", "abc", "ufpbox: bad value \"abc\" for ntraj: not a 32-bit integer\n"},
        {"park", "", "ufpbox: bad value \"\" for park: not a 32-bit integer\n"},
        {"park", "1e0", "ufpbox: bad value \"1e0\" for park: not a 32-bit integer\n"},
        {"ntraj", "2147483648",
         "ufpbox: bad value \"2147483648\" for ntraj: not a 32-bit integer\n"},
        {"vent", "inf", "ufpbox: bad value \"inf\" for vent: not a number\n"},
        {"vent", "nan", "ufpbox: bad value \"nan\" for vent: not a number\n"},
        {"pamb", "1e400", "ufpbox: bad value \"1e400\" for pamb: number out of range\n"},
        {"tcond", "", "ufpbox: bad value \"\" for tcond: no value\n"},
        {"tempinit", " 298", "ufpbox: bad value \" 298\" for tempinit: not a number\n"},
        {"n1b", "1e39", "ufpbox: bad value \"1e39\" for n1b: out of single-precision range\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        const fs::path dir = fresh_dir("badset");
        run_options opt;
        opt.output_dir = dir;
        opt.sets = {{"ntraj", "0"}, {c.name, c.value}};
        std::ostringstream out, err;
        EXPECT_EQ(run_one("2", "9.5", opt, out, err), exit_bad_input);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), c.err);
        EXPECT_EQ(files_in(dir), 0);
        fs::remove_all(dir);
    }
}

// Values outside a setting's range make the arithmetic undefined: refused
// before anything is printed or written, with the setting, the value and the
// range in the message.  A range that belongs to a process holds only while
// that process is on; unusual values the model can compute with run.
TEST(Driver, SettingRangesRefuseUndefinedArithmetic) {
    const struct {
        std::vector<std::pair<std::string, std::string>> sets;
        const char* says;  // nullptr: accepted
    } cases[] = {
        {{{"sigmag", "1"}},
         "bad value 1 for sigmag: must be > 1 (a lognormal mode divides by ln(sigma)"},
        {{{"sigmag2b1", "0.5"}}, "bad value 0.5 for sigmag2b1: must be > 1"},
        {{{"sigmag1b", "-1.6"}}, "bad value -1.6 for sigmag1b: must be > 1"},
        {{{"dp2", "-6.5e-8"}},
         "bad value -6.5e-08 for dp2: must be > 0 (a lognormal mode takes ln"},
        {{{"dpg1b", "0"}}, "bad value 0 for dpg1b: must be > 0"},
        {{{"an0", "-1"}}, "bad value -1 for an0: must be >= 0 (it is a number of particles)"},
        {{{"n2b1", "-5"}}, "bad value -5 for n2b1: must be >= 0"},
        {{{"tempinit", "0"}}, "bad value 0 for tempinit: must be > 0"},
        {{{"tempinit", "-298"}}, "bad value -298 for tempinit: must be > 0"},
        {{{"pamb", "0"}}, "bad value 0 for pamb: must be > 0"},
        {{{"dtime", "0"}}, "bad value 0 for dtime: must be > 0, ntraj*dtime finite"},
        {{{"dtime", "-1"}}, "bad value -1 for dtime: must be > 0"},
        {{{"dtime", "1e305"}, {"ntraj", "100000"}}, "bad value 1e+305 for dtime"},
        {{{"ntraj", "-1"}}, "bad value -1 for ntraj: must be >= 0"},
        {{{"cflcoe", "-0.0"}}, "bad value -0 for cflcoe: must be > 0 when condensation = 1"},
        {{{"cflcoe", "0"}, {"condensation", "0"}}, nullptr},
        {{{"cflcoe", "0"}, {"condensation", "0"}, {"park", "1"}, {"cond2", "1"}},
         "bad value 0 for cflcoe"},
        // Emission and deposition parameters count only with their process on.
        {{{"sigmage", "1"}}, nullptr},
        {{{"sigmage", "1"}, {"ufp_emiss", "1"}},
         "bad value 1 for sigmage: must be > 1 when ufp_emiss = urban"},
        {{{"an02e", "-1"}, {"ufp_emiss", "1"}}, "bad value -1 for an02e: must be >= 0"},
        {{{"dp1e", "0"}, {"ufp_emiss", "0"}, {"urban", "0"}}, "bad value 0 for dp1e"},
        {{{"ws", "0"}}, nullptr},
        {{{"ws", "0"}, {"deposition", "1"}},
         "bad value 0 for ws: must be > 0 when deposition = urban"},
        {{{"z10", "0.05"}, {"deposition", "1"}},
         "bad value 0.05 for z10: must be > z00 = 0.05000000074505806 when deposition = urban"},
        {{{"z00", "-1"}, {"deposition", "1"}}, "bad value -1 for z00: must be > 0"},
        // Second-stage rates divide by foot2 and (gas dilution) by vent; the
        // chain that keeps mass exchanges shares of air, which must be positive.
        {{{"foot2", "0"}}, nullptr},
        {{{"foot2", "0"}, {"park", "1"}, {"exchange2", "1"}},
         "bad value 0 for foot2: must be > 0 (legacy_chain = 1: != 0) when park on and "
         "exchange2, mix2, gasdil2 or gasexch2 = urban"},
        {{{"foot2", "0"}, {"park", "1"}, {"exchange2", "1"}, {"legacy_chain", "1"}},
         "bad value 0 for foot2: must be > 0 (legacy_chain = 1: != 0)"},
        {{{"foot2", "-5"}, {"park", "1"}, {"gasexch2", "1"}},
         "bad value -5 for foot2: must be > 0"},
        {{{"foot2", "-5"}, {"park", "1"}, {"gasexch2", "1"}, {"legacy_chain", "1"}}, nullptr},
        {{{"vent", "0"}}, nullptr},
        {{{"vent", "0"}, {"ufp", "1"}}, "bad value 0 for vent: must be > 0"},
        // The established chain: the exchange coefficient is 0, mixing capped at 1.
        {{{"vent", "0"}, {"ufp", "1"}, {"advecufp", "1"}, {"legacy_chain", "1"}}, nullptr},
        {{{"vent", "0"}, {"park", "1"}, {"gasdil2", "1"}}, "bad value 0 for vent: must be > 0"},
        {{{"vent", "0"}, {"park", "1"}, {"gasdil2", "1"}, {"legacy_chain", "1"}},
         "bad value 0 for vent: must be > 0 (legacy_chain = 1: != 0) when ufp, advecufp or "
         "gasexch = urban, or park on and exchange2, mix2, gasdil2 or gasexch2 = urban "
         "(legacy_chain = 1: park on and gasdil2 = urban)"},
        {{{"vent", "-3"}, {"park", "1"}, {"gasdil2", "1"}}, "bad value -3 for vent: must be > 0"},
        {{{"vent", "-3"}, {"park", "1"}, {"gasdil2", "1"}, {"legacy_chain", "1"}}, nullptr},
        // Unusual but computable.
        {{{"coagulation", "2"}, {"urban", "2"}}, nullptr},
        {{{"tcond", "-1e20"}}, nullptr},
        {{{"handover", "-3"}}, nullptr},
        {{{"an0", "0"}, {"n1b", "0"}}, nullptr},
        // The condensation integrator and its tolerances (used only when on).
        {{{"integrator", "2"}}, nullptr},
        {{{"integrator", "3"}}, "bad value 3 for integrator: must be 0, 1 or 2"},
        {{{"legacy_chain", "2"}}, "bad value 2 for legacy_chain: must be 0 or 1"},
        {{{"integrator", "-1"}}, "bad value -1 for integrator: must be 0, 1 or 2"},
        {{{"itol", "0"}}, nullptr},
        {{{"itol", "0"}, {"integrator", "1"}},
         "bad value 0 for itol: must be > 0, < 1 when integrator != 0"},
        {{{"itol", "1"}, {"integrator", "1"}}, "bad value 1 for itol"},
        {{{"icore", "-1e-5"}, {"integrator", "1"}}, "bad value -1e-05 for icore"},
        {{{"itau", "0"}, {"integrator", "1"}},
         "bad value 0 for itau: must be > 0 when integrator != 0"},
        {{{"integrator", "1"}, {"itol", "1e-6"}, {"icore", "1e-6"}, {"itau", "0.1"}}, nullptr},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& [n, v] : c.sets) label += n + "=" + v + " ";
        SCOPED_TRACE(label);
        const fs::path dir = fresh_dir("ranges");
        run_options opt;
        opt.output_dir = dir;
        opt.sets = {{"ntraj", "0"}};  // a case's own ntraj comes later and wins
        opt.sets.insert(opt.sets.end(), c.sets.begin(), c.sets.end());
        recorder rec;
        const driver_run d = run("2", "9.5", opt, rec.routines());
        if (c.says == nullptr) {
            EXPECT_EQ(d.status, exit_ok) << d.err;
        } else {
            EXPECT_EQ(d.status, exit_bad_input);
            EXPECT_EQ(d.out, "");
            EXPECT_EQ(d.err.rfind(std::string("ufpbox: ") + c.says, 0), 0u) << d.err;
            EXPECT_EQ(files_in(dir), 0);
        }
        fs::remove_all(dir);
    }
}

TEST(Driver, SingleRunRefusesAUnitWrittenTwice) {
    // signm = 1, mu = -6 gives the distribution unit 94 of box 3; mu = 74
    // with signm = 0.5 the gas unit 94.
    const struct {
        const char* signm;
        const char* mu;
        const char* says;
    } cases[] = {{"1", "-6", "distribution unit 94"},
                 {"0.5", "74", "gas unit 94"},
                 {"1", "-1", "distribution unit 99"},
                 {"0.3", "78", "gas unit 98"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.signm) + " " + c.mu);
        const fs::path dir = fresh_dir("twice");
        run_options opt;
        opt.output_dir = dir;
        opt.sets = {{"park", "1"}, {"ntraj", "0"}};
        recorder rec;
        model_routines r = rec.routines();
        r.main_units = &ufp::main_units;
        const driver_run d = run(c.signm, c.mu, opt, r);
        EXPECT_EQ(d.status, exit_bad_input);
        EXPECT_NE(d.err.find(c.says), std::string::npos) << d.err;
        EXPECT_NE(d.err.find("park is on"), std::string::npos) << d.err;
        EXPECT_EQ(files_in(dir), 0);
        // Without the second stage the pair is fine.
        opt.sets = {{"ntraj", "0"}};
        EXPECT_EQ(run(c.signm, c.mu, opt, r).status, exit_ok);
        fs::remove_all(dir);
    }
}

TEST(Driver, SettingsTableCoversEverySetting) {
    const auto t = settings_table();
    // 54 built-in, ntraj, tcond, handover, 4 of the integrator, emission_scale,
    // output_interval
    ASSERT_EQ(t.size(), 63u);
    EXPECT_STREQ(t.front().name, "urban");
    EXPECT_STREQ(t[52].name, "dtime");
    EXPECT_STREQ(t[56].name, "handover");
    EXPECT_STREQ(t[60].name, "itau");
    // Every built-in setting in the table takes its value from builtin_settings:
    // a state filled with a marker keeps the marker only where the driver
    // assigns nothing, and each table entry must have been assigned.
    auto s = std::make_unique<mod_phys>();
    const driver_settings d;
    for (const auto& e : t) {
        if (e.stage != setting_stage::start) continue;
        std::visit(
            [&](auto m) {
                using M = decltype(m);
                if constexpr (std::is_same_v<M, std::int32_t mod_phys::*>)
                    s.get()->*m = -777;
                else if constexpr (std::is_same_v<M, double mod_phys::*>)
                    s.get()->*m = -777.0;
                else if constexpr (std::is_same_v<M, float mod_phys::*>)
                    s.get()->*m = -777.0f;
            },
            e.member);
    }
    builtin_settings(*s);
    for (const auto& e : t) {
        if (e.stage != setting_stage::start) continue;
        EXPECT_NE(setting_value_text(e, *s, d), "-777") << e.name;
    }
    EXPECT_EQ(find_setting("ufp")->type, setting_type::integer);
    EXPECT_EQ(find_setting("vent")->type, setting_type::real);
    EXPECT_EQ(find_setting("dpg2b1")->type, setting_type::single);
    EXPECT_EQ(find_setting("tcond")->stage, setting_stage::before_loop);
    EXPECT_EQ(find_setting("UFP"), nullptr);
}

TEST(Driver, ListSettingsShowsBuiltInAndCurrent) {
    std::vector<setting_override> ov;
    std::string why;
    ASSERT_TRUE(parse_overrides({{"n1b", "1.7"}, {"ntraj", "5"}, {"handover", "-3"}, {"vent", "2"}},
                                ov, why))
        << why;
    std::ostringstream out;
    list_settings(ov, out);
    const auto l = lines_of(out.str());
    ASSERT_EQ(l.size(), 64u);
    auto row = [&](const std::string& name) -> std::string {
        for (const auto& x : l)
            if (x.rfind(name + " ", 0) == 0) return x;
        return "";
    };
    auto expect_row = [&](const char* n, const char* type, const char* b, const char* c) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%-13s %-8s %-24s %-24s ", n, type, b, c);
        EXPECT_EQ(row(n).substr(0, std::strlen(buf)), buf);
    };
    // Unit, valid values and meaning follow.
    auto expect_tail = [&](const char* n, const char* unit, const char* range, const char* m) {
        char buf[200];
        std::snprintf(buf, sizeof buf, "%-6s %-30s %s", unit, range, m);
        EXPECT_EQ(row(n).substr(73), buf);
    };
    expect_tail("dp1", "m", "> 0", "median diameter of urban mode 1");
    expect_tail("sigmage", "-", "> 1 when ufp_emiss = urban",
                "geometric standard deviation of emission mode 1");
    expect_tail("urban", "-", "any",
                "reference value of the switches: a process acts when its switch equals urban");
    expect_tail("tcond", "s", "finite",
                "start of the second stage's clock; with legacy_chain=1 the hand-over repeats "
                "while the clock equals handover");
    expect_row("urban", "integer", "1", "1");
    expect_row("vent", "real", "14.699999809265137", "2");
    expect_row("cflcoe", "real", "0.8999999761581421", "0.8999999761581421");
    expect_row("n1b", "single", "23000", "1.7");
    expect_row("dpg1b", "single", "2.3e-08", "2.3e-08");
    expect_row("an0e", "real", "2e+10", "2e+10");
    expect_row("ntraj", "integer", "120", "5");
    expect_row("tcond", "real", "1800", "1800");
    expect_row("handover", "integer", "1800", "-3");
    expect_row("dtime", "real", "1", "1");
    expect_row("integrator", "integer", "0", "0");
    expect_row("itol", "real", "1e-04", "1e-04");
    expect_row("icore", "real", "1e-05", "1e-05");
    expect_row("itau", "real", "0.01", "0.01");
    expect_tail("integrator", "-", "0, 1 or 2",
                "condensation integrator: 0 explicit rate-limited sub-steps, 1 implicit "
                "(linearised Raoult, step doubling), 2 BDF (CVODE)");
    expect_tail("itol", "-", "> 0, < 1 when integrator != 0",
                "implicit integrator: relative tolerance of the masses per step");
}

// ---- the program itself ----

namespace {

// Runs the program in `dir` with a clean environment; returns its exit status.
int run_exe(const fs::path& dir, const std::string& env, const std::string& args,
            std::string* stdout_text = nullptr) {
    const fs::path so = dir / ".stdout", se = dir / ".stderr";
    const std::string cmd = "cd '" + dir.string() + "' && env -i " + env + " '" UFPBOX_EXE "' " +
                            args + " >'" + so.string() + "' 2>'" + se.string() + "'";
    const int rc = std::system(cmd.c_str());
    if (stdout_text) {
        std::ifstream in(so);
        std::ostringstream ss;
        ss << in.rdbuf();
        *stdout_text = ss.str();
    }
    fs::remove(so);
    fs::remove(se);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace

TEST(Driver, ProgramExitStatuses) {
    const fs::path dir = fresh_dir("exe");
    const struct {
        const char* env;
        const char* args;
        int status;
    } cases[] = {
        {"", "", exit_bad_input},
        {"signm=2", "", exit_bad_input},
        {"signm=abc mu=9.5", "", exit_bad_input},
        {"signm=0 mu=9.5", "", exit_bad_input},
        {"signm=2 mu=9.5", "--bogus", exit_bad_input},
        {"signm=2 mu=9.5", "extra", exit_bad_input},
        {"signm=2 mu=9.5", "--set", exit_bad_input},
        {"signm=2 mu=9.5", "--set ntraj", exit_bad_input},
        {"signm=2 mu=9.5", "--set nosuch=1", exit_bad_input},
        {"signm=2 mu=9.5", "--set dtime=0", exit_bad_input},
        {"signm=2 mu=9.5", "--set ntraj=-1", exit_bad_input},
        {"signm=2 mu=9.5", "--set vent=inf", exit_bad_input},
        {"signm=2 mu=9.5", "--output-dir", exit_bad_input},
        {"signm=2 mu=9.5", "--set ntraj=0 --output-dir /dev/null/x", exit_failure},
        {"", "--signm 2 --mu 9.5 --set ntraj=0 --output-dir /dev/null/x", exit_failure},
        {"", "--signm", exit_bad_input},
        {"", "--signm 2 --signm 3", exit_bad_input},
        {"", "--config /nonexistent.toml", exit_bad_input},
        {"", "--signm 2 --mu 9.5 --set sigmag=1", exit_bad_input},
        {"", "--help", exit_ok},
        {"", "--version", exit_ok},
        {"", "--list-settings --set ntraj=3", exit_ok},
        {"", "--list-settings --set ntraj=x", exit_bad_input},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env) + " | " + c.args);
        EXPECT_EQ(run_exe(dir, c.env, c.args), c.status);
        EXPECT_EQ(files_in(dir), 0);
    }
    std::string text;
    EXPECT_EQ(run_exe(dir, "", "--version", &text), 0);
    EXPECT_TRUE(text.starts_with(std::string("ufpbox ") + UFPBOX_VERSION + " (commit ")) << text;
    fs::remove_all(dir);
}

TEST(Driver, ProgramWritesInitialOutputIntoOutputDir) {
    const fs::path dir = fresh_dir("exe-ok");
    fs::create_directories(dir / "out");
    std::string text;
    EXPECT_EQ(run_exe(dir, "signm=2 mu=9.5", "--set ntraj=0 --output-dir out", &text), exit_ok);
    const auto l = lines_of(text);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back(), " Run completed");
    EXPECT_EQ(l.size(), 9u + 2u + init_messages.size() + 1u);
    // Nothing lands in the working directory; the initial records go to out/.
    EXPECT_EQ(files_in(dir), 1);
    EXPECT_TRUE(fs::exists(dir / "out" / "fort.209"));
    EXPECT_TRUE(fs::exists(dir / "out" / "fort.229"));
    fs::remove_all(dir);
}
