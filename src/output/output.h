// Output units and the fixed-format records of the distribution files.
//
// Output unit N is the text file `fort.N` in the output directory.  A unit is
// created (replacing an older file) at its first record of the run and stays
// open until the run ends; every record is one or more lines of fixed-width
// value fields.  The records of one output call form a block, which reaches
// each file whole (one write) or not at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "state/mod_phys.h"

namespace ufp {

// The 13-character field of the distribution files: 0.dddd mantissa, E+dd
// exponent (or +ddd when three digits are needed), right-justified.
// Non-finite values are written as NaN, Infinity, -Infinity, right-justified.
std::string format_e13(double v);

// The full-precision field: 17 significant digits in 25 characters, a layout
// that reads back to the identical double.
std::string format_full(double v);

// A path inside double quotes, for messages.
std::string path_in_quotes(const std::filesystem::path& p);

// Which stage an output call belongs to.
enum class output_stage { main, second };

// Receives the model state at every output call, after the call's text
// blocks are on disk (NetCDF output, in-memory results).  Returns false with
// `error` set when it cannot take the values.
class output_observer {
public:
    virtual ~output_observer() = default;
    virtual bool on_output(output_stage stage, const mod_phys& s, std::string& error) = 0;
};

// What a run wrote to one unit.
struct unit_record_info {
    int unit = 0;
    std::filesystem::path path;
    int values_per_record = 0;  // values in the first record
    int record_length = 0;      // characters of its first line, without the line end
    int records_per_block = 0;  // records of the first block
    std::int64_t blocks = 0;    // whole blocks on disk
    // The model time of each whole block, s (the records' own time field
    // keeps four digits only).
    std::vector<double> times;
};

// The manifest of a run, in its output folder (written by the manifest
// layer; named here so that the driver can clear what a killed run left).
constexpr const char* manifest_file_name = "ufpbox-run.json";

// The NetCDF file of a run with --netcdf, in its output folder, and the name
// an earlier one is given by a run that does not write it.
constexpr const char* netcdf_file_name = "ufpbox.nc";
constexpr const char* previous_netcdf_file_name = "ufpbox.nc.previous";

// The characters of one value field: 13, or 25 with full precision.
constexpr std::size_t field_width(bool full_precision) { return full_precision ? 25 : 13; }

// The bytes of the whole blocks a unit's file holds, by what the run wrote
// to it (values per record, first line, records per block, blocks); -1 when
// that description is not one the record writer makes.
std::int64_t whole_blocks_bytes(const unit_record_info& u, bool full_precision);

class output_units {
public:
    // `write_text` false keeps the records in memory only and never touches
    // the directory (runs whose results go to an observer alone).
    explicit output_units(std::filesystem::path dir = ".", bool full_precision = false,
                          bool write_text = true);
    ~output_units();
    output_units(const output_units&) = delete;
    output_units& operator=(const output_units&) = delete;

    // Before the first block of a run: every unit the run will write must be
    // free to be replaced.  A file of that name that is a symbolic link or not
    // a regular file is refused; a regular file (of an earlier run) is
    // removed, so that the folder never mixes the files of two runs.
    bool prepare(std::span<const int> units);

    // Adds one record to the current block of unit `unit`, at most
    // `per_line` values a line.  The unit's file is created at its first
    // record.  Returns false (and sets error()) if it cannot be created.
    bool write_record(int unit, std::span<const double> values, int per_line);

    // Ends the block of the current output call, at model time `time`: each
    // unit's records go to the kernel in one write (repeated only after a
    // short write).  A write that fails leaves the file cut back to its last
    // whole block.
    bool end_block(double time = 0);

    // False (and error()) when a file of the run has been deleted or the
    // output folder removed while the run was writing.
    bool check_linked();

    // Observers are told of every output call after its blocks are written.
    void add_observer(output_observer* o) { observers_.push_back(o); }
    bool notify(output_stage stage, const mod_phys& s);

    const std::string& error() const { return error_; }
    std::filesystem::path path_of(int unit) const;
    const std::filesystem::path& dir() const { return dir_; }

    // The units written so far, in the order of their first record.
    std::vector<unit_record_info> written() const;

private:
    // Records a failure message and returns false.
    bool fail(std::string message);
    // The record writers report unit numbers they cannot form through fail().
    friend bool outputufp(const mod_phys& s, output_units& out);
    friend bool outputufp2(const mod_phys& s, output_units& out);

    struct unit_file {
        int fd = -1;
        std::int64_t committed = 0;  // bytes of whole blocks on disk
        std::string pending;         // records of the current block
        int pending_records = 0;
        unit_record_info info;
    };
    unit_file* open_unit(int unit);

    std::filesystem::path dir_;
    bool full_precision_;
    bool write_text_;
    std::vector<unit_file> files_;  // in the order of their first record
    std::vector<output_observer*> observers_;
    std::string error_;
};

// Unit numbers of the main-stage files: distribution 100*trunc(signm) +
// trunc(mu), gas 20 above.  False when they do not fit a 32-bit integer.
bool main_units(double signm, double mu, int& n1, int& n2);

// The fixed units of the second stage: box 3, box 4, gas of boxes 2..4.
constexpr int second_stage_units[] = {94, 98, 99};

// One file a run writes, and what it holds.
struct unit_use {
    int unit;
    const char* role;  // "distribution file", "gas file", "second-stage file"
};

// Every unit a run writes, from its main units n1, n2 (see main_units): the
// distribution and gas files and, with `second_stage`, units 94, 98 and 99.
std::vector<unit_use> run_unit_uses(int n1, int n2, bool second_stage);

// The first use of a unit that the list holds twice (a run whose main units
// coincide with a second-stage unit, e.g. signm = 1, mu = -6 gives unit 94),
// or null.
const unit_use* unit_written_twice(std::span<const unit_use> uses);

// Box 1 distribution records (15 lines) and its gas record.  A block with a
// value that is not finite is written, then reported as a failure.
bool outputufp(const mod_phys& s, output_units& out);

// Second stage: boxes 3 and 4 (units 94, 98) and gas of boxes 2..4 (unit 99).
bool outputufp2(const mod_phys& s, output_units& out);

}  // namespace ufp
