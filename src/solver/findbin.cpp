// placeholder: replaced by the real implementation
#include "solver/solver.h"
namespace ufp {
void findbin(mod_phys&) {}
void findbin2(mod_phys&) {}
}
