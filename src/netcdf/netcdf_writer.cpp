// The NetCDF file of a run, `ufpbox.nc`, written with the netcdf-c library.
//
// Layout (docs/formats.md): the root group holds the grid, the component
// table and the main stage (boxes 1 and 2); the group `second_stage`, made
// in runs with park on, the second stage (boxes 3 and 4, the gas of boxes
// 2..4).  Each stage has its own unlimited dimension `time` with one record
// per output call of that stage, named `time` in the root group and
// `time_second_stage` in the group (with a variable `time` there as well,
// the name of earlier files, kept for one release).  The metadata follow
// CF-1.10: times in seconds since the run's time origin, the boxes and
// components named by auxiliary string coordinates, the fixed bins' edges
// as bounds, and for the moving bins their current edges and the number
// size distribution dN/dlog10D on them (output/current_edges.h).  Every
// model value is NC_DOUBLE and is a
// double of the output snapshots (take_grid_snapshot, take_stage_snapshot)
// as it is, so a --full-precision record is the file's value divided by the
// bin width where the record divides; the index coordinates (box, bin,
// component, slot) are NC_INT.
//
// The file is made under a temporary name beside its final one, defined and
// given the values that stay fixed during the run (coordinates, grid,
// components, initial numbers), then renamed over `ufpbox.nc`: an earlier
// file is replaced whole, never truncated (a reader that has it open keeps
// reading the old one), and a symbolic link or an odd file of that name is
// refused before anything is written, as the text files refuse them.  The
// file is synchronised after every output call (nc_sync), so a run that
// stops leaves a readable file of whole records.
//
// netcdf-c and HDF5 keep process-wide state that is not safe for threads,
// and the runs of a sweep share one process: every call into the library
// holds one lock.
#include <fcntl.h>
#include <netcdf.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <ctime>
#include <array>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <H5public.h>

#include "driver/driver.h"
#include "driver/settings_table.h"
#include "driver/version.h"
#include "derived/derived_quantities.h"
#include "netcdf/netcdf_output.h"
#include "driver/params.h"
#include "driver/publication.h"
#include "output/current_edges.h"
#include "output/file_io.h"
#include "output/output.h"
#include "output/snapshot.h"
#include "scenario/netcdf_lock.h"
#include "chains/budget.h"

