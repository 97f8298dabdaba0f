// Output units and the fixed-format records of the distribution files.
//
// Output unit N is the text file `fort.N` in the output directory.  A unit is
// created (replacing an older file) at its first record of the run and stays
// open until the run ends; every record is one or more lines of fixed-width
// value fields.
#pragma once

#include <cstdio>
#include <filesystem>
#include <map>
#include <span>
#include <string>

#include "state/mod_phys.h"

namespace ufp {

// The 13-character field of the distribution files: 0.dddd mantissa, E+dd
// exponent (or +ddd when three digits are needed), right-justified.
// Non-finite values are written as NaN, Infinity, -Infinity, right-justified.
std::string format_e13(double v);

// The full-precision field: 17 significant digits in 25 characters, a layout
// that reads back to the identical double.
std::string format_full(double v);

class output_units {
public:
    explicit output_units(std::filesystem::path dir = ".", bool full_precision = false);
    ~output_units();
    output_units(const output_units&) = delete;
    output_units& operator=(const output_units&) = delete;

    // Appends one record to unit `unit`, at most `per_line` values a line.
    // Returns false (and sets error()) if the file cannot be created or written.
    bool write_record(int unit, std::span<const double> values, int per_line);

    // Flushes every open unit; false (and error()) on failure.
    bool flush();

    const std::string& error() const { return error_; }
    std::filesystem::path path_of(int unit) const;

private:
    // Records a failure message and returns false.
    bool fail(std::string message);
    // The record writers report unit numbers they cannot form through fail().
    friend bool outputufp(const mod_phys& s, output_units& out);

    std::filesystem::path dir_;
    bool full_precision_;
    std::map<int, std::FILE*> files_;
    std::string error_;
};

// Unit numbers of the main-stage files: distribution 100*trunc(signm) +
// trunc(mu), gas 20 above.  False when they do not fit a 32-bit integer.
bool main_units(double signm, double mu, int& n1, int& n2);

// Box 1 distribution records (15 lines) and its gas record.
bool outputufp(const mod_phys& s, output_units& out);

// Second stage: boxes 3 and 4 (units 94, 98) and gas of boxes 2..4 (unit 99).
bool outputufp2(const mod_phys& s, output_units& out);

}  // namespace ufp
