// Writes the Python package's copy of the settings registry,
// python/ufpbox/_settings_table.py, to the file named by its argument (or to
// standard output): one tuple per setting, as ufpbox._core.settings() gives
// them, so that the package's pure-Python readers know the settings where
// the compiled extension is absent.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "driver/params.h"
#include "driver/settings_table.h"

namespace {

// A Python string literal (the texts are ASCII; quotes and backslashes are
// escaped).
std::string py_str(const char* t) {
    if (t == nullptr) return "None";
    std::string s = "\"";
    for (const char* c = t; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') s += '\\';
        s += *c;
    }
    return s + '"';
}

// The built-in value as a Python literal that reads back to the same
// number: an int for an integer setting, a float otherwise.
std::string py_value(const ufp::setting_entry& e) {
    if (e.type == ufp::setting_type::integer)
        return std::to_string(static_cast<long long>(e.builtin));
    std::string t = ufp::shortest_text(e.builtin);
    if (t.find_first_of(".en") == std::string::npos) t += ".0";
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    std::ostringstream out;
    out << "# The run settings of the model, one tuple per setting, as ufpbox._core.settings()\n"
           "# gives them: (name, type, stage, built-in value, unit, group, range, condition\n"
           "# of the range, formula that needs it, meaning, and a further range with its\n"
           "# condition and formula, or None).  Written from the settings\n"
           "# registry (src/driver/settings_table.cpp) by the build target\n"
           "# python_settings_table: do not edit.\n"
           "ROWS = (\n";
    for (const ufp::setting_entry& e : ufp::settings_table()) {
        out << "    (" << py_str(e.name) << ", " << py_str(ufp::setting_type_name(e.type)) << ", "
            << py_str(ufp::setting_stage_name(e.stage)) << ", " << py_value(e) << ", "
            << py_str(e.unit) << ", " << py_str(ufp::setting_group_name(e.group)) << ",\n     "
            << py_str(ufp::setting_range_rule(e)) << ", " << py_str(e.range.when) << ",\n     "
            << py_str(e.range.why) << ",\n     " << py_str(e.meaning) << ",\n     "
            << py_str(e.also.text) << ", " << py_str(e.also.when) << ", " << py_str(e.also.why)
            << "),\n";
    }
    out << ")\n";
    if (argc < 2) {
        std::cout << out.str();
        return std::cout.good() ? 0 : 1;
    }
    std::ofstream f(argv[1], std::ios::binary);
    f << out.str();
    f.close();
    if (!f) {
        std::cerr << "ufp_settings_table: cannot write " << argv[1] << '\n';
        return 1;
    }
    return 0;
}
