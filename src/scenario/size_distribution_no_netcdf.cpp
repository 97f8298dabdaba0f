// A build without NetCDF (UFP_NETCDF=OFF): NetCDF observation files are
// refused with what to do instead.
#include "scenario/size_distribution.h"

namespace ufp {

bool read_size_distribution_netcdf(const std::filesystem::path& file,
                                   const std::optional<std::string>&, size_distribution_series&,
                                   std::string& error) {
    error = file.string() +
            ": this build has no NetCDF (built with UFP_NETCDF=OFF): write the observation as "
            "CSV (ufpbox.observations.write_csv), or use ufpbox.run(init=...) in Python";
    return false;
}

}  // namespace ufp
