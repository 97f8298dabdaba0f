// The model state: every variable of the box model in one plain struct.
//
// Index conventions: boxes 1..4, components 1..18, bin slots -1..17 (the model
// bins are 1..15; the others carry grid values and spill-over).  The box index
// varies fastest in every array.  Everything starts at zero except the
// built-in component property table.  There is no global instance: each run
// (or test) owns its own state.
#pragma once

#include <atomic>
#include <cstdint>

#include "state/budget.h"
#include "state/constants/geometry.h"
#include "state/farray.h"

namespace ufp {

// Array shapes of the model, named after their index ranges.
using box_bin_t = farray2<double, 1, 4, -1, 17>;               // A(box, bin)
using box_comp_bin_t = farray3<double, 1, 4, 1, 18, -1, 17>;   // A(box, c, bin)
using box_comp_t = farray2<double, 1, 4, 1, 18>;               // A(box, c)
using bin_t = farray1<double, -1, 17>;                         // A(bin)
using comp_t = farray1<double, 1, 18>;                         // A(c)
using comp_f_t = farray1<float, 1, 18>;                        // single-precision table column
using comp_bin_t = farray2<double, 1, 18, -1, 17>;             // A(c, bin)
using box_bin15_t = farray2<double, 1, 4, 1, 15>;              // A(box, bin 1..15)
using box_comp_bin15_t = farray3<double, 1, 4, 1, 18, 1, 15>;  // molefr
using box_bin17_t = farray2<double, 1, 4, 1, 17>;              // lossff

// The built-in per-component property table (single precision).
struct property_table {
    comp_f_t rmm{{0.4509f, 0.4509f, 0.4368f, 0.4228f, 0.4088f, 0.3948f, 0.3807f, 0.3667f, 0.3527f,
                  0.3386f, 0.3246f, 0.3106f, 0.296f, 0.282f, 0.268f, 0.254f, 0.24f, 0.226f}};
    comp_f_t deltah{{147100.f, 147100.f, 147100.f, 147100.f, 147100.f, 147100.f, 147100.f, 147100.f,
                     147100.f, 147100.f, 136100.f, 126800.f, 122000.f, 117000.f, 111900.f, 106800.f,
                     101600.f, 82000.f}};
    comp_f_t surftens{{0.f, 0.0207f, 0.0208f, 0.0209f, 0.021f, 0.0211f, 0.0212f, 0.0213f, 0.0214f,
                       0.0215f, 0.0216f, 0.0217f, 0.0218f, 0.0219f, 0.022f, 0.0221f, 0.0222f,
                       0.0224f}};
    comp_f_t vapresinit{{0.f, 7.43e-8f, 1.88e-7f, 4.74e-7f, 1.2e-6f, 3.03e-6f, 7.68e-6f, 1.95e-5f,
                         4.97e-5f, 0.000127f, 0.000325f, 0.000835f, 0.00216f, 0.00561f, 0.0147f,
                         0.0386f, 0.103f, 0.275f}};
    comp_f_t concinit{{0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 1e-10f, 1e-9f, 1e-8f,
                       1e-7f, 1e-6f, 1e-5f, 0.0001f, 0.001f}};
    comp_f_t mfm1{{0.01f, 0.006f, 0.006f, 0.027f, 0.01f, 0.031f, 0.021f, 0.042f, 0.044f, 0.04f,
                   0.07f, 0.214f, 0.092f, 0.05f, 0.037f, 0.218f, 0.015f, 0.066f}};
    comp_f_t mfm1bkgr{{0.01f, 0.029f, 0.103f, 0.052f, 0.139f, 0.067f, 0.121f, 0.081f, 0.109f,
                       0.067f, 0.072f, 0.041f, 0.035f, 0.018f, 0.015f, 0.013f, 0.016f, 0.012f}};
    comp_f_t mfm1bkgr1 = mfm1bkgr;
    comp_f_t mfm2{{0.9f, 0.0006f, 0.0006f, 0.0027f, 0.001f, 0.0031f, 0.0021f, 0.0042f, 0.0045f,
                   0.004f, 0.007f, 0.0217f, 0.0093f, 0.0051f, 0.0038f, 0.022f, 0.0016f, 0.0067f}};
    comp_f_t mfm2bkgr{{0.9f, 0.0012f, 0.0016f, 0.0013f, 0.0016f, 0.0019f, 0.0035f, 0.0041f, 0.0073f,
                       0.0068f, 0.011f, 0.0082f, 0.0122f, 0.0068f, 0.0141f, 0.0053f, 0.0104f,
                       0.0029f}};
    comp_f_t mfm2bkgr1 = mfm2bkgr;
};

// Terms of the condensation rates kept from the previous call: those that
// depend only on the air state and the component table, and the
// diameter-dependent terms of the bins whose diameter (and density) is bit
// for bit unchanged.  Derived data only: an empty memo gives the same rates.
//
// The diameter terms are kept per box pair (boxes 1-2, boxes 3-4), in bin
// slots 0..15 (bin j in slot j - 1; slot 15 repeats bin 15 where groups of
// bins run past it), the two boxes of a pair side by side: the lane order of
// numerics/box_lanes.h, so that a group of bins is one vector.
constexpr int memo_slots = 16;
struct condevap_memo_t {
    bool run_valid = false;
    double tempinit = 0, pamb = 0;
    std::int32_t kelvin = 0;
    float rmm[ncomp] = {}, surftens[ncomp] = {};
    // Made from the values above.
    double lambda = 0, rt = 0;  // mean free path of air, m; R·T
    double M[ncomp] = {};       // molar mass
    double diff[ncomp] = {};    // vapour diffusion coefficient
    double sig4[ncomp] = {};    // four times the surface tension

