// placeholder: replaced by the real implementation
#include "init/init.h"
namespace ufp {
void ininufpemis(mod_phys&) {}
}
