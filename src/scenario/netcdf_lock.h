// The netcdf-c library is not thread-safe: every call into it, by the
// readers of input files and by the writer of ufpbox.nc, holds this lock
// (runs of a sweep or of the Python module share a process).
#pragma once

#include <mutex>

namespace ufp {

std::mutex& netcdf_library_lock();

}  // namespace ufp
