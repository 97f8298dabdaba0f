/*
 * Plain index-order loops that replace a set of the arithmetic and norm operations in the table of
 * a SUNDIALS serial vector, so the solver's vector arithmetic runs through this code.
 * use_model_vector_ops writes the function pointers into that table, and the solver then calls
 * them through it. Each loop reaches its data through a span and takes its length from one
 * operand, so the vectors of a call must be equally long. Results go straight into the output
 * vector, which may also be an input, since element i is read before it is written.
 */
#include "integrators/serial_vector_ops.h"

#include <nvector/nvector_serial.h>

#include <cmath>

namespace ufp {

namespace {

// A non-owning view: the vector must outlive it.
struct span {
    double* d;
    sunindextype n;
};
span of(N_Vector v) { return {N_VGetArrayPointer_Serial(v), N_VGetLength_Serial(v)}; }

// y <- a·x + y
void axpy(double a, N_Vector xv, N_Vector yv) {
    const span x = of(xv), y = of(yv);
    if (a == 1.0) {
        for (sunindextype i = 0; i < x.n; ++i) y.d[i] = y.d[i] + x.d[i];
    } else if (a == -1.0) {
        for (sunindextype i = 0; i < x.n; ++i) y.d[i] = y.d[i] - x.d[i];
    } else {
        for (sunindextype i = 0; i < x.n; ++i) y.d[i] = y.d[i] + a * x.d[i];
    }
}

// z = a·x + b·y, by the special cases the library takes
void linear_sum(double a, N_Vector xv, double b, N_Vector yv, N_Vector zv) {
    // In-place updates apply only where the overwritten vector has coefficient 1: a = 1, b = 3, z
    // = x becomes x + 3·y through axpy with the roles swapped. Other aliased calls fall through to
    // the loops below.
    if (b == 1.0 && zv == yv) return axpy(a, xv, yv);
    if (a == 1.0 && zv == xv) return axpy(b, yv, xv);
    const span x = of(xv), y = of(yv), z = of(zv);
    const sunindextype n = x.n;
    if (a == 1.0 && b == 1.0) {
        for (sunindextype i = 0; i < n; ++i) z.d[i] = x.d[i] + y.d[i];
    } else if ((a == 1.0 && b == -1.0) || (a == -1.0 && b == 1.0)) {
        const span& p = a == 1.0 ? x : y;  // the one with +1
        const span& m = a == 1.0 ? y : x;
        for (sunindextype i = 0; i < n; ++i) z.d[i] = p.d[i] - m.d[i];
    } else if (a == 1.0 || b == 1.0) {
        const double c = a == 1.0 ? b : a;
        const span& v1 = a == 1.0 ? y : x;  // scaled by c
        const span& v2 = a == 1.0 ? x : y;
        for (sunindextype i = 0; i < n; ++i) z.d[i] = c * v1.d[i] + v2.d[i];
    } else if (a == -1.0 || b == -1.0) {
        // Both coefficients may be -1 here: c is then -1 and the loop gives -y - x. With a = -1, b
        // = 3 it gives 3·y - x.
        const double c = a == -1.0 ? b : a;
        const span& v1 = a == -1.0 ? y : x;  // scaled by c
        const span& v2 = a == -1.0 ? x : y;
        for (sunindextype i = 0; i < n; ++i) z.d[i] = c * v1.d[i] - v2.d[i];
    } else if (a == b) {
        // Adding before multiplying can round differently from a·x + b·y, so the order of these
        // tests affects the last bits.
        for (sunindextype i = 0; i < n; ++i) z.d[i] = a * (x.d[i] + y.d[i]);
    } else if (a == -b) {
        for (sunindextype i = 0; i < n; ++i) z.d[i] = a * (x.d[i] - y.d[i]);
    } else {
        for (sunindextype i = 0; i < n; ++i) z.d[i] = a * x.d[i] + b * y.d[i];
    }
}

void constant(double c, N_Vector zv) {
    const span z = of(zv);
    for (sunindextype i = 0; i < z.n; ++i) z.d[i] = c;
}

void product(N_Vector xv, N_Vector yv, N_Vector zv) {
    const span x = of(xv), y = of(yv), z = of(zv);
    for (sunindextype i = 0; i < x.n; ++i) z.d[i] = x.d[i] * y.d[i];
}

void quotient(N_Vector xv, N_Vector yv, N_Vector zv) {
    const span x = of(xv), y = of(yv), z = of(zv);
    for (sunindextype i = 0; i < x.n; ++i) z.d[i] = x.d[i] / y.d[i];
}

void scale(double c, N_Vector xv, N_Vector zv) {
    const span x = of(xv), z = of(zv);
    // Scaling in place takes the general loop even for c = 1 or -1.
    if (zv != xv && c == 1.0) {
        for (sunindextype i = 0; i < x.n; ++i) z.d[i] = x.d[i];
    } else if (zv != xv && c == -1.0) {
        for (sunindextype i = 0; i < x.n; ++i) z.d[i] = -x.d[i];
    } else {
        for (sunindextype i = 0; i < x.n; ++i) z.d[i] = c * x.d[i];
    }
}

void absolute(N_Vector xv, N_Vector zv) {
    const span x = of(xv), z = of(zv);
    for (sunindextype i = 0; i < x.n; ++i) z.d[i] = std::fabs(x.d[i]);
}

void inverse(N_Vector xv, N_Vector zv) {
    const span x = of(xv), z = of(zv);
    for (sunindextype i = 0; i < x.n; ++i) z.d[i] = 1.0 / x.d[i];
}

void add_constant(N_Vector xv, double b, N_Vector zv) {
    const span x = of(xv), z = of(zv);
    for (sunindextype i = 0; i < x.n; ++i) z.d[i] = x.d[i] + b;
}

// A NaN never compares greater, so it is skipped; an empty vector gives 0.
double max_norm(N_Vector xv) {
    const span x = of(xv);
    double m = 0.0;
    for (sunindextype i = 0; i < x.n; ++i)
        if (std::fabs(x.d[i]) > m) m = std::fabs(x.d[i]);
    return m;
}

double weighted_square_sum(N_Vector xv, N_Vector wv) {
    const span x = of(xv), w = of(wv);
    double sum = 0.0;
    for (sunindextype i = 0; i < x.n; ++i) {
        const double p = x.d[i] * w.d[i];
        sum = sum + p * p;
    }
    return sum;
}

// For x = (3, 4) and unit weights this is sqrt(25 / 2), about 3.54.
double weighted_rms_norm(N_Vector xv, N_Vector wv) {
    return std::sqrt(weighted_square_sum(xv, wv) / static_cast<double>(N_VGetLength_Serial(xv)));
}

}  // namespace

// Changes v's own table; vectors cloned from v afterwards copy it, so call this before cloning.
// Operations not assigned here keep their previous functions.
void use_model_vector_ops(N_Vector v) {
    N_Vector_Ops o = v->ops;
    o->nvlinearsum = linear_sum;
    o->nvconst = constant;
    o->nvprod = product;
    o->nvdiv = quotient;
    o->nvscale = scale;
    o->nvabs = absolute;
    o->nvinv = inverse;
    o->nvaddconst = add_constant;
    o->nvmaxnorm = max_norm;
    o->nvmaxnormlocal = max_norm;
    o->nvwrmsnorm = weighted_rms_norm;
    o->nvwsqrsumlocal = weighted_square_sum;
}

}  // namespace ufp
