// The --set table: names, types and places of the run settings, checking of
// given values, and the settings listing.
#include "driver/settings_table.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <ostream>
#include <type_traits>

#include "driver/driver.h"
#include "driver/params.h"

namespace ufp {

namespace {

using S = setting_stage;
using T = setting_type;

constexpr setting_entry E(const char* n, std::int32_t mod_phys::*m) {
    return {n, T::integer, S::start, m};
}
constexpr setting_entry E(const char* n, double mod_phys::*m) {
    return {n, T::real, S::start, m};
}
constexpr setting_entry E(const char* n, float mod_phys::*m) {
    return {n, T::single, S::start, m};
}

const std::array table{
    E("urban", &mod_phys::urban),
    E("massfrc", &mod_phys::massfrc),
    E("park", &mod_phys::park),
    E("cond2", &mod_phys::cond2),
    E("lag2", &mod_phys::lag2),
    E("foot2", &mod_phys::foot2),
    E("gasdil2", &mod_phys::gasdil2),
    E("mix2", &mod_phys::mix2),
    E("exchange2", &mod_phys::exchange2),
    E("gasexch2", &mod_phys::gasexch2),
    E("condensation", &mod_phys::condensation),
    E("ufp_emiss", &mod_phys::ufp_emiss),
    E("ufp", &mod_phys::ufp),
    E("advecufp", &mod_phys::advecufp),
    E("gasexch", &mod_phys::gasexch),
    E("vent", &mod_phys::vent),
    E("ppgas", &mod_phys::ppgas),
    E("deposition", &mod_phys::deposition),
    E("coagulation", &mod_phys::coagulation),
    E("lagrangian", &mod_phys::lagrangian),
    E("composition", &mod_phys::composition),
    E("solid", &mod_phys::solid),
    E("cflcoe", &mod_phys::cflcoe),
    E("an0", &mod_phys::an0),
    E("sigmag", &mod_phys::sigmag),
    E("dp1", &mod_phys::dp1),
    E("an02", &mod_phys::an02),
    E("sigmag2", &mod_phys::sigmag2),
    E("dp2", &mod_phys::dp2),
    E("an0e", &mod_phys::an0e),
    E("sigmage", &mod_phys::sigmage),
    E("dp1e", &mod_phys::dp1e),
    E("an02e", &mod_phys::an02e),
    E("sigmag2e", &mod_phys::sigmag2e),
    E("dp2e", &mod_phys::dp2e),
    E("n1b", &mod_phys::n1b),
    E("sigmag1b", &mod_phys::sigmag1b),
    E("dpg1b", &mod_phys::dpg1b),
    E("n2b", &mod_phys::n2b),
    E("sigmag2b", &mod_phys::sigmag2b),
    E("dpg2b", &mod_phys::dpg2b),
    E("n1b1", &mod_phys::n1b1),
    E("sigmag1b1", &mod_phys::sigmag1b1),
    E("dpg1b1", &mod_phys::dpg1b1),
    E("n2b1", &mod_phys::n2b1),
    E("sigmag2b1", &mod_phys::sigmag2b1),
    E("dpg2b1", &mod_phys::dpg2b1),
    E("z10", &mod_phys::z10),
    E("z00", &mod_phys::z00),
    E("ws", &mod_phys::ws),
    E("tempinit", &mod_phys::tempinit),
    E("pamb", &mod_phys::pamb),
    E("dtime", &mod_phys::dtime),
    setting_entry{"ntraj", T::integer, S::before_loop, &mod_phys::ntraj},
    setting_entry{"tcond", T::real, S::before_loop, &mod_phys::tcond},
    setting_entry{"handover", T::integer, S::before_loop, &driver_settings::handover},
};

bool parse_int32(std::string_view v, std::int32_t& out) {
    std::size_t i = 0;
    bool negative = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        negative = v[0] == '-';
        i = 1;
    }
    if (i == v.size()) return false;
    long long x = 0;
    for (; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') return false;
        x = x * 10 + (v[i] - '0');
        if (x > 2147483648LL) return false;
    }
    if (negative) x = -x;
    if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(x);
    return true;
}

template <class V>
std::string shortest(V v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

const char* type_name(setting_type t) {
    switch (t) {
        case setting_type::integer: return "integer";
        case setting_type::real: return "real";
        case setting_type::single: return "single";
    }
    return "?";
}

}  // namespace

std::span<const setting_entry> settings_table() { return table; }

const setting_entry* find_setting(std::string_view name) {
    for (const auto& e : table)
        if (name == e.name) return &e;
    return nullptr;
}

bool parse_overrides(const std::vector<std::pair<std::string, std::string>>& sets,
                     std::vector<setting_override>& out, std::string& error) {
    out.clear();
    for (const auto& [name, text] : sets) {
        const setting_entry* e = find_setting(name);
        if (e == nullptr) {
            error = "unknown setting " + in_quotes(name) + " (see --list-settings)";
            return false;
        }
        setting_override o{e, 0};
        if (e->type == setting_type::integer) {
            std::int32_t k = 0;
            if (!parse_int32(text, k)) {
                error = "bad value " + in_quotes(text) + " for " + name +
                        ": not a 32-bit integer";
                return false;
            }
            o.value = k;
        } else {
            const read_result r = parse_real_token(text);
            if (!r.ok()) {
                error = "bad value " + in_quotes(text) + " for " + name + ": " + describe(r.fault);
                return false;
            }
            o.value = r.value;
            if (e->type == setting_type::single) {
                const float f = static_cast<float>(r.value);
                if (!std::isfinite(f)) {
                    error = "bad value " + in_quotes(text) + " for " + name +
                            ": out of single-precision range";
                    return false;
                }
                o.value = static_cast<double>(f);
            }
        }
        const std::string_view n = e->name;
        if ((n == "dtime" || n == "cflcoe") && !(o.value > 0)) {
            error = "bad value " + in_quotes(text) + " for " + name + ": must be greater than 0";
            return false;
        }
        if (n == "ntraj" && o.value < 0) {
            error = "bad value " + in_quotes(text) + " for " + name + ": must not be negative";
            return false;
        }
        out.push_back(o);
    }
    return true;
}

void apply_overrides(std::span<const setting_override> overrides, setting_stage stage,
                     mod_phys& s, driver_settings& d) {
    for (const auto& o : overrides) {
        if (o.entry->stage != stage) continue;
        const double v = o.value;
        std::visit(
            [&](auto m) {
                using M = decltype(m);
                if constexpr (std::is_same_v<M, std::int32_t mod_phys::*>)
                    s.*m = static_cast<std::int32_t>(v);
                else if constexpr (std::is_same_v<M, double mod_phys::*>)
                    s.*m = v;
                else if constexpr (std::is_same_v<M, float mod_phys::*>)
                    s.*m = static_cast<float>(v);
                else
                    d.*m = static_cast<std::int32_t>(v);
            },
            o.entry->member);
    }
}

std::string setting_value_text(const setting_entry& e, const mod_phys& s,
                               const driver_settings& d) {
    return std::visit(
        [&](auto m) -> std::string {
            using M = decltype(m);
            if constexpr (std::is_same_v<M, std::int32_t driver_settings::*>)
                return std::to_string(d.*m);
            else if constexpr (std::is_same_v<M, std::int32_t mod_phys::*>)
                return std::to_string(s.*m);
            else
                return shortest(s.*m);
        },
        e.member);
}

void list_settings(std::span<const setting_override> overrides, std::ostream& out) {
    auto builtin = std::make_unique<mod_phys>();
    builtin_settings(*builtin);
    builtin->ntraj = builtin_ntraj;
    builtin->tcond = builtin_tcond;
    const driver_settings dbuiltin;

    auto current = std::make_unique<mod_phys>(*builtin);
    driver_settings dcurrent = dbuiltin;
    apply_overrides(overrides, setting_stage::start, *current, dcurrent);
    apply_overrides(overrides, setting_stage::before_loop, *current, dcurrent);

    char line[160];
    std::snprintf(line, sizeof line, "%-14s %-8s %-24s %s", "setting", "type", "built-in",
                  "current");
    out << line << '\n';
    for (const auto& e : table) {
        const std::string b = setting_value_text(e, *builtin, dbuiltin);
        const std::string c = setting_value_text(e, *current, dcurrent);
        std::snprintf(line, sizeof line, "%-14s %-8s %-24s %s", e.name, type_name(e.type),
                      b.c_str(), c.c_str());
        out << line << '\n';
    }
    out << std::flush;
}

}  // namespace ufp
