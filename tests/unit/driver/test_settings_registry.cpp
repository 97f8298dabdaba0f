// The settings registry, row by row: every row is consistent in itself, and
// every setting given with --set comes back, bit for bit, through a printed
// configuration (--print-config) read as a run file (--config).
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "driver/driver.h"
#include "driver/settings_table.h"
#include "model_fixture.h"
#include "runfile/run_file.h"

using namespace ufp;

namespace {

// A unit: "-", or symbols each with an optional integer power, separated by
// one blank ("m s-1", "cm-3").
bool unit_parses(std::string_view u) {
    if (u == "-") return true;
    static const std::set<std::string_view> symbols{"m", "cm", "s", "K", "Pa", "kg", "mol", "J"};
    std::size_t i = 0;
    while (true) {
        std::size_t j = i;
        while (j < u.size() && std::isalpha(static_cast<unsigned char>(u[j]))) ++j;
        if (symbols.count(u.substr(i, j - i)) == 0) return false;
        if (j < u.size() && u[j] == '-') ++j;
        while (j < u.size() && std::isdigit(static_cast<unsigned char>(u[j]))) ++j;
        if (j == u.size()) return true;
        if (u[j] != ' ') return false;
        i = j + 1;
    }
}

// The type of the member a row names.
setting_type type_of_member(const setting_entry& e) {
    return std::visit(
        [](auto m) {
            using M = decltype(m);
            if constexpr (std::is_same_v<M, double mod_phys::*>)
                return setting_type::real;
            else if constexpr (std::is_same_v<M, float mod_phys::*>)
                return setting_type::single;
            else
                return setting_type::integer;
        },
        e.member);
}

// Stores `v` in the member a row names.
void set_member(const setting_entry& e, double v, mod_phys& s, driver_settings& d) {
    std::visit(
        [&](auto m) {
            using M = decltype(m);
            if constexpr (std::is_same_v<M, std::int32_t driver_settings::*>)
                d.*m = static_cast<std::int32_t>(v);
            else
                s.*m = static_cast<std::remove_reference_t<decltype(s.*m)>>(v);
        },
        e.member);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A value of the setting's type other than its built-in one that lies in
// its range.
double other_value(const setting_entry& e) {
    if (e.type == setting_type::integer) return e.builtin == 0 ? 1 : e.builtin + 1;
    if (std::strcmp(e.name, "itol") == 0 || std::strcmp(e.name, "icore") == 0)
        return e.builtin / 2;                                   // below 1
    if (std::strcmp(e.name, "output_interval") == 0) return 2;  // two outer steps
    return e.builtin * 2;  // exact for a double and for a float
}

}  // namespace

TEST(SettingsRegistry, EveryRowIsConsistent) {
    const auto t = settings_table();
    ASSERT_EQ(t.size(), 63u);
    auto s = std::make_unique<mod_phys>();
    driver_settings d;
    effective_settings({}, *s, d);  // every setting built in
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const setting_entry& e = t[i];
        SCOPED_TRACE(e.name);
        EXPECT_TRUE(names.insert(e.name).second) << "name given twice";
        for (std::size_t k = 0; k < i; ++k) EXPECT_FALSE(t[k].member == e.member) << t[k].name;
        EXPECT_EQ(e.type, type_of_member(e));
        // The built-in value is one the member holds exactly.
        if (e.type == setting_type::integer) {
            EXPECT_EQ(e.builtin, std::trunc(e.builtin));
            EXPECT_LE(std::abs(e.builtin), std::numeric_limits<std::int32_t>::max());
        } else if (e.type == setting_type::single) {
            EXPECT_TRUE(same_bits(static_cast<double>(static_cast<float>(e.builtin)), e.builtin));
        }
        EXPECT_TRUE(std::isfinite(e.builtin));
        // It is the value a run starts with (or has at its outer loop).
        EXPECT_TRUE(same_bits(setting_value(e, *s, d), e.builtin));
        // The built-in value lies in the range, whether the rule applies or
        // not, and in a further rule's (which has a condition of its own).
        for (const setting_range* rule : {&e.range, &e.also}) {
            const setting_range& r = *rule;
            if (r.valid != nullptr) {
                EXPECT_TRUE(r.valid(e.builtin, *s, d));
                ASSERT_NE(r.text, nullptr);
                ASSERT_NE(r.why, nullptr);
                EXPECT_GT(std::strlen(r.why), 10u);
            } else {
                EXPECT_EQ(r.text, nullptr);
                EXPECT_EQ(r.why, nullptr);
                EXPECT_EQ(r.bound, nullptr);
            }
            EXPECT_EQ(r.when == nullptr, r.applies == nullptr);
        }
        if (e.also.valid != nullptr) {
            EXPECT_NE(e.also.when, nullptr);
        }
        EXPECT_TRUE(unit_parses(e.unit)) << e.unit;
        EXPECT_STRNE(setting_group_name(e.group), "?");
        EXPECT_GT(std::strlen(e.meaning), 10u);
        // Only ntraj, tcond and handover wait for the outer loop.
        const bool loop = e.stage == setting_stage::before_loop;
        EXPECT_EQ(loop, std::strcmp(e.name, "ntraj") == 0 || std::strcmp(e.name, "tcond") == 0 ||
                            std::strcmp(e.name, "handover") == 0);
    }
    std::string why;
    EXPECT_TRUE(check_setting_ranges(*s, d, why)) << why;
    EXPECT_TRUE(unit_parses("m s-1"));
    EXPECT_FALSE(unit_parses("m  s"));
    EXPECT_FALSE(unit_parses("furlong"));
    EXPECT_FALSE(unit_parses(""));
}

