/*
 * Holds one process-wide mutex for the netCDF library, created on first use.
 */
#include "scenario/netcdf_lock.h"

namespace ufp {

std::mutex& netcdf_library_lock() {
    static std::mutex m;
    return m;
}

}  // namespace ufp
