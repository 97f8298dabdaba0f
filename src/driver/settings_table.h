// The settings registry: one row per run setting, holding everything known
// of it -- its name, its place in the model state, its type, its built-in
// value, its unit, its group, the values it may take (with the condition
// under which the rule holds and the formula that needs it) and its
// meaning.  The built-in settings, --set, --list-settings, the run files,
// the manifests, the NetCDF attributes and the Python package all read it.
// Besides the model's own settings it holds the step count `ntraj`, the
// hand-over time `tcond` and the driver's hand-over step number `handover`.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "state/mod_phys.h"

namespace ufp {

// The driver's own hand-over step number (an integer, not derived from
// tcond), built in; its row in the registry names it.
constexpr std::int32_t builtin_handover = 1800;

// Settings held by the driver itself rather than by the model state.
struct driver_settings {
    std::int32_t handover = builtin_handover;
};

enum class setting_type {
    integer,  // 32-bit integer
    real,     // double
    single,   // 4-byte real: a given value is rounded to float
};

// When a setting is assigned (its built-in value, then any override): at
// the start of the run, or just before the outer loop.
enum class setting_stage { start, before_loop };

// What part of the model a setting belongs to.
enum class setting_group {
    process_switch,     // turns a process of the main stage on or off
    process_parameter,  // a parameter of a process or of the ambient air
    initial_state,      // how the initial state is built
    second_stage,       // the hand-over and the second-stage solver
    numerics,           // steps, integrators and chains
    run_control,        // how many steps the run makes
};

// The values a setting may take: those outside make a formula that the
// setting enters undefined (a division by zero, the log or square root of a
// non-positive value, a negative count), or ask of a numerical method what
// it cannot do.  The rule may hold only while the process that uses the
// setting is on.  A row without a rule takes any finite value.
struct setting_range {
    using valid_fn = bool (*)(double v, const mod_phys&, const driver_settings&);
    using when_fn = bool (*)(const mod_phys&, const driver_settings&);
    using bound_fn = double (*)(const mod_phys&, const driver_settings&);
    const char* text = nullptr;  // as the listing and the messages show it: "> 0", ...
    valid_fn valid = nullptr;
    const char* when = nullptr;  // nullptr: always; otherwise when the rule applies
    when_fn applies = nullptr;
    const char* why = nullptr;  // the formula that needs the range
    // The bound of a rule that depends on other settings, shown after the
    // rule in a message ("> z00 = 0.05"); nullptr for a fixed bound.
    bound_fn bound = nullptr;
};

struct setting_entry {
    const char* name;
    setting_type type;
    setting_stage stage;
    std::variant<std::int32_t mod_phys::*, double mod_phys::*, float mod_phys::*,
                 std::int32_t driver_settings::*>
        member;
    // The built-in value, as the member holds it, widened to double (exact
    // for every type).
    double builtin;
    const char* unit;  // "-" for switches, counts and ratios
    setting_group group;
    setting_range range;
    const char* meaning;  // one line, for --list-settings
    // A further rule under a condition of its own, checked after `range`
    // (the BDF integrator's limits on dtime and itau); none when its
    // `valid` is nullptr.
    setting_range also{};
    // Whether a forcing file may give the setting in time (a column of
    // that name); it is then taken at the start of every outer step.
    bool forceable = false;
};

// Every setting, in the order of the listing; the settings of each stage
// are assigned in this order.
std::span<const setting_entry> settings_table();

// The entry called `name`, or nullptr.
const setting_entry* find_setting(std::string_view name);

// One checked override.  `value` holds the number to store: an integer, a
// double, or the float-rounded value widened to double.
struct setting_override {
    const setting_entry* entry = nullptr;
    double value = 0;
};

// Checks the NAME=VALUE pairs in order and converts them.  On the first bad
// one returns false with `error` saying why (unknown name, malformed value).
// Whether the values lie in their ranges is checked on the effective
// settings (check_setting_ranges).
bool parse_overrides(const std::vector<std::pair<std::string, std::string>>& sets,
                     std::vector<setting_override>& out, std::string& error);

// Applies, in their order, the overrides that belong to `stage`.
void apply_overrides(std::span<const setting_override> overrides, setting_stage stage, mod_phys& s,
                     driver_settings& d);

// The value of a setting as text that reads back to the same number.
std::string setting_value_text(const setting_entry& e, const mod_phys& s, const driver_settings& d);

// The value of a setting, widened to double.
double setting_value(const setting_entry& e, const mod_phys& s, const driver_settings& d);

// The settings a run with these overrides has at its outer loop: the
// built-in ones, the start overrides, ntraj and tcond as the driver assigns
// them, then the overrides of the loop.
void effective_settings(std::span<const setting_override> overrides, mod_phys& s,
                        driver_settings& d);

// Prints one line per setting: name, type, built-in value, value after the
// overrides, unit, valid values and meaning.
void list_settings(std::span<const setting_override> overrides, std::ostream& out);

// Assigns the built-in values of the settings of `stage`, in table order
// (builtin_settings is the start stage of the model state).
void assign_builtin(setting_stage stage, mod_phys& s, driver_settings& d);

// Checks every setting against its range, with the switches as they are in
// `s` and `d` (all overrides applied).  On the first value outside its range
// returns false with `error` naming the setting, the value and the range.
// `setting`, when given, receives the name of the setting at fault.
bool check_setting_ranges(const mod_phys& s, const driver_settings& d, std::string& error,
                          std::string* setting = nullptr);

// What is wrong with the value `v` for setting `e` in a run whose other
// settings are those of `s` and `d`: "" when every rule that applies holds,
// else "must be RULE[ = BOUND][ when CONDITION] (WHY)".
std::string setting_value_fault(const setting_entry& e, double v, const mod_phys& s,
                                const driver_settings& d);

// Stores `v` (a value of the setting's type, widened to double) in the
// setting's member.
void store_setting(const setting_entry& e, double v, mod_phys& s, driver_settings& d);

// The range of a setting for the listing: "any", "> 0", "> 1 when ufp_emiss
// = urban", ..., and a further rule after it: "> 0 when integrator != 0;
// >= 1e-08 when integrator = 2".
std::string setting_range_text(const setting_entry& e);

// The range alone, without its condition (nor a further rule): "> 0", ...;
// "any" for an integer and "finite" for a real setting without a rule.
const char* setting_range_rule(const setting_entry& e);

// The words for a type, a stage and a group: "integer", "real", "single";
// "start", "before_loop"; "process switch", "initial state", ...
const char* setting_type_name(setting_type t);
const char* setting_stage_name(setting_stage s);
const char* setting_group_name(setting_group g);

}  // namespace ufp
