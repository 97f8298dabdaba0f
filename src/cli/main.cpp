#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/command_line.h"
#include "netcdf/netcdf_output.h"

int main(int argc, char** argv) {
    const int status = ufp::program_main(argc, argv);
    // A NetCDF file left open after a failed write must not meet the HDF5
    // library's own close at process exit: the run has recorded how it
    // ended, so the process ends without the exit handlers.
    if (ufp::netcdf_file_left_open()) {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