    struct pair_terms {
        bool valid[memo_slots] = {};
        double d[memo_slots][2] = {}, rho[memo_slots][2] = {};
        double mass[memo_slots][2] = {};       // particle mass, kg
        double gf[ncomp][memo_slots][2] = {};  // transfer coefficient times transition correction
        double ckelv[ncomp][memo_slots][2] = {};  // Kelvin factor
    } pair[2];

    // Kelvin numerator: four times the surface tension times the molar
    // volume, per bin density (the same in both lanes of a slot).
    bool kelvin_num_valid[memo_slots] = {};
    double kelvin_num_rho[memo_slots] = {};
    double kelvin_num[ncomp][memo_slots][2] = {};

    // Box 3's inputs as of the call that last worked out its rates (box 3
    // does not change during the main stage's sub-steps), and those rates as
    // written.  While the inputs are bit for bit the same, the rates in the
    // state are left as they are: only the rate routine writes them.  Box
    // 3's values of bins 1..15, component fastest.
    struct box3_rates {
        bool valid = false;
        std::int32_t solid = 0;
        double p[nbin * ncomp] = {}, xfracce[nbin * ncomp] = {};
        double ptot[nbin] = {}, dsd[nbin] = {}, rho[nbin] = {};
        double partpres[ncomp] = {}, vapres[ncomp] = {};
        double rmmjt[nbin] = {};
        double molefr[nbin * ncomp] = {}, ckelv[nbin * ncomp] = {}, hcond[nbin * ncomp] = {};
    } box3;
};

// What the implicit condensation integrator carries from one solver call to
// the next, per box: the step it proposes next (0: none yet) and which bins
// are bare cores (volatiles handed back to the gas, no exchange).  It also
// counts its rejected steps, the bare-core events and releases, and the
// amounts it found negative when a call began (and cleared).
struct implicit_memo_t {
    double next_dt[nbox + 1] = {};
    bool bare[nbox + 1][nbin + 1] = {};
    std::int64_t rejected = 0, bare_events = 0, releases = 0, entry_clears = 0;
};

// The BDF integrator's solver memory of a run (integrators/bdf_condensation.h).
struct bdf_memory;

struct mod_phys : property_table {
    // ---- run settings and switches (values assigned by the driver) ----
    std::int32_t urban = 0, massfrc = 0, park = 0, cond2 = 0, lag2 = 0;
    double foot2 = 0;
    std::int32_t gasdil2 = 0, mix2 = 0, exchange2 = 0, gasexch2 = 0;
    std::int32_t condensation = 0, ufp_emiss = 0, ufp = 0, advecufp = 0, gasexch = 0;
    double vent = 0;
    std::int32_t ppgas = 0, deposition = 0, coagulation = 0, lagrangian = 0, composition = 0,
                 solid = 0;
    double cflcoe = 0;
    double an0 = 0, sigmag = 0, dp1 = 0, an02 = 0, sigmag2 = 0, dp2 = 0;
    double an0e = 0, sigmage = 0, dp1e = 0, an02e = 0, sigmag2e = 0, dp2e = 0;
    float n1b = 0, sigmag1b = 0, dpg1b = 0, n2b = 0, sigmag2b = 0, dpg2b = 0;
    float n1b1 = 0, sigmag1b1 = 0, dpg1b1 = 0, n2b1 = 0, sigmag2b1 = 0, dpg2b1 = 0;
    double z10 = 0, z00 = 0, ws = 0;
    double tempinit = 0, pamb = 0, dtime = 0;
    std::int32_t ntraj = 0;
    double tcond = 0;
    std::int32_t kelvin = 0, nuclmode = 0, aitkenmode = 0;
    // 1: the established process chain (masses rebuilt at the fixed bin
    // diameters); 0: the chain that keeps mass per particle and books a
    // closed budget.
    std::int32_t legacy_chain = 0;
    // Condensation integrator: 0 the explicit rate-limited sub-steps, 1 the
    // implicit one with its relative tolerance and bare-core regularisation.
    std::int32_t integrator = 0;
    double itol = 0, icore = 0, itau = 0;
    // Factor on the number and mass of both emission modes (the built-in
    // chain; the established chain has none and keeps 1).
    double emission_scale = 0;
    // Seconds between two records of the built-in chain (a multiple of
    // dtime); 0: the established marks.
    double output_interval = 0;