namespace ufp {

namespace {

// One lock for every use of the library in the process (scenario/netcdf_lock.h).
std::mutex& library_lock() { return netcdf_library_lock(); }

// A file whose write has failed is left open, never closed or aborted: the
// library's close then walks a damaged object table and crashes (seen with a
// write cut short by a file size limit).  So that the process can still end
// cleanly, the HDF5 library must not close such files at exit either; this
// is asked once, before the first file is made.
// Set when a file is left open after a failed write (see netcdf_file_left_open).
std::atomic<bool>& left_open() {
    static std::atomic<bool> flag{false};
    return flag;
}

void no_close_at_exit() {
    static const bool asked = [] {
        H5dont_atexit();
        return true;
    }();
    (void)asked;
}

// What each box is, by box number 1..4: its name and its role.
constexpr const char* box_names[] = {"street_canyon", "urban_background", "handed_over_background",
                                     "second_background"};
constexpr const char* box_roles[] = {
    "street canyon: receives the traffic emissions, exchanges with box 2",
    "urban background of the main stage: exchanges with box 1, mixed toward its initial state",
    ("air of box 2 handed over at the hand-over step: the second stage's box, exchanges with "
     "box 4"),
    "background of the second stage: exchanges with box 3, mixed toward its initial state"};

constexpr const char* references =
    "ufpbox README.md and docs/formats.md (the model and this file's layout); cite as "
    "CITATION.cff says, with the version and commit in the attribute source";

constexpr const char* valid_records_name = "valid_records";

// The grid and component variables of the root group.
struct grid_variable {
    const char* name;
    enum { bin, slot, component } dim;
    const char* units;
    const char* long_name;
    const double* (*values)(const grid_snapshot&);
};

constexpr grid_variable grid_variables[] = {
    {"diameter_fixed", grid_variable::bin, "nm", "fixed bin diameter",
     [](const grid_snapshot& g) { return g.diameter_fixed.data(); }},
    {"bin_width", grid_variable::bin, "1", "bin width in decades of diameter (log10)",
     [](const grid_snapshot& g) { return g.bin_width.data(); }},
    {"boundary", grid_variable::slot, "nm", "lower boundary diameter of the slot",
     [](const grid_snapshot& g) { return g.boundary.data(); }},
    {"molar_mass", grid_variable::component, "kg mol-1", "molar mass",
     [](const grid_snapshot& g) { return g.molar_mass.data(); }},
    {"saturation_vapour_pressure", grid_variable::component, "Pa",
     "saturation vapour pressure used by the run",
     [](const grid_snapshot& g) { return g.vapour_pressure.data(); }},
    {"saturation_concentration", grid_variable::component, "ug m-3",
     "saturation concentration p0 M / (R T) * 1e9 (volatility)",
     [](const grid_snapshot& g) { return g.saturation_concentration.data(); }},
    {"enthalpy_of_vaporisation", grid_variable::component, "J mol-1", "enthalpy of vaporisation",
     [](const grid_snapshot& g) { return g.enthalpy.data(); }},
    {"surface_tension", grid_variable::component, "N m-1", "surface tension",
     [](const grid_snapshot& g) { return g.surface_tension.data(); }},
};

// The quantities users report, per box and output time (derived/): one
// variable each, beside the bins' own.
struct derived_variable {
    const char* name;
    const char* units;
    const char* long_name;
    double (*value)(const box_quantities&);
};

constexpr const char* count_rule =
    "counted on the current edges (diameter_bounds), each bin's number spread evenly in "
    "log10 D between its edges";

constexpr derived_variable derived_variables[] = {
    {"total_number", "cm-3", "total particle number concentration",
     [](const box_quantities& q) { return q.size.total_number; }},
    {"number_below_10nm", "cm-3", "number concentration of particles below 10 nm",
     [](const box_quantities& q) { return q.size.below_10nm; }},
    {"number_above_10nm", "cm-3", "number concentration of particles above 10 nm",
     [](const box_quantities& q) { return q.size.above_10nm; }},
    {"number_above_23nm", "cm-3", "number concentration of particles above 23 nm",
     [](const box_quantities& q) { return q.size.above_23nm; }},
    {"number_10_100nm", "cm-3", "number concentration of particles from 10 to 100 nm",
     [](const box_quantities& q) { return q.size.from_10_to_100nm; }},
    {"number_above_100nm", "cm-3", "number concentration of particles above 100 nm",
     [](const box_quantities& q) { return q.size.above_100nm; }},
    {"mean_diameter", "nm", "number-weighted mean particle diameter",
     [](const box_quantities& q) { return q.size.mean_diameter; }},
    {"geometric_mean_diameter", "nm", "number-weighted geometric mean particle diameter",
     [](const box_quantities& q) { return q.size.geometric_mean_diameter; }},
    {"geometric_width", "1", "geometric standard deviation of the particle diameter",
     [](const box_quantities& q) { return q.size.geometric_width; }},
    {"surface_area", "um2 cm-3", "particle surface area concentration, sum of N pi D^2",
     [](const box_quantities& q) { return q.size.surface; }},
    {"volume", "um3 cm-3", "particle volume concentration, sum of N pi/6 D^3",
     [](const box_quantities& q) { return q.size.volume; }},
    {"pm01", "ug m-3", "mass concentration of particles below 100 nm (PM0.1)",
     [](const box_quantities& q) { return q.mass.pm01; }},
    {"particle_mass", "ug m-3", "particle mass concentration",
     [](const box_quantities& q) { return q.mass.particle_mass; }},
    {"gas_mass", "ug m-3", "gas-phase mass concentration of all components",
     [](const box_quantities& q) { return q.mass.gas_mass; }},
    {"nonvolatile_particle_mass", "ug m-3",
     "particle mass concentration of the component of no vapour pressure",
     [](const box_quantities& q) { return q.mass.nonvolatile_mass; }},
};
constexpr std::size_t n_derived = std::size(derived_variables);

// One stage in the file: its group and the ids of its variables.
struct stage_vars {
    int group = -1;  // -1: the file has no such stage
    int time = -1, number = -1, total_mass = -1, diameter = -1, mass = -1, gas = -1;
    int box = -1, gas_box = -1, initial_number = -1;  // written at the start
    int box_name = -1, box_role = -1, gas_box_name = -1;
    int time_alias = -1;  // `time` beside time_second_stage, for one release
    int diameter_bounds = -1, dn_dlog10d = -1;
    int time_dim = -1, box_dim = -1;
    int derived[n_derived] = {};
    int particle_by_class = -1, gas_by_class = -1;
    // The derived quantities of each record written, for the end of the run.
    std::vector<std::vector<box_quantities>> quantities;
    // The forced settings as the output call found them, and the saturation
    // concentrations in time when the temperature is forced.
    std::vector<std::pair<const setting_entry*, int>> forced;
    int cstar = -1;
    std::size_t boxes = 0, gas_boxes = 0;
    std::size_t records = 0;  // records written
};

class netcdf_writer final : public run_monitor, public output_observer {
public:
    ~netcdf_writer() override;
    bool started(const run_start& r, std::string& error) override;
    bool ended(const run_end& r, std::string& error) override;
    bool on_output(output_stage stage, const mod_phys& s, std::string& error) override;

private:
    // False, with the message, when `status` is a netcdf-c error.
    bool check(int status, const std::string& what);
    bool create(const run_start& r);
    void abandon();
    bool define_globals(const run_start& r);
    bool define_grid();
    bool define_stage(int group, const stage_snapshot& v, const char* time_name,
                      const char* time_meaning, const run_start& r, stage_vars& out);
    bool define_time(int group, int time_dim, const char* time_name, const char* time_meaning,
                     const run_start& r, stage_vars& out);
    bool define_box_names(int group, int dim, const std::string& prefix, int& name_var,
                          int* role_var);
    bool define_boxes(int group, int box_dim, stage_vars& out);
    bool define_gas_boxes(int group, stage_vars& out, int& gas_dim);
    bool define_records(int group, const stage_snapshot& v, stage_vars& out, int gas_dim,
                        double fill);
    bool define_forced(int group, const run_start& r, stage_vars& out);
    bool put_strings(int group, int var, const std::vector<std::string>& values);
    bool def_var(int group, const char* name, nc_type type, const std::vector<int>& dims,
                 const char* units, const char* long_name, int& id);
    bool put_text(int group, int var, const char* name, const std::string& text);
    bool put_valid_records(const stage_vars& st, std::size_t n);
    bool room_for_record(const stage_vars& st, std::string& error);
    bool put_grid(const grid_snapshot& g);
    bool put_stage_fixed(const stage_vars& st, const stage_snapshot& v);
    bool put_sizes(const stage_vars& st, const stage_snapshot& v);
    bool define_derived(stage_vars& out);
    bool put_derived(const stage_vars& st);
    bool write_derived();
    bool put_forced(const stage_vars& st, const mod_phys& s);
    bool put_record(const stage_vars& st, int var, const char* name,
                    const std::vector<double>& values, std::initializer_list<std::size_t> shape);

