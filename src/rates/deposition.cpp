// placeholder: replaced by the real implementation
#include "rates/rates.h"
namespace ufp {
void vdeposit(mod_phys&) {}
void ufpdeposition(mod_phys&) {}
}
