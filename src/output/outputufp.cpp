// placeholder: replaced by the real implementation
#include "output/output.h"
namespace ufp {
bool outputufp(const mod_phys&, output_units&) { return true; }
bool outputufp2(const mod_phys&, output_units&) { return true; }
}
