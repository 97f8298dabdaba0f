// placeholder: replaced by the real implementation
#include "init/init.h"
namespace ufp {
void spacediscr(mod_phys&) {}
}
