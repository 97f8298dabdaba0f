// placeholder: replaced by the real implementation
#include "solver/solver.h"
namespace ufp {
run_status solveufpdynamics(mod_phys&, output_units&) { return {}; }
}
