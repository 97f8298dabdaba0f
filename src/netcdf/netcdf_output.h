// NetCDF output: `ufpbox.nc` beside the text files of a run, with one record
// per output call of each stage, CF metadata and every value as the model's
// own double (see docs/formats.md for the layout).
#pragma once

#include <memory>
#include <string>

#include "driver/run_monitor.h"

namespace ufp {

// netcdf_file_name ("ufpbox.nc"): output/output.h.

// Whether this program was built with NetCDF support.
bool netcdf_available();

// A monitor that writes `ufpbox.nc` into the run's output folder: it
// creates the file when the run starts and takes every output call's values
// from the run's output units.  Null, with `error` saying why, when the
// program was built without NetCDF.
std::unique_ptr<run_monitor> make_netcdf_output(std::string& error);

// True once a NetCDF file of this process was left open after a failed write.
// The HDF5 library cannot close such a file (its close walks the damaged
// object table and crashes), also not in its own handler at process exit, so
// the program must then end without the exit handlers (std::_Exit, after
// flushing its streams).
bool netcdf_file_left_open();

}  // namespace ufp
