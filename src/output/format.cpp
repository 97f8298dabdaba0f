// placeholder: replaced by the real implementation
#include "output/output.h"
namespace ufp {
std::string format_e13(double) { return std::string(13, ' '); }
std::string format_full(double) { return std::string(25, ' '); }
}
