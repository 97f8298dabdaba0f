// Built without NetCDF support (configure option UFP_NETCDF=OFF).
#include "netcdf/netcdf_output.h"

namespace ufp {

bool netcdf_available() { return false; }

bool netcdf_file_left_open() { return false; }

std::unique_ptr<run_monitor> make_netcdf_output(std::string& error) {
    error = "this ufpbox was built without NetCDF support (configure with -DUFP_NETCDF=ON "
            "and libnetcdf-dev installed); --netcdf is not available";
    return nullptr;
}

}  // namespace ufp
