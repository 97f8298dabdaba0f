// placeholder: replaced by the real implementation
#include "output/output.h"
namespace ufp {
output_units::output_units(std::filesystem::path dir, bool fp) : dir_(std::move(dir)), full_precision_(fp) {}
output_units::~output_units() {}
bool output_units::write_record(int, std::span<const double>, int) { return true; }
bool output_units::flush() { return true; }
std::filesystem::path output_units::path_of(int unit) const { return dir_ / ("fort." + std::to_string(unit)); }
bool main_units(double, double, int& a, int& b) { a = 0; b = 20; return true; }
}
