// The NetCDF layout of measured size distributions (the Python package's
// observation reader's): variables time(time), diameter(diameter) in nm,
// dndlog10dp(time, diameter) in cm-3, optionally sigma(time, diameter) and
// diameter_edges(edge); fill values and NaN are missing data.  Times are
// seconds from the run's start (no units, or "s"/"seconds"), or CF times
// "UNIT since ORIGIN" of the standard calendar placed by the run's time
// origin.  The messages are the Python reader's.
#include <netcdf.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "scenario/netcdf_lock.h"
#include "scenario/size_distribution.h"
#include "scenario/table_text.h"

namespace ufp {

namespace {

std::string g(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

// Python's repr of a tuple of names: ('time',) or ('time', 'diameter').
std::string tuple_text(const std::vector<std::string>& names) {
    // A scalar variable has no dimension names and gives "()".
    std::string s = "(";
    for (std::size_t k = 0; k < names.size(); ++k) s += (k ? ", '" : "'") + names[k] + "'";
    return s + (names.size() == 1 ? ",)" : ")");
}

// Closes the file on every way out of the reader. An id of -1 means that nothing is open.
struct nc_file {
    int id = -1;
    ~nc_file() {
        if (id >= 0) nc_close(id);
    }
};

// `values` is flattened with the last dimension running fastest. An absent optional variable
// leaves it empty, so loops over it do nothing; `found` tells absent from present where that
// matters.
struct variable {
    bool found = false;
    std::vector<double> values;
    std::vector<std::size_t> shape;
};

// Checks names, order and number of the dimensions, then the type, then reads everything as double
// and turns fill values into NaN. An absent optional variable counts as success with `found` still
// false.
bool read_variable(int nc, const std::string& path, const char* name,
                   const std::vector<std::string>& dims, bool required, variable& out,
                   std::string& error) {
    int v = -1;
    if (nc_inq_varid(nc, name, &v) != NC_NOERR) {
        if (required)
            error = path + ": no variable '" + name + "' (needs time, diameter, dndlog10dp)";
        return !required;
    }
    int nd = 0;
    nc_type type = NC_NAT;
    int dimids[NC_MAX_VAR_DIMS];
    nc_inq_var(nc, v, nullptr, &type, &nd, dimids, nullptr);
    std::vector<std::string> names;
    std::size_t n = 1;
    for (int k = 0; k < nd; ++k) {
        char dn[NC_MAX_NAME + 1] = {};
        std::size_t len = 0;
        nc_inq_dim(nc, dimids[k], dn, &len);
        names.emplace_back(dn);
        out.shape.push_back(len);
        n *= len;
    }
    // The order counts too: dndlog10dp(diameter, time) is refused, since later code takes flat
    // index k apart as time k / nd and diameter k % nd.
    if (names != dims) {
        error = path + ": variable " + name + ": dimensions " + tuple_text(names) + ", expected " +
                tuple_text(dims);
        return false;
    }
    // User-defined types have ids above NC_UINT64, so the last test refuses those as well.
    if (type == NC_CHAR || type == NC_STRING || type > NC_UINT64) {
        error = path + ": variable " + name + ": of type text, not numbers";
        return false;
    }
    out.values.resize(n);
    // The library converts any numeric type to double. A dimension of length 0 makes n zero, and
    // the read is skipped.
    if (n > 0 && nc_get_var_double(nc, v, out.values.data()) != NC_NOERR) {
        error = path + ": variable " + name + ": cannot be read";
        return false;
    }
    // Fill values are missing data: the variable's _FillValue, else the
    // type's default fill (unless the variable has no fill at all).
    double fill = NC_FILL_DOUBLE;
    int no_fill = 0;
    nc_inq_var_fill(nc, v, &no_fill, nullptr);
    nc_type att_type = NC_NAT;
    std::size_t att_len = 0;
    // An explicit _FillValue takes precedence, even when the variable's fill mode is off.
    if (nc_inq_att(nc, v, "_FillValue", &att_type, &att_len) == NC_NOERR && att_len == 1)
        nc_get_att_double(nc, v, "_FillValue", &fill);
    else if (no_fill)
        fill = std::numeric_limits<double>::quiet_NaN();
    else
        switch (type) {
            // The default belongs to the type stored in the file, and conversion to double does
            // not change the number: an unwritten short arrives as -32767.
            case NC_FLOAT: fill = static_cast<double>(NC_FILL_FLOAT); break;
            case NC_INT: fill = NC_FILL_INT; break;
            case NC_SHORT: fill = NC_FILL_SHORT; break;
            case NC_BYTE: fill = NC_FILL_BYTE; break;
            default: break;
        }
    // Exact comparison is right here, because fill and data went through the same conversion to
    // double.
    for (double& x : out.values)
        if (x == fill) x = std::numeric_limits<double>::quiet_NaN();
    out.found = true;
    return true;
}

// The text of attribute `name` of variable `v`, or false when it has none.
bool text_attribute(int nc, int v, const char* name, std::string& out) {
    nc_type t = NC_NAT;
    std::size_t len = 0;
    // An attribute that is not of type NC_CHAR counts as absent. `out` is untouched on this path,
    // so a caller can set a default beforehand.
    if (nc_inq_att(nc, v, name, &t, &len) != NC_NOERR || t != NC_CHAR) return false;
    // The stored length includes a terminating zero if the writer saved one. Such zeros are
    // stripped below, or a unit "s" with one would not compare equal to "s".
    out.assign(len, '\0');
    nc_get_att_text(nc, v, name, out.data());
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return true;
}

// Seconds of one UNIT of CF time, 0 for a unit that is not read.
double unit_seconds(std::string u) {
    for (char& c : u)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (u == "s" || u == "sec" || u == "secs" || u == "second" || u == "seconds") return 1;
    if (u == "min" || u == "mins" || u == "minute" || u == "minutes") return 60;
    if (u == "h" || u == "hr" || u == "hrs" || u == "hour" || u == "hours") return 3600;
    if (u == "d" || u == "day" || u == "days") return 86400;
    // Months, years and unknown words end up here; times_in_seconds takes 0 as a unit it cannot
    // decode.
    return 0;
}

// The variables of an observation file.
struct observation {
    // `sigma` and `edges` are optional. `time` is first read as stored and then rewritten by
    // times_in_seconds to seconds on the run's clock.
    variable time, diameter, values, sigma, edges;
};

bool read_observation(int nc, const std::string& path, observation& v, std::string& error) {
    return read_variable(nc, path, "time", {"time"}, true, v.time, error) &&
           read_variable(nc, path, "diameter", {"diameter"}, true, v.diameter, error) &&
           read_variable(nc, path, "dndlog10dp", {"time", "diameter"}, true, v.values, error) &&
           read_variable(nc, path, "sigma", {"time", "diameter"}, false, v.sigma, error) &&
           read_variable(nc, path, "diameter_edges", {"edge"}, false, v.edges, error);
}

// Every time, diameter and edge is a finite number.
bool coordinates_finite(const std::string& path, const observation& v, std::string& error) {
    // Fill values have already become NaN in read_variable, so a gap in a coordinate is caught
    // here. Absent edges are empty and pass.
    for (const auto& [name, x] : {std::pair{"time", &v.time}, std::pair{"diameter", &v.diameter},
                                  std::pair{"diameter_edges", &v.edges}})
        for (std::size_t k = 0; k < x->values.size(); ++k)
            if (!std::isfinite(x->values[k])) {
                error = path + ": variable " + name + "[" + std::to_string(k) +
                        "]: missing or not finite";
                return false;
            }
    return true;
}

// Times: seconds, or CF calendar times placed by the time origin.
bool times_in_seconds(int nc, const std::string& path,
                      const std::optional<std::string>& time_origin, variable& time,
                      std::string& error) {
    int tv = -1;
    nc_inq_varid(nc, "time", &tv);
    std::string units;
    // Without units the numbers are taken as seconds from the run's start and left unchanged.
    if (!text_attribute(nc, tv, "units", units)) return true;
    const std::string_view u = trimmed(units);
    const std::size_t since = u.find(" since ");
    // Only the spellings of seconds give 1. Plain "minutes" gives 60, has no " since " and is
    // therefore refused below, not scaled.
    if (unit_seconds(std::string(u)) == 1) return true;  // seconds from the run's start
    if (since == std::string_view::npos) {
        error = path + ": variable time: units " + quoted_text(units) +
                " are not read: give none or 'seconds' (seconds from the run's start), or CF "
                "calendar times 'UNIT since ORIGIN' (placed on the run's clock by "
                "--time-origin)";
        return false;
    }
    if (!time_origin) {
        error = path + ": variable time: units " + quoted_text(units) +
                " are calendar times, which need the run's time origin (--time-origin "
                "ISO-TIME, the run's start) to be placed on the run's clock";
        return false;
    }
    std::string calendar = "standard";
    // The result is ignored on purpose: without this attribute `calendar` keeps "standard".
    text_attribute(nc, tv, "calendar", calendar);
    const double scale = unit_seconds(std::string(trimmed(u.substr(0, since))));
    // " since " has 7 characters, so "hours since 2024-05-02" splits into "hours" and
    // "2024-05-02".
    std::string origin_text(trimmed(u.substr(since + 7)));
    // "2024-05-02 08:00:00" as CF writes it, with or without a zone.
    const std::optional<iso_time> t0 = parse_iso_time(origin_text);
    // Both origins are brought to seconds and subtracted. With units "hours since" 08:00 and a run
    // origin of 09:00 the same day, the time 2 becomes 28800 + 2 * 3600 - 32400 = 3600 s.
    const std::optional<iso_time> o = parse_iso_time(*time_origin);
    // Checked before any time is changed, so a unit, date or calendar that cannot be decoded
    // leaves the times as read.
    if (scale == 0 || !t0 || !o ||
        (calendar != "standard" && calendar != "gregorian" && calendar != "proleptic_gregorian")) {
        error = path + ": variable time: units " + quoted_text(units) + " (calendar " +
                quoted_text(calendar) +
                ") cannot be decoded here: give seconds from the run's start, or read "
                "the file with the Python package (ufpbox.run(init=...))";
        return false;
    }
    // CF times without a zone are UTC, as the origin with one is.
    for (double& x : time.values) x = (t0->seconds + x * scale) - o->seconds;
    return true;
}

// The times, diameters and edges increase; there are some times and
// diameters, the first diameter above 0.
bool coordinates_increase(const std::string& path, const observation& v, std::string& error) {
    for (const auto& [name, x] : {std::pair{"time", &v.time}, std::pair{"diameter", &v.diameter},
                                  std::pair{"diameter_edges", &v.edges}})
        for (std::size_t k = 1; k < x->values.size(); ++k)
            if (!(x->values[k] > x->values[k - 1])) {
                error = path + ": variable " + name + "[" + std::to_string(k) +
                        "] = " + g(x->values[k]) + " does not increase after " +
                        g(x->values[k - 1]);
                return false;
            }
    // Must come before diameter 0 is read below. It also ensures that the number of diameters, the
    // divisor in values_valid, is not zero.
    if (v.diameter.values.empty() || v.time.values.empty()) {
        error = path + ": no times or no diameters";
        return false;
    }
    // The first diameter is enough, as the rest are known to be larger.
    if (v.diameter.values[0] <= 0) {
        error =
            path + ": variable diameter[0] = " + g(v.diameter.values[0]) + " nm must be above 0";
        return false;
    }
    return true;
}

// The bin edges: the file's, around the diameters, else the default ones.
bool bin_edges(const std::string& path, const observation& v, std::vector<double>& edges,
               std::string& error) {
    const std::size_t nd = v.diameter.values.size();
    if (!v.edges.found) {
        edges = default_edges(v.diameter.values);
        return true;
    }
    // The size is compared first, so element 0 is read only when it exists. That the edges
    // increase was already checked in coordinates_increase.
    bool ok = v.edges.values.size() == nd + 1 && v.edges.values[0] > 0;
    for (std::size_t k = 0; ok && k < nd; ++k)
        ok = v.edges.values[k] < v.diameter.values[k] &&
             v.diameter.values[k] < v.edges.values[k + 1];
    if (!ok) {
        error = path + ": variable diameter_edges: " + std::to_string(v.edges.values.size()) +
                " positive, increasing edges around the diameters expected";
        return false;
    }
    edges = v.edges.values;
    return true;
}

// The values and their uncertainties: not negative, not infinite, and no
// uncertainty 0 for a measured value above 0.
bool values_valid(const std::string& path, const observation& v, std::string& error) {
    const std::size_t nd = v.diameter.values.size();
    for (const auto& [name, x] :
         {std::pair{"dndlog10dp", &v.values}, std::pair{"sigma", &v.sigma}}) {
        if (!x->found) continue;
        // Flat index k is time k / nd and diameter k % nd: with 3 diameters, k = 7 is time 2,
        // diameter 1. NaN is not below 0, so missing data pass.
        for (std::size_t k = 0; k < x->values.size(); ++k)
            if (x->values[k] < 0) {
                const std::size_t i = k / nd, j = k % nd;
                error = path + ": variable " + name + "[" + std::to_string(i) + ", " +
                        std::to_string(j) + "] (time " + g(v.time.values[i]) + " s, diameter " +
                        g(v.diameter.values[j]) + " nm): negative value " + g(x->values[k]);
                return false;
            }
        // A second pass, so a negative value anywhere is reported before an infinite one. Minus
        // infinity is already caught as negative.
        for (std::size_t k = 0; k < x->values.size(); ++k)
            if (std::isinf(x->values[k])) {
                error = path + ": variable " + name + "[" + std::to_string(k / nd) + ", " +
                        std::to_string(k % nd) + "]: not finite";
                return false;
            }
    }
    if (v.sigma.found)
        for (std::size_t k = 0; k < v.sigma.values.size(); ++k)
            if (v.sigma.values[k] == 0 && v.values.values[k] > 0) {
                const std::size_t i = k / nd, j = k % nd;
                error = path + ": variable sigma[" + std::to_string(i) + ", " + std::to_string(j) +
                        "] (time " + g(v.time.values[i]) + " s, diameter " +
                        g(v.diameter.values[j]) + " nm): 0 for the value " + g(v.values.values[k]) +
                        ": a measured value's uncertainty must be above 0 (a fill value gives the "
                        "default error)";
                return false;
            }
    return true;
}

}  // namespace

// Reads into a local observation and copies it over once all checks have passed. After a failure
// `out` holds its former contents, except that `edges` may already be replaced.
bool read_size_distribution_netcdf(const std::filesystem::path& file,
                                   const std::optional<std::string>& time_origin,
                                   size_distribution_series& out, std::string& error) {
    const std::string path = file.string();
    // Taken before `nc` is declared: locals are destroyed in reverse order, so the file is closed
    // while the lock is still held.
    std::lock_guard lock(netcdf_library_lock());
    nc_file nc;
    if (const int st = nc_open(path.c_str(), NC_NOWRITE, &nc.id); st != NC_NOERR) {
        // Makes sure the destructor does not close an id after a failed open.
        nc.id = -1;
        error = path + ": cannot open as NetCDF: " + nc_strerror(st);
        return false;
    }
    observation v;
    // The order matters. Times are converted only once known to be finite, and before the check
    // that they increase, so later messages show seconds on the run's clock. bin_edges and
    // values_valid need the diameters that coordinates_increase has found present and above 0.
    if (!read_observation(nc.id, path, v, error) || !coordinates_finite(path, v, error) ||
        !times_in_seconds(nc.id, path, time_origin, v.time, error) ||
        !coordinates_increase(path, v, error) || !bin_edges(path, v, out.edges, error) ||
        !values_valid(path, v, error))
        return false;
    out.path = file;
    out.diameter = v.diameter.values;
    out.time = v.time.values;
    out.values = v.values.values;
    out.line.clear();
    // Holds the time index counted from 0, which row_place prints in place of a line number.
    for (std::size_t k = 0; k < v.time.values.size(); ++k) out.line.push_back(static_cast<int>(k));
    out.netcdf = true;
    return true;
}

}  // namespace ufp