    std::filesystem::path path_, tmp_;
    int ncid_ = -1;
    int bin_dim_ = -1, component_dim_ = -1, slot_dim_ = -1;
    int grid_vars_[std::size(grid_variables)] = {};  // in the order of the table
    std::vector<double> bin_width_;                  // of the fixed grid, for the current edges
    grid_snapshot grid_{};                           // for the derived quantities
    volatility_classes classes_;                     // of the components' C*
    int class_dim_ = -1, class_var_ = -1;
    int bin_var_ = -1, component_var_ = -1, slot_var_ = -1, bound_dim_ = -1;
    int component_name_var_ = -1, log10_cstar_var_ = -1, bin_diameter_var_ = -1,
        bin_bounds_var_ = -1;
    stage_vars main_, second_;
    // The run's budget (group "budget"), written when the run ends.
    struct budget_vars {
        int group = -1, boxes = 0;
        int mass[n_mass_terms] = {}, gas[n_gas_terms] = {}, number[n_number_terms] = {};
        int clip[n_clip_terms] = {};
        int mass_residual = -1, gas_residual = -1, number_residual = -1;
    } budget_;
    bool define_budget(int boxes);
    bool put_measured_starts(const run_start& r);
    bool put_budget(const run_budget& b);
    // A second descriptor of the file, to tell at the end whether it was
    // deleted while the run wrote it.
    int watch_fd_ = -1;
    bool broken_ = false;                                // a write failed
    std::uintmax_t last_size_ = 0, largest_growth_ = 0;  // bytes of the file, its growth
    std::string error_;
};

netcdf_writer::~netcdf_writer() {
    if (ncid_ >= 0 && !broken_) {
        std::lock_guard lock(library_lock());
        nc_close(ncid_);
    }
    if (watch_fd_ >= 0) ::close(watch_fd_);
}

bool netcdf_writer::check(int status, const std::string& what) {
    if (status == NC_NOERR) return true;
    error_ =
        "NetCDF file " + path_in_quotes(path_) + ": cannot " + what + ": " + nc_strerror(status);
    return false;
}

bool netcdf_writer::def_var(int group, const char* name, nc_type type, const std::vector<int>& dims,
                            const char* units, const char* long_name, int& id) {
    return check(nc_def_var(group, name, type, static_cast<int>(dims.size()), dims.data(), &id),
                 std::string("define variable ") + name) &&
           put_text(group, id, "units", units) && put_text(group, id, "long_name", long_name);
}

bool netcdf_writer::put_text(int group, int var, const char* name, const std::string& text) {
    return check(nc_put_att_text(group, var, name, text.size(), text.data()),
                 std::string("write attribute ") + name);
}

bool netcdf_writer::define_globals(const run_start& r) {
    const std::string signm(r.signm_text), mu(r.mu_text);
    const std::string source =
        std::string("ufpbox ") + ufpbox_version() + " (commit " + ufpbox_commit() + ")";
    if (!put_text(ncid_, NC_GLOBAL, "title",
                  "ufpbox box model of ultrafine particles: run signm=" + signm + " mu=" + mu) ||
        !put_text(ncid_, NC_GLOBAL, "institution",
                  r.options.institution.value_or(builtin_institution)) ||
        !put_text(ncid_, NC_GLOBAL, "source", source) ||
        !put_text(ncid_, NC_GLOBAL, "history",
                  utc_text(r.time) + " " + shell_line(r.options.command_line)) ||
        !put_text(ncid_, NC_GLOBAL, "references", references) ||
        !put_text(ncid_, NC_GLOBAL, "time_origin",
                  r.options.time_origin.value_or(builtin_time_origin)) ||
        !put_text(ncid_, NC_GLOBAL, "Conventions", "CF-1.10"))
        return false;
    if (!check(nc_put_att_double(ncid_, NC_GLOBAL, "signm", NC_DOUBLE, 1, &r.state.signm),
               "write attribute signm") ||
        !check(nc_put_att_double(ncid_, NC_GLOBAL, "mu", NC_DOUBLE, 1, &r.state.mu),
               "write attribute mu") ||
        !put_text(ncid_, NC_GLOBAL, "signm_text", signm) ||
        !put_text(ncid_, NC_GLOBAL, "mu_text", mu) ||
        !put_text(ncid_, NC_GLOBAL, "run_id", std::string(r.run_id)))
        return false;
    // Every setting as the outer loop has it, as the manifest lists them.
    for (const setting_entry& e : settings_table()) {
        const std::string name = std::string("setting_") + e.name;
        const double v = setting_value(e, r.settings, r.driver);
        int st;
        if (e.type == setting_type::integer) {
            const int i = static_cast<int>(v);
            st = nc_put_att_int(ncid_, NC_GLOBAL, name.c_str(), NC_INT, 1, &i);
        } else {
            st = nc_put_att_double(ncid_, NC_GLOBAL, name.c_str(), NC_DOUBLE, 1, &v);
        }
        if (!check(st, "write attribute " + name)) return false;
    }
    return true;
}

bool netcdf_writer::define_grid() {
    if (!check(nc_def_dim(ncid_, "bin", nbin, &bin_dim_), "define dimension bin") ||
        !check(nc_def_dim(ncid_, "component", ncomp, &component_dim_),
               "define dimension component") ||
        !check(nc_def_dim(ncid_, "slot", nbin + 4, &slot_dim_), "define dimension slot") ||
        !def_var(ncid_, "bin", NC_INT, {bin_dim_}, "1", "bin number", bin_var_) ||
        !def_var(ncid_, "component", NC_INT, {component_dim_}, "1", "component index",
                 component_var_) ||
        !def_var(ncid_, "slot", NC_INT, {slot_dim_}, "1", "grid slot number", slot_var_) ||
        !check(nc_def_dim(ncid_, "nv", 2, &bound_dim_), "define dimension nv") ||
        !check(nc_def_var(ncid_, "component_name", NC_STRING, 1, &component_dim_,
                          &component_name_var_),
               "define variable component_name") ||
        !put_text(ncid_, component_name_var_, "long_name", "name of the component") ||
        !def_var(ncid_, "log10_saturation_concentration", NC_DOUBLE, {component_dim_}, "1",
                 "log10 of the saturation concentration C* in ug m-3 (volatility); missing "
                 "for a component of no vapour pressure",
                 log10_cstar_var_) ||
        !def_var(ncid_, "bin_diameter", NC_DOUBLE, {bin_dim_}, "m",
                 "fixed particle diameter of the bin", bin_diameter_var_) ||
        !put_text(ncid_, bin_diameter_var_, "bounds", "bin_diameter_bounds") ||
        !check(nc_def_var(ncid_, "bin_diameter_bounds", NC_DOUBLE, 2,
                          std::array{bin_dim_, bound_dim_}.data(), &bin_bounds_var_),
               "define variable bin_diameter_bounds") ||
        !put_text(ncid_, bin_bounds_var_, "units", "m") ||
        !put_text(ncid_, bin_bounds_var_, "long_name", "edges of the fixed bin") ||
        !put_text(ncid_, bin_var_, "coordinates", "bin_diameter") ||
        !put_text(ncid_, component_var_, "coordinates",
                  "component_name log10_saturation_concentration"))
        return false;
    const double fill = std::numeric_limits<double>::quiet_NaN();
    if (!check(nc_def_var_fill(ncid_, log10_cstar_var_, NC_FILL, &fill),
               "set the fill value of log10_saturation_concentration"))
        return false;
    for (std::size_t k = 0; k < std::size(grid_variables); ++k) {
        const grid_variable& g = grid_variables[k];
        const int dim = g.dim == grid_variable::bin    ? bin_dim_
                        : g.dim == grid_variable::slot ? slot_dim_
                                                       : component_dim_;
        if (!def_var(ncid_, g.name, NC_DOUBLE, {dim}, g.units, g.long_name, grid_vars_[k]))
            return false;
    }
    return true;
}

// The measured distributions that boxes started from, as read: a group
// "initial_box<N>" per box with the instrument's diameters, edges and the
// row's dN/dlog10Dp (NaN where missing), the file, its SHA-256 and the
// row's time as attributes.
bool netcdf_writer::put_measured_starts(const run_start& r) {
    if (r.measured_starts == nullptr) return true;
    for (const measured_box_start& m : *r.measured_starts) {
        const std::string name = "initial_box" + std::to_string(m.box);
        int g = -1, d_dim = -1, e_dim = -1, d_var = -1, e_var = -1, v_var = -1;
        std::string sha;
        if (r.inputs != nullptr)
            for (const file_record& f : *r.inputs)
                if (f.role == "init box " + std::to_string(m.box)) sha = f.sha256;
        const double fill = std::numeric_limits<double>::quiet_NaN();
        if (!check(nc_redef(ncid_), "reopen its definitions") ||
            !check(nc_def_grp(ncid_, name.c_str(), &g), "define group " + name) ||
            !put_text(g, NC_GLOBAL, "comment",
                      "the measured size distribution box " + std::to_string(m.box) +
                          " started from, as read from the file (its mapping onto the bins is "
                          "initial_number; docs/scenarios.md)") ||
            !put_text(g, NC_GLOBAL, "source_file", m.path.string()) ||
            !put_text(g, NC_GLOBAL, "source_sha256", sha) ||
            !check(nc_put_att_double(g, NC_GLOBAL, "source_time", NC_DOUBLE, 1, &m.time),
                   "write attribute source_time") ||
            !check(nc_def_dim(g, "diameter", m.diameter.size(), &d_dim),
                   "define dimension diameter of " + name) ||
            !check(nc_def_dim(g, "edge", m.edges.size(), &e_dim),
                   "define dimension edge of " + name) ||
            !def_var(g, "diameter", NC_DOUBLE, {d_dim}, "nm", "instrument bin mid-point diameter",
                     d_var) ||
            !def_var(g, "diameter_edges", NC_DOUBLE, {e_dim}, "nm", "instrument bin edges",
                     e_var) ||
            !def_var(g, "dndlog10dp", NC_DOUBLE, {d_dim}, "cm-3",
                     "measured number size distribution dN/dlog10(D)", v_var) ||
            !check(nc_def_var_fill(g, v_var, NC_FILL, &fill), "set the fill of dndlog10dp") ||
            !check(nc_enddef(ncid_), "end its definitions") ||
            !check(nc_put_var_double(g, d_var, m.diameter.data()), "write " + name) ||
            !check(nc_put_var_double(g, e_var, m.edges.data()), "write " + name) ||
            !check(nc_put_var_double(g, v_var, m.dndlog10dp.data()), "write " + name))
            return false;
    }
    return true;
}

// Where mass and number went over the run, per box: one variable per term of
// each balance (state/budget.h), defined and written when the run has ended.
bool netcdf_writer::define_budget(int boxes) {
    budget_vars& b = budget_;
    b.boxes = boxes;
    int box_dim, box_var;
    if (!check(nc_def_grp(ncid_, "budget", &b.group), "define group budget") ||
        !put_text(b.group, NC_GLOBAL, "comment",
                  "budget of the run per box: particle mass and gas per component in ug m-3 of "
                  "the box's air, particle number in cm-3; final = initial + sources - sinks + "
                  "residual (docs/physics.md)") ||
        !check(nc_def_dim(b.group, "box", boxes, &box_dim), "define dimension box of budget") ||
        !def_var(b.group, "box", NC_INT, {box_dim}, "1", "box number", box_var))
        return false;
    const double fill = std::numeric_limits<double>::quiet_NaN();
    auto one = [&](const std::string& name, const std::vector<int>& dims, const char* units,
                   const std::string& meaning, int& id) {
        return def_var(b.group, name.c_str(), NC_DOUBLE, dims, units, meaning.c_str(), id) &&
               check(nc_def_var_fill(b.group, id, NC_FILL, &fill), "set the fill of " + name);
    };
    const std::vector<int> bc = {box_dim, component_dim_}, bx = {box_dim};
    for (int k = 0; k < n_mass_terms; ++k)
        if (!one(std::string("particle_mass_") + mass_term_names[k], bc, "ug m-3",
                 std::string("particle mass budget: ") + mass_term_names[k], b.mass[k]))
            return false;
    for (int k = 0; k < n_gas_terms; ++k)
        if (!one(std::string("gas_") + gas_term_names[k], bc, "ug m-3",
                 std::string("gas budget: ") + gas_term_names[k], b.gas[k]))
            return false;
    for (int k = 0; k < n_number_terms; ++k)
        if (!one(std::string("number_") + number_term_names[k], bx, "cm-3",
                 std::string("particle number budget: ") + number_term_names[k], b.number[k]))
            return false;
    // Beside the balances: the explicit update's uptake before its clip, and
    // what the clip gave back to the particles; their sum is its part of
    // particle_mass_condensed.
    constexpr const char* clip_meaning[n_clip_terms] = {
        "explicit condensation update before the clip: net uptake by the particles (not a "
        "term of the balance)",
        "given back to the particles by the clip of the explicit condensation update (not a "
        "term of the balance)"};
    for (int k = 0; k < n_clip_terms; ++k)
        if (!one(std::string("explicit_") + clip_term_names[k], bc, "ug m-3", clip_meaning[k],
                 b.clip[k]))
            return false;
    return one("particle_mass_residual", bc, "ug m-3", "particle mass budget: residual",
               b.mass_residual) &&
           one("gas_residual", bc, "ug m-3", "gas budget: residual", b.gas_residual) &&
           one("number_residual", bx, "cm-3", "particle number budget: residual",
               b.number_residual);
}

bool netcdf_writer::put_budget(const run_budget& rb) {
    const budget_vars& b = budget_;
    std::vector<int> boxes;
    for (int box = 1; box <= b.boxes; ++box) boxes.push_back(box);
    int box_var;
    if (!check(nc_inq_varid(b.group, "box", &box_var), "find the budget's boxes") ||
        !check(nc_put_var_int(b.group, box_var, boxes.data()), "write the budget's boxes"))
        return false;
    auto per_comp = [&](auto value) {
        std::vector<double> v;
        for (int box = 1; box <= b.boxes; ++box)
            for (int c = 1; c <= ncomp; ++c) v.push_back(value(box, c));
        return v;
    };
    auto per_box = [&](auto value) {
        std::vector<double> v;
        for (int box = 1; box <= b.boxes; ++box) v.push_back(value(box) * 1e-6);
        return v;
    };
    auto put = [&](int id, const std::vector<double>& v) {
        return check(nc_put_var_double(b.group, id, v.data()), "write the budget");
    };
    for (int k = 0; k < n_mass_terms; ++k)
        if (!put(b.mass[k], per_comp([&](int box, int c) { return rb.mass(k, box, c); })))
            return false;
    for (int k = 0; k < n_gas_terms; ++k)
        if (!put(b.gas[k], per_comp([&](int box, int c) { return rb.gas(k, box, c); })))
            return false;
    for (int k = 0; k < n_number_terms; ++k)
        if (!put(b.number[k], per_box([&](int box) { return rb.number(k, box); }))) return false;
    for (int k = 0; k < n_clip_terms; ++k)
        if (!put(b.clip[k], per_comp([&](int box, int c) { return rb.clip(k, box, c); })))
            return false;
    return put(b.mass_residual,
               per_comp([&](int box, int c) { return mass_residual(rb, box, c); })) &&
           put(b.gas_residual,
               per_comp([&](int box, int c) { return gas_residual(rb, box, c); })) &&
           put(b.number_residual, per_box([&](int box) { return number_residual(rb, box); }));
}

// The dimensions and variables of one stage in `group`.  The boxes come
// from the stage's snapshot; the gas has its own dimension `gas_box` when
// its boxes are not the stage's boxes (second stage: 2, 3, 4).
bool netcdf_writer::define_stage(int group, const stage_snapshot& v, const char* time_name,
                                 const char* time_meaning, const run_start& r, stage_vars& out) {
    out.group = group;
    out.boxes = v.boxes.size();
    out.gas_boxes = v.gas_boxes.size();
    int time_dim, box_dim;
    if (!check(nc_def_dim(group, time_name, NC_UNLIMITED, &time_dim),
               std::string("define dimension ") + time_name) ||
        !check(nc_def_dim(group, "box", out.boxes, &box_dim), "define dimension box") ||
        !define_time(group, time_dim, time_name, time_meaning, r, out) ||
        !define_boxes(group, box_dim, out))
        return false;
    out.time_dim = time_dim;
    out.box_dim = box_dim;
    int gas_dim = box_dim;
    if (v.gas_boxes != v.boxes && !define_gas_boxes(group, out, gas_dim)) return false;
    const double fill = std::numeric_limits<double>::quiet_NaN();
    return define_records(group, v, out, gas_dim, fill) && define_forced(group, r, out) &&
           put_text(group, out.diameter, "bounds", "diameter_bounds") &&
           def_var(group, "initial_number", NC_DOUBLE, {out.box_dim, bin_dim_}, "cm-3",
                   "initial particle number concentration in the bin", out.initial_number) &&
           put_text(group, out.initial_number, "coordinates", "bin_diameter box_name") &&
           check(nc_def_var_fill(group, out.initial_number, NC_FILL, &fill),
                 "set the fill value of initial_number") &&
           put_valid_records(out, 0);
}

// The stage's time coordinate; the second stage's also under the name
// `time` of earlier files.
bool netcdf_writer::define_time(int group, int time_dim, const char* time_name,
                                const char* time_meaning, const run_start& r, stage_vars& out) {
    const std::string time_units =
        time_units_since(r.options.time_origin.value_or(builtin_time_origin));
    return def_var(group, time_name, NC_DOUBLE, {time_dim}, time_units.c_str(), time_meaning,
                   out.time) &&
           put_text(group, out.time, "axis", "T") &&
           put_text(group, out.time, "calendar", "standard") &&
           put_text(group, out.time, "standard_name", "time") &&
           (std::string_view(time_name) == "time" ||
            (def_var(group, "time", NC_DOUBLE, {time_dim}, time_units.c_str(), time_meaning,
                     out.time_alias) &&
             put_text(group, out.time_alias, "comment",
                      std::string("the same as ") + time_name +
                          ", under the name of earlier files; to be removed in the next "
                          "release")));
}

// The variables of the names (and roles, when `role_var` is given) of the
// boxes along `dim`; their values are written at the start.
bool netcdf_writer::define_box_names(int group, int dim, const std::string& prefix, int& name_var,
                                     int* role_var) {
    return check(nc_def_var(group, (prefix + "_name").c_str(), NC_STRING, 1, &dim, &name_var),
                 "define variable " + prefix + "_name") &&
           put_text(group, name_var, "long_name", "name of the box") &&
           (role_var == nullptr ||
            (check(nc_def_var(group, (prefix + "_role").c_str(), NC_STRING, 1, &dim, role_var),
                   "define variable " + prefix + "_role") &&
             put_text(group, *role_var, "long_name", "what the box stands for")));
}

// The stage's boxes: their numbers, names and roles.
bool netcdf_writer::define_boxes(int group, int box_dim, stage_vars& out) {
    return def_var(group, "box", NC_INT, {box_dim}, "1", "box number", out.box) &&
           put_text(group, out.box, "coordinates", "box_name box_role") &&
           define_box_names(group, box_dim, "box", out.box_name, &out.box_role);
}

// The boxes of the gas phase, where they are not the stage's.
bool netcdf_writer::define_gas_boxes(int group, stage_vars& out, int& gas_dim) {
    return check(nc_def_dim(group, "gas_box", out.gas_boxes, &gas_dim),
                 "define dimension gas_box") &&
           def_var(group, "gas_box", NC_INT, {gas_dim}, "1", "box number of the gas phase",
                   out.gas_box) &&
           put_text(group, out.gas_box, "coordinates", "gas_box_name") &&
           define_box_names(group, gas_dim, "gas_box", out.gas_box_name, nullptr);
}

// The variables of every record: the size distribution and the gas.
bool netcdf_writer::define_records(int group, const stage_snapshot& v, stage_vars& out, int gas_dim,
                                   double fill) {
    const int time_dim = out.time_dim, box_dim = out.box_dim;
    const std::string on_bins = "diameter box_name";
    const std::string gas_names = v.gas_boxes != v.boxes ? "gas_box_name component_name"
                                                         : "box_name component_name";
    struct record_var {
        int& id;
        const char* name;
        std::vector<int> dims;
        const char* units;
        const char* long_name;
        std::string coordinates;
    };
    const record_var vars[] = {
        {out.number,
         "number",
         {time_dim, box_dim, bin_dim_},
         "cm-3",
         "particle number concentration in the bin",
         on_bins},
        {out.mass,
         "mass",
         {time_dim, box_dim, bin_dim_, component_dim_},
         "ug m-3",
         "mass concentration of the component in the particles of the bin",
         on_bins + " component_name"},
        {out.total_mass,
         "total_mass",
         {time_dim, box_dim, bin_dim_},
         "ug m-3",
         "total particle mass concentration of the bin",
         on_bins},
        {out.diameter,
         "diameter",
         {time_dim, box_dim, bin_dim_},
         "nm",
         "current particle diameter of the bin (moving bins)",
         "box_name"},
        {out.diameter_bounds,
         "diameter_bounds",
         {time_dim, box_dim, bin_dim_, bound_dim_},
         "nm",
         "current edges of the bin: geometric midpoints between the occupied bins taken by "
         "current diameter, the outer edges by the same ratio; missing for an empty bin",
         ""},
        {out.dn_dlog10d,
         "dN_dlog10D",
         {time_dim, box_dim, bin_dim_},
         "cm-3",
         "number size distribution dN/dlog10(D) on the current edges: number / log10(upper "
         "edge / lower edge); missing for an empty bin or one without a positive width",
         on_bins},
        {out.gas,
         "gas",
         {time_dim, gas_dim, component_dim_},
         "ug m-3",
         "gas-phase mass concentration of the component",
         gas_names},
    };
    // One record per chunk: an output call writes one chunk of each
    // variable.  A part of a record that never got written reads as NaN.
    for (const record_var& r : vars) {
        std::vector<std::size_t> chunk;
        for (const int d : r.dims) {
            std::size_t len = 0;
            if (!check(nc_inq_dimlen(group, d, &len), "read a dimension length")) return false;
            chunk.push_back(chunk.empty() ? 1 : len);
        }
        if (!def_var(group, r.name, NC_DOUBLE, r.dims, r.units, r.long_name, r.id) ||
            (!r.coordinates.empty() && !put_text(group, r.id, "coordinates", r.coordinates)) ||
            !check(nc_def_var_chunking(group, r.id, NC_CHUNKED, chunk.data()),
                   std::string("set the chunks of ") + r.name) ||
            !check(nc_def_var_fill(group, r.id, NC_FILL, &fill),
                   std::string("set the fill value of ") + r.name))
            return false;
    }
    return true;
}

// The forced settings in time, and with a forced temperature the saturation
// concentrations.
bool netcdf_writer::define_forced(int group, const run_start& r, stage_vars& out) {
    if (r.forced == nullptr) return true;
    for (const setting_entry* e : *r.forced) {
        int id = -1;
        const std::string name = std::string("forced_") + e->name;
        const std::string meaning = std::string(e->meaning) +
                                    ", as the forcing file gave it for the outer step that "
                                    "ends at the output time";
        if (!def_var(group, name.c_str(), NC_DOUBLE, {out.time_dim}, e->unit, meaning.c_str(), id))
            return false;
        out.forced.emplace_back(e, id);
        if (std::string_view(e->name) == "tempinit" &&
            !def_var(group, "saturation_concentration_in_time", NC_DOUBLE,
                     {out.time_dim, component_dim_}, "ug m-3",
                     "saturation concentration C* of the component at the forced "
                     "temperature of the output time",
                     out.cstar))
            return false;
    }
    return true;
}

// The derived quantities of a stage: (time, box) and, for the mass per
// volatility class, (time, box, volatility_class).
bool netcdf_writer::define_derived(stage_vars& out) {
    const int group = out.group, time_dim = out.time_dim, box_dim = out.box_dim;
    const double fill = std::numeric_limits<double>::quiet_NaN();
    auto one = [&](const char* name, const std::vector<int>& dims, const char* units,
                   const std::string& long_name, int& id) {
        std::vector<std::size_t> chunk{std::max<std::size_t>(out.records, 1), out.boxes};
        if (dims.size() == 3) chunk.push_back(classes_.centres.size());
        return def_var(group, name, NC_DOUBLE, dims, units, long_name.c_str(), id) &&
               put_text(group, id, "coordinates", "box_name") &&
               check(nc_def_var_chunking(group, id, NC_CHUNKED, chunk.data()),
                     std::string("set the chunks of ") + name) &&
               check(nc_def_var_fill(group, id, NC_FILL, &fill),
                     std::string("set the fill value of ") + name);
    };
    for (std::size_t k = 0; k < n_derived; ++k) {
        const derived_variable& d = derived_variables[k];
        if (!one(d.name, {time_dim, box_dim}, d.units, d.long_name, out.derived[k])) return false;
        const std::string_view name(d.name);
        if (name.substr(0, 7) == "number_" &&
            !put_text(group, out.derived[k], "comment", count_rule))
            return false;
    }
    return put_text(group, out.derived[0], "standard_name",
                    "number_concentration_of_ambient_aerosol_particles_in_air") &&
           one("particle_mass_by_volatility", {time_dim, box_dim, class_dim_}, "ug m-3",
               "particle mass concentration of the components in the volatility class",
               out.particle_by_class) &&
           one("gas_mass_by_volatility", {time_dim, box_dim, class_dim_}, "ug m-3",
               "gas-phase mass concentration of the components in the volatility class",
               out.gas_by_class);
}

bool netcdf_writer::put_derived(const stage_vars& st) {
    const std::size_t nc = classes_.centres.size(), n = st.quantities.size();
    auto put = [&](int var, const char* name, const std::vector<double>& values,
                   std::vector<std::size_t> count) {
        const std::vector<std::size_t> start(count.size(), 0);
        return check(nc_put_vara_double(st.group, var, start.data(), count.data(), values.data()),
                     std::string("write ") + name);
    };
    for (std::size_t k = 0; k < n_derived; ++k) {
        std::vector<double> values;
        for (const auto& record : st.quantities)
            for (const box_quantities& b : record) values.push_back(derived_variables[k].value(b));
        if (!put(st.derived[k], derived_variables[k].name, values, {n, st.boxes})) return false;
    }
    std::vector<double> particle, gas;
    for (const auto& record : st.quantities)
        for (const box_quantities& b : record) {
            particle.insert(particle.end(), b.mass.particle_by_class.begin(),
                            b.mass.particle_by_class.end());
            gas.insert(gas.end(), b.mass.gas_by_class.begin(), b.mass.gas_by_class.end());
        }
    return put(st.particle_by_class, "particle_mass_by_volatility", particle, {n, st.boxes, nc}) &&
           put(st.gas_by_class, "gas_mass_by_volatility", gas, {n, st.boxes, nc});
}

// The derived quantities of every record, defined and written once the run
// has completed (as the budget): the records as they are written stay as
// small as the bins' values make them, which the room check of each record
// counts on.  A run that stops early leaves none; the readers work them out
// from the records (ufpbox.derived, the same bits).
bool netcdf_writer::write_derived() {
    if (!check(nc_def_dim(ncid_, "volatility_class", classes_.centres.size(), &class_dim_),
               "define dimension volatility_class") ||
        !def_var(ncid_, "volatility_class", NC_DOUBLE, {class_dim_}, "1",
                 "log10 of the saturation concentration C* in ug m-3 at the centre of the "
                 "volatility class (one decade wide, centred on the integer)",
                 class_var_) ||
        !define_derived(main_) || (second_.group >= 0 && !define_derived(second_)) ||
        !check(nc_enddef(ncid_), "end the derived quantities' definitions") ||
        !check(nc_put_var_double(ncid_, class_var_, classes_.centres.data()),
               "write variable volatility_class") ||
        !put_derived(main_) || (second_.group >= 0 && !put_derived(second_)))
        return false;
    return check(nc_redef(ncid_), "reopen its definitions");
}

// The records of the stage that are whole on disk: set after each record
// is synchronised, so a record that a kill or a failed write cut short is
// never counted (the time dimension may be longer).
bool netcdf_writer::put_valid_records(const stage_vars& st, std::size_t n) {
    const int count = static_cast<int>(n);
    return check(nc_put_att_int(st.group, NC_GLOBAL, valid_records_name, NC_INT, 1, &count),
                 std::string("write attribute ") + valid_records_name);
}

bool netcdf_writer::put_grid(const grid_snapshot& g) {
    std::vector<int> bins, components;
    for (int j = 1; j <= nbin; ++j) bins.push_back(j);
    for (int c = 1; c <= ncomp; ++c) components.push_back(c);
    if (!check(nc_put_var_int(ncid_, bin_var_, bins.data()), "write variable bin") ||
        !check(nc_put_var_int(ncid_, component_var_, components.data()),
               "write variable component") ||
        !check(nc_put_var_int(ncid_, slot_var_, g.slot.data()), "write variable slot"))
        return false;
    // Names c01..c18; log10 C* where the component has a vapour pressure.
    std::vector<std::string> names;
    std::vector<double> log10_cstar, bin_diameter, bounds;
    for (int c = 1; c <= ncomp; ++c) {
        names.push_back((c < 10 ? "c0" : "c") + std::to_string(c));
        const double cstar = g.saturation_concentration[c - 1];
        log10_cstar.push_back(cstar > 0 ? std::log10(cstar)
                                        : std::numeric_limits<double>::quiet_NaN());
    }
    // Bin j lies between the lower boundaries of slots j and j + 1.
    for (int j = 0; j < nbin; ++j) {
        bin_diameter.push_back(g.diameter_fixed[j] * 1e-9);
        bounds.push_back(g.boundary[j + 2] * 1e-9);
        bounds.push_back(g.boundary[j + 3] * 1e-9);
    }
    bin_width_.assign(g.bin_width.begin(), g.bin_width.end());
    if (!put_strings(ncid_, component_name_var_, names) ||
        !check(nc_put_var_double(ncid_, log10_cstar_var_, log10_cstar.data()),
               "write variable log10_saturation_concentration") ||
        !check(nc_put_var_double(ncid_, bin_diameter_var_, bin_diameter.data()),
               "write variable bin_diameter") ||
        !check(nc_put_var_double(ncid_, bin_bounds_var_, bounds.data()),
               "write variable bin_diameter_bounds"))
        return false;
    for (std::size_t k = 0; k < std::size(grid_variables); ++k)
        if (!check(nc_put_var_double(ncid_, grid_vars_[k], grid_variables[k].values(g)),
                   std::string("write variable ") + grid_variables[k].name))
            return false;
    return true;
}

bool netcdf_writer::put_strings(int group, int var, const std::vector<std::string>& values) {
    std::vector<const char*> p;
    for (const std::string& v : values) p.push_back(v.c_str());
    return check(nc_put_var_string(group, var, p.data()), "write a variable of names");
}

bool netcdf_writer::put_stage_fixed(const stage_vars& st, const stage_snapshot& v) {
    std::vector<std::string> names, roles, gas_names;
    for (const int b : v.boxes) {
        names.push_back(box_names[b - 1]);
        roles.push_back(box_roles[b - 1]);
    }
    for (const int b : v.gas_boxes) gas_names.push_back(box_names[b - 1]);
    return check(nc_put_var_int(st.group, st.box, v.boxes.data()), "write variable box") &&
           put_strings(st.group, st.box_name, names) && put_strings(st.group, st.box_role, roles) &&
           (st.gas_box_name < 0 || put_strings(st.group, st.gas_box_name, gas_names)) &&
           (st.gas_box < 0 || check(nc_put_var_int(st.group, st.gas_box, v.gas_boxes.data()),
                                    "write variable gas_box")) &&
           check(nc_put_var_double(st.group, st.initial_number, v.initial_number.data()),
                 "write variable initial_number");
}

bool netcdf_writer::put_record(const stage_vars& st, int var, const char* name,
                               const std::vector<double>& values,
                               std::initializer_list<std::size_t> shape) {
    std::vector<std::size_t> start{st.records}, count{1};
    std::size_t n = 1;
    for (const std::size_t len : shape) {
        start.push_back(0);
        count.push_back(len);
        n *= len;
    }
    if (values.size() != n) {
        error_ = "NetCDF file " + path_in_quotes(path_) + ": " + name + " of an output call has " +
                 std::to_string(values.size()) + " values, the file's variable " +
                 std::to_string(n);
        return false;
    }
    return check(nc_put_vara_double(st.group, var, start.data(), count.data(), values.data()),
                 std::string("write ") + name + " of output time " +
                     std::to_string(st.records + 1));
}

// The current edges and dN/dlog10D of one output call.
bool netcdf_writer::put_sizes(const stage_vars& st, const stage_snapshot& v) {
    const current_size_distribution d = current_edges(v.number, v.diameter, bin_width_, nbin);
    std::vector<double> bounds;
    for (std::size_t i = 0; i < d.lower.size(); ++i) {
        bounds.push_back(d.lower[i]);
        bounds.push_back(d.upper[i]);
    }
    return put_record(st, st.diameter_bounds, "diameter_bounds", bounds, {st.boxes, nbin, 2}) &&
           put_record(st, st.dn_dlog10d, "dN_dlog10D", d.dn_dlog10d, {st.boxes, nbin});
}

// The forced settings of one output call, and C* when the temperature is
// forced.
bool netcdf_writer::put_forced(const stage_vars& st, const mod_phys& s) {
    const driver_settings none;  // no setting of the driver is forceable
    for (const auto& [e, id] : st.forced)
        if (!put_record(st, id, e->name, {setting_value(*e, s, none)}, {})) return false;
    if (st.cstar < 0) return true;
    const grid_snapshot g = take_grid_snapshot(s);
    return put_record(st, st.cstar, "saturation_concentration_in_time",
                      {g.saturation_concentration.begin(), g.saturation_concentration.end()},
                      {ncomp});
}

bool netcdf_writer::create(const run_start& r) {
    no_close_at_exit();
    if (!check(nc_create(tmp_.c_str(), NC_NETCDF4 | NC_NOCLOBBER, &ncid_),
               "create it (as " + path_in_quotes(tmp_) + ")"))
        return false;
    watch_fd_ = ::open(tmp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (watch_fd_ < 0) {
        error_ = "cannot open NetCDF file " + path_in_quotes(tmp_) + ": " + std::strerror(errno);
        return false;
    }
    const grid_snapshot grid = take_grid_snapshot(r.state);
    grid_ = grid;
    classes_ = volatility_classes_of(grid.saturation_concentration.data(), ncomp);
    const stage_snapshot main = take_stage_snapshot(output_stage::main, r.state);
    // The second stage's group only in runs that have one (the driver's
    // test for the second-stage units).
    const bool park = r.state.park != 0;
    const stage_snapshot second = park ? take_stage_snapshot(output_stage::second, r.state)
                                       : stage_snapshot{};
    int group = -1;
    if (!define_globals(r) || !define_grid() ||
        !define_stage(ncid_, main, "time", "model time of the main stage", r, main_))
        return false;
    if (park && (!check(nc_def_grp(ncid_, "second_stage", &group), "define group second_stage") ||
                 !put_text(group, NC_GLOBAL, "comment",
                           "second stage: box 3 (box 2 handed over at the hand-over step) and "
                           "the second background box 4, the gas of boxes 2, 3 and 4; its time "
                           "is the clock of the second stage") ||
                 !define_stage(group, second, "time_second_stage", "model time of the second stage",
                               r, second_)))
        return false;
    if (!check(nc_enddef(ncid_), "end its definitions") || !put_grid(grid) ||
        !put_stage_fixed(main_, main) || (park && !put_stage_fixed(second_, second)) ||
        !put_measured_starts(r) || !check(nc_sync(ncid_), "synchronise it"))
        return false;
    if (std::rename(tmp_.c_str(), path_.c_str()) != 0) {
        error_ = "cannot rename NetCDF file " + path_in_quotes(tmp_) + " to " +
                 path_in_quotes(path_) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// After a failed start: the half-made file goes.
void netcdf_writer::abandon() {
    if (ncid_ >= 0 && !broken_) nc_abort(ncid_);
    ncid_ = -1;
    ::unlink(tmp_.c_str());
    if (watch_fd_ >= 0) ::close(watch_fd_);
    watch_fd_ = -1;
    main_ = second_ = stage_vars{};
}

bool netcdf_writer::started(const run_start& r, std::string& error) {
    path_ = r.output.dir() / netcdf_file_name;
    tmp_ = path_.string() + ".tmp." + std::to_string(::getpid());
    if (!replaceable(path_, "NetCDF file", error)) return false;
    std::lock_guard lock(library_lock());
    if (!create(r)) {
        broken_ = ncid_ >= 0;  // a failure after the file was made: never closed
        if (broken_) left_open() = true;
        abandon();
        error = error_;
        return false;
    }
    r.output.add_observer(this);
    return true;
}

bool netcdf_writer::on_output(output_stage stage, const mod_phys& s, std::string& error) {
    stage_vars& st = stage == output_stage::main ? main_ : second_;
    if (st.group < 0) {
        error = "NetCDF file " + path_in_quotes(path_) +
                " has no group for the second stage (the run started with park = 0) but "
                "received a second-stage output call";
        return false;
    }
    const stage_snapshot v = take_stage_snapshot(stage, s);
    const std::size_t nb = st.boxes, ng = st.gas_boxes;
    std::lock_guard lock(library_lock());
    if (!room_for_record(st, error)) return false;
    // The time first: a record cut short by a crash has its time and NaN
    // where its values are missing.
    const bool ok =
        put_record(st, st.time, "time", {v.time}, {}) &&
        (st.time_alias < 0 || put_record(st, st.time_alias, "time", {v.time}, {})) &&
        put_record(st, st.number, "number", v.number, {nb, nbin}) &&
        put_record(st, st.mass, "mass", v.mass, {nb, nbin, ncomp}) &&
        put_record(st, st.total_mass, "total_mass", v.total_mass, {nb, nbin}) &&
        put_record(st, st.diameter, "diameter", v.diameter, {nb, nbin}) &&
        put_record(st, st.gas, "gas", v.gas, {ng, ncomp}) && put_sizes(st, v) &&
        put_forced(st, s) &&
        check(nc_sync(ncid_),
              "synchronise it after output time " + std::to_string(st.records + 1)) &&
        put_valid_records(st, st.records + 1) &&
        check(nc_sync(ncid_), "synchronise it after output time " + std::to_string(st.records + 1));
    if (!ok) {
        broken_ = true;
        left_open() = true;
        error = error_;
        return false;
    }
    ++st.records;
    st.quantities.push_back(stage_quantities(v, grid_));
    return true;
}

// A write that fails inside the HDF5 library (a full disk, a file size
// limit) leaves a file that cannot be read at all, its earlier records
// included.  So a record is written only when the file can grow by what the
// largest record so far took (at least 64 KiB) twice over; otherwise the run
// stops before it, and the file is closed with its whole records.
bool netcdf_writer::room_for_record(const stage_vars& st, std::string& error) {
    struct stat fs {};
    if (::fstat(watch_fd_, &fs) != 0) return true;  // reported at the end
    const auto size = static_cast<std::uintmax_t>(fs.st_size);
    if (last_size_ != 0 && size > last_size_)  // the growth of the last record
        largest_growth_ = std::max(largest_growth_, size - last_size_);
    last_size_ = size;
    const std::uintmax_t need = 2 * std::max<std::uintmax_t>(largest_growth_, 64 * 1024);
    std::uintmax_t room = std::numeric_limits<std::uintmax_t>::max();
    const char* what = nullptr;
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        room = lim.rlim_cur > size ? lim.rlim_cur - size : 0;
        what = "the file size limit";
    }
    struct statvfs vfs {};
    if (::fstatvfs(watch_fd_, &vfs) == 0) {
        const std::uintmax_t free_bytes =
            static_cast<std::uintmax_t>(vfs.f_bavail) * static_cast<std::uintmax_t>(vfs.f_frsize);
        if (free_bytes < room) {
            room = free_bytes;
            what = "the free space of its file system";
        }
    }
    if (room >= need) return true;
    error = "NetCDF file " + path_in_quotes(path_) + ": cannot write output time " +
            std::to_string(st.records + 1) + ": " + what + " leaves " + std::to_string(room) +
            " bytes, fewer than the " + std::to_string(need) + " it may take; the file keeps its " +
            std::to_string(st.records) + " whole records";
    return false;
}

bool netcdf_writer::ended(const run_end& r, std::string& error) {
    if (ncid_ < 0) return true;
    bool ok;
    {
        std::lock_guard lock(library_lock());
        // The derived quantities and the budget of a run that reached its
        // end, defined now (the file's first definitions stay as small as
        // they were).
        const bool budget_failed = !broken_ && r.budget != nullptr && r.status == exit_ok &&
                                   (!check(nc_redef(ncid_), "reopen its definitions") ||
                                    !write_derived() || !define_budget(r.boxes) ||
                                    !check(nc_enddef(ncid_), "end the budget's definitions") ||
                                    !put_budget(*r.budget));
        if (budget_failed) {
            broken_ = true;
            left_open() = true;
        }
        // A file whose write failed stays open (see no_close_at_exit); the
        // first failure is the one reported.
        ok = !budget_failed && (broken_ || check(nc_close(ncid_), "close it"));
        ncid_ = -1;
    }
    struct stat st {};
    if (ok && ::fstat(watch_fd_, &st) == 0 && st.st_nlink == 0) {
        error_ = "NetCDF file " + path_in_quotes(path_) +
                 " was deleted while the run was writing it (or its folder was removed); its "
                 "results are lost";
        ok = false;
    }
    ::close(watch_fd_);
    watch_fd_ = -1;
    if (!ok) error = error_;
    return ok;
}

}  // namespace

bool netcdf_available() { return true; }

bool netcdf_file_left_open() { return left_open(); }

std::unique_ptr<run_monitor> make_netcdf_output(std::string&) {
    return std::make_unique<netcdf_writer>();
}

}  // namespace ufp
