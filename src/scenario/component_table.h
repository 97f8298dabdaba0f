// The user's own table of the 18 condensable components (a measured
// volatility basis set, say) in place of the built-in one: a CSV file with a
// header row of columns named after the table's, each with its unit,
//
//     component,rmm (kg mol-1),deltah (J mol-1),surftens (N m-1),vapresinit (Pa),mfm1bkgr (1)
//     1,0.4509,147100,0,0,0.01
//     ...                                  (18 rows, components 1..18 in order)
//
// rmm, deltah and surftens are required; the saturation vapour pressure at
// 298 K as `vapresinit (Pa)` or the saturation concentration at 298 K as
// `cstar (ug m-3)` (one of them); `concinit (ug m-3)` (C* at 300 K, the
// table of composition=0) and the six mode columns (mass fractions, unit
// `1`) are optional: a column not given keeps the built-in one.  Values are
// stored in single precision, as the built-in table is.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>

#include "state/mod_phys.h"

namespace ufp {

// The columns of the table, in the order of --print-components.
enum component_column : int {
    col_rmm,
    col_deltah,
    col_surftens,
    col_vapresinit,
    col_concinit,
    col_mfm1,
    col_mfm2,
    col_mfm1bkgr,
    col_mfm2bkgr,
    col_mfm1bkgr1,
    col_mfm2bkgr1,
    n_component_columns
};

struct component_column_info {
    const char* name;
    const char* unit;
    comp_f_t property_table::*member;
    const char* meaning;
};
const component_column_info& component_column_of(int k);

// A table read from a file: the columns it gives (the others are the
// built-in ones) in single precision.
struct component_table {
    std::filesystem::path path;
    property_table values;  // given columns from the file, others built in
    bool given[n_component_columns] = {};
};

// Reads the component table `path`.  A missing or unknown column, a unit
// that is not the column's, a value that is not a number or out of its range,
// mode fractions that do not sum to 1 within 1e-3, a row out of order: false
// with `error` "FILE:LINE: column N (HEADER): why".
bool read_component_table(const std::filesystem::path& path, component_table& out,
                          std::string& error);

// The given columns put into the model's table.
void apply_component_table(const component_table& t, property_table& into);

// Writes `t` in the file format, every column, 9 significant digits (a
// single-precision value read back is the same value).
void write_component_table(std::ostream& out, const property_table& t);

}  // namespace ufp