    // ---- run parameters ----
    double signm = 0, mu = 0;
    char signml[16] = {}, mul[16] = {};

    // ---- size-bin grid ----
    double spread = 0, aa = 0, dsr = 0;
    box_bin_t dbf, dsf, dsd, drbin;
    box_bin15_t bw;
    bin_t rhopart;

    // ---- particle size distributions ----
    box_bin_t u, ptot, initufp, ufpbkgr, ptotinit, utemp, pmsd;
    box_comp_bin_t p;
    double tol = 0, tolp = 0;

    // ---- composition ----
    comp_bin_t x1, x2, x1bkgr, x2bkgr, x1bkgr1, x2bkgr1;
    box_comp_bin_t xfracce, xfracinit, xfracbkgr, xfrac;
    box_comp_bin15_t molefr;
    box_bin15_t rmmjt;

    // ---- gas phase and vapour ----
    box_comp_t pgas, pgasinit, vmrtemp, partpres;
    comp_t vapres, conc2vp;

    // ---- process rates ----
    box_comp_bin_t hcond, ckelv, hemis;
    box_bin_t coagultermprod, coagultermloss, dry;
    bin_t vdepos, vdepos_cm;
    box_bin15_t uemis, lostmix;
    box_bin17_t lossff;
    box_comp_t lossffj, lostmixj;
    double ach = 0;

    // ---- time, step and cursors ----
    std::int32_t intlv = 0, bin = 0;
    double twant = 0, twant2 = 0, timeufp = 0, dts = 0;
    // The outer step that is running (1..ntraj; 0 before the loop).
    std::int64_t outer_step = 0;
    bin_t dtode;

    condevap_memo_t condevap_memo;
    implicit_memo_t implicit_memo;

    // ---- run statistics (read by nothing in the model) ----
    std::int64_t substeps_main = 0, substeps_second = 0;
    run_budget budget;

    // ---- run control ----
    // A request to stop (the number of the signal that asked for it, or 0),
    // looked at by the solvers before every sub-step; none when null.
    const std::atomic<int>* stop_request = nullptr;
    // The BDF integrator's memory from one call to the next, owned by
    // whoever runs the model (run_one); without it every call of the BDF
    // integrator starts its steps afresh.
    bdf_memory* bdf_history = nullptr;
};

}  // namespace ufp
