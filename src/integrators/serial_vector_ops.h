// The arithmetic of CVODE's serial vectors, compiled with the model: the
// same operations in the same order as the library's own (so the same
// bits), without the cost of the library's build, whose vector loops keep
// every operand in memory.  Set on a vector, they are copied to every clone.
#pragma once

#include <sundials/sundials_nvector.h>

namespace ufp {

// Puts this file's operations in place of a serial vector's own.
void use_model_vector_ops(N_Vector v);

}  // namespace ufp
