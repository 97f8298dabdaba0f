// placeholder: replaced by the real implementation
#include "rates/rates.h"
namespace ufp {
void coagulationrate(mod_phys&) {}
}
