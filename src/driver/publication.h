// What a run's files say about where they come from, beyond the model:
// the calendar time that model time 0 stands for, and the institution that
// made the run.  Both are run options (--time-origin, --institution, or the
// run-file keys time_origin and institution) and go into the manifest and
// the NetCDF file; neither changes the model or its text files.
#pragma once

#include <string>
#include <string_view>

namespace ufp {

// Model time 0 when no origin is given: a documented placeholder, so that
// the times of every file decode to calendar times.
constexpr const char* builtin_time_origin = "2000-01-01T00:00:00Z";

// The institution when none is given: a placeholder saying how to set it.
constexpr const char* builtin_institution =
    "not given (ufpbox --institution TEXT, or institution in the run file)";

// Empty when `text` is a UTC time written YYYY-MM-DDThh:mm:ssZ with a real
// calendar date (proleptic Gregorian, years 1..9999); else what is wrong.
std::string time_origin_fault(std::string_view text);

// The CF/UDUNITS units of model time for a valid origin:
// "seconds since YYYY-MM-DD hh:mm:ss" (UTC).
std::string time_units_since(std::string_view origin);

// Empty when `text` can be an institution (not blank, no control
// character); else what is wrong.
std::string institution_fault(std::string_view text);

}  // namespace ufp