// --set NAME=VALUE of each setting, printed as a run file and read back:
// the same bits, and every other setting still built in.
TEST(SettingsRegistry, EachSettingRoundTripsThroughThePrintedConfiguration) {
    const auto dir = ufp::test::temp_dir("registry");
    for (const setting_entry& e : settings_table()) {
        SCOPED_TRACE(e.name);
        auto given = std::make_unique<mod_phys>();
        driver_settings gd;
        builtin_settings(*given);
        set_member(e, other_value(e), *given, gd);
        const std::string text = setting_value_text(e, *given, gd);
        run_options opt;
        opt.sets = {{e.name, text}};
        std::string why;
        ASSERT_TRUE(check_run_settings(opt, nullptr, why)) << why;
        std::vector<setting_override> ov;
        ASSERT_TRUE(parse_overrides(opt.sets, ov, why)) << why;
        auto s = std::make_unique<mod_phys>();
        driver_settings d;
        effective_settings(ov, *s, d);
        std::ostringstream printed;
        write_run_file(printed, std::string("2"), std::string("9.5"), opt, *s, d);

        const auto path = dir / (std::string(e.name) + ".toml");
        std::ofstream(path) << printed.str();
        run_file f;
        ASSERT_TRUE(read_run_file(path, run_file_kind::run, f, why)) << why;
        run_options back;
        merge_run_file(f, false, back);
        std::vector<setting_override> ov2;
        ASSERT_TRUE(parse_overrides(back.sets, ov2, why)) << why;
        auto t = std::make_unique<mod_phys>();
        driver_settings td;
        effective_settings(ov2, *t, td);
        for (const setting_entry& x : settings_table()) {
            const double want = &x == &e ? setting_value(e, *given, gd) : x.builtin;
            EXPECT_TRUE(same_bits(setting_value(x, *t, td), want)) << x.name;
        }
        EXPECT_FALSE(same_bits(setting_value(e, *t, td), e.builtin));
        std::ostringstream again;
        write_run_file(again, std::string("2"), std::string("9.5"), back, *t, td);
        EXPECT_EQ(again.str(), printed.str());
    }
}

// With several settings out of range the first in table order is named, a
// bad z00 before a z10 that is only compared with it.
TEST(SettingsRegistry, FirstBadSettingIsNamed) {
    const struct {
        std::vector<std::pair<std::string, std::string>> sets;
        const char* named;
    } cases[] = {
        {{{"z10", "-1"}, {"z00", "0"}, {"deposition", "1"}}, "z00"},
        {{{"z10", "0.5"}, {"z00", "-1"}, {"deposition", "1"}}, "z00"},
        {{{"z10", "0.01"}, {"ws", "0"}, {"deposition", "1"}}, "z10"},
        {{{"sigmag", "1"}, {"an0", "-1"}}, "an0"},
        {{{"dp1", "0"}, {"tempinit", "0"}}, "dp1"},
        // dtime's rule with the BDF integrator waits for itau's own.
        {{{"dtime", "1e-20"}, {"itau", "1e-200"}, {"integrator", "2"}}, "itau"},
        {{{"dtime", "1e-20"}, {"integrator", "2"}}, "dtime"},
    };
    for (const auto& c : cases) {
        run_options opt;
        opt.sets = c.sets;
        std::string why;
        EXPECT_FALSE(check_run_settings(opt, nullptr, why));
        EXPECT_NE(why.find(std::string(" for ") + c.named + ":"), std::string::npos) << why;
    }
}
