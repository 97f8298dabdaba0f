// placeholder: replaced by the real implementation
#include "init/init.h"
namespace ufp {
void inimfavp(mod_phys&) {}
}
