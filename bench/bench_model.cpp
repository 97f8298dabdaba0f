// Benchmarks of the model core: the condensation rates, one main-solver
// sub-step, one coagulation block, a whole default run (120 outer steps, no
// output files) and the same run with the BDF integrator.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

#include "driver/driver.h"
#include "driver/scenario_files.h"
#include "model_fixture.h"
#include "init/init.h"
#include "rates/rates.h"
#include "integrators/condensation.h"
#include "chains/chains.h"
#include "solver/solver.h"

using namespace ufp;

namespace {

using ufp::test::initial_state;

// A state some way into the default run, where the sub-steps are short.
std::unique_ptr<mod_phys> state_at(double t, output_units& out) {
    auto s = initial_state();
    for (int i = 1; i <= static_cast<int>(t); ++i) {
        s->twant = i;
        solveufpdynamics(*s, out);
    }
    return s;
}

std::filesystem::path scratch() {
    auto d = std::filesystem::temp_directory_path() / "ufpbench";
    std::filesystem::create_directories(d);
    return d;
}

void BM_condevaprate(benchmark::State& st) {
    output_units out(scratch());
    auto s = state_at(20, out);
    for (auto _ : st) {
        // In a run the diameters of boxes 1 and 2 change in every sub-step.
        for (bool& v : s->condevap_memo.pair[0].valid) v = false;
        condevaprate(*s);
        benchmark::DoNotOptimize(s->hcond.v.data());
    }
}
BENCHMARK(BM_condevaprate);

// Main-solver sub-steps: one outer step (20 s -> 21 s of the default run,
// where the smallest particles have shrunk to their cores and the sub-steps
// are short: some seven thousand of them) from the same starting state in
// every iteration; the time is divided by the number of sub-steps made.
void BM_main_substep(benchmark::State& st) {
    output_units out(scratch());
    auto start = state_at(20, out);
    auto s = std::make_unique<mod_phys>();
    std::int64_t substeps = 0;
    for (auto _ : st) {
        *s = *start;
        s->twant = 21.0;
        solveufpdynamics(*s, out);
        substeps += s->substeps_main - start->substeps_main;
    }
    st.counters["substeps"] =
        benchmark::Counter(static_cast<double>(substeps), benchmark::Counter::kAvgIterations);
    st.counters["us_per_substep"] =
        benchmark::Counter(static_cast<double>(substeps) * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_main_substep)->Unit(benchmark::kMillisecond);

// One coagulation block of the once-per-step chain, boxes 1 and 2, from the
// same state in every iteration (the default run at 20 s): the established
// bookkeeping (rates of all four boxes, number update, masses rebuilt at the
// fixed diameters) against the one that moves mass between bins on the
// current particle sizes.  The target: the second within 1.5 times
// the first.
void coagulation_block(benchmark::State& st, int legacy) {
    output_units out(scratch());
    auto start = state_at(20, out);
    start->coagulation = 1;
    start->legacy_chain = legacy;
    auto s = std::make_unique<mod_phys>();
    for (auto _ : st) {
        st.PauseTiming();
        *s = *start;
        st.ResumeTiming();
        if (legacy == 1)
            process_chain(*s);
        else
            sound_process_chain(*s);
        benchmark::DoNotOptimize(s->u(1, 1));
    }
}
void BM_coagulation_established(benchmark::State& st) { coagulation_block(st, 1); }
void BM_coagulation_sound(benchmark::State& st) { coagulation_block(st, 0); }
BENCHMARK(BM_coagulation_established)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_coagulation_sound)->Unit(benchmark::kMicrosecond);

// The whole default run.
void BM_default_run(benchmark::State& st) {
    std::int64_t substeps = 0;
    for (auto _ : st) {
        output_units out(scratch());
        auto s = initial_state();
        for (int i = 1; i <= s->ntraj; ++i) {
            s->twant = i * s->dtime;
            solveufpdynamics(*s, out);
        }
        substeps = s->substeps_main;
    }
    st.counters["substeps"] = static_cast<double>(substeps);
    st.counters["us_per_substep"] = benchmark::Counter(
        static_cast<double>(substeps) * 1e-6,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_default_run)->Unit(benchmark::kSecond)->Iterations(1);

// The default pair with the BDF integrator (integrator 2, itol 1e-6, the
// analysis tools' setting), all 120 outer steps.
void BM_bdf_run(benchmark::State& st) {
    for (auto _ : st) {
        output_units out(scratch());
        auto s = initial_state();
        s->integrator = 2;
        s->itol = 1e-6;
        for (int i = 1; i <= s->ntraj; ++i) {
            s->twant = i * s->dtime;
            solveufpdynamics(*s, out);
        }
        benchmark::DoNotOptimize(s->u(1, 1));
    }
}
BENCHMARK(BM_bdf_run)->Unit(benchmark::kMillisecond);

}  // namespace

// Reading an initial distribution of 10,000 scans of 64 bins (a day of
// 9-s scans), checking every row, taking the row at time 0, mapping it onto
// the bins and hashing the file: what --init adds to a run (target: under
// 50 ms).
void BM_init_file_10000_rows(benchmark::State& st) {
    const std::filesystem::path p = std::filesystem::temp_directory_path() / "ufpbench_init.csv";
    {
        std::FILE* f = std::fopen(p.c_str(), "w");
        std::fputs("time", f);
        for (int k = 0; k < 64; ++k) std::fprintf(f, ",%.6g", 6.0 * std::pow(10.0, (k + 0.5) / 32));
        std::fputs("\n", f);
        for (int r = 0; r < 10000; ++r) {
            std::fprintf(f, "%d", 9 * r);
            for (int k = 0; k < 64; ++k) std::fprintf(f, ",%.6g", 1000.0 + 37.0 * ((r + k) % 97));
            std::fputs("\n", f);
        }
        std::fclose(f);
    }
    run_options opt;
    opt.init.emplace_back(1, p);
    auto settings = std::make_unique<mod_phys>();
    builtin_settings(*settings);
    std::ostringstream notes;
    for (auto _ : st) {
        scenario_inputs in;
        std::string error;
        if (!read_scenario_files(opt, *settings, in, notes, error)) st.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(in);
    }
    std::filesystem::remove(p);
}
BENCHMARK(BM_init_file_10000_rows)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
