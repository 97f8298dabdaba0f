// The run's budget: where particle mass, gas and particle number went, per
// box (and component), booked by the processes as they act.  Read by nothing
// in the model: it only reports.
//
// Balances (every term a non-negative amount unless its name says net):
//   particle mass: final = initial + emitted - deposited + exchanged_in
//       - exchanged_out + background_in - background_out + handed_over
//       - lost_past_grid + condensed + residual
//   gas:           final = initial - condensed + exchanged_in
//       - exchanged_out + background_in - background_out + handed_over
//       - removed + residual
//   number:        final = initial + emitted - deposited + exchanged_in
//       - exchanged_out + background_in - background_out + handed_over
//       + coagulated - lost_past_grid - cleared + residual
// `condensed` is the net mass that went from the gas to the particles
// (negative for net evaporation), thresholds included; `removed` gas set to
// zero when component 1 is a non-volatile core; `coagulated` the net number
// change by coagulation (negative); `cleared` (number) the particles of bins
// left without mass; `handed_over` the net change of box 3 when it takes box
// 2's state at the hand-over (what it received less what it held, so
// negative when box 3 held more).  Mass in µg m-3 and number in m-3 of the
// box's own air.
//
// Outside the balances, `clip` shows what the explicit condensation update
// and its clip move back and forth: the update's own net uptake before the
// clip, and what the clip gave back to the particles (a mass below zero set
// to zero, less a mass below tolp and the mass of a bin without particles,
// which go to the gas).  Their sum is the explicit scheme's `condensed`.
#pragma once

#include "state/farray.h"

namespace ufp {

enum mass_term : int {
    m_initial,
    m_emitted,
    m_deposited,
    m_exchanged_in,
    m_exchanged_out,
    m_background_in,
    m_background_out,
    m_handed_over,
    m_lost_past_grid,
    m_condensed,
    m_final,
    n_mass_terms
};
enum gas_term : int {
    g_initial,
    g_exchanged_in,
    g_exchanged_out,
    g_background_in,
    g_background_out,
    g_handed_over,
    g_removed,
    g_final,
    n_gas_terms
};
enum number_term : int {
    n_initial,
    n_emitted,
    n_deposited,
    n_exchanged_in,
    n_exchanged_out,
    n_background_in,
    n_background_out,
    n_handed_over,
    n_coagulated,
    n_lost_past_grid,
    n_cleared,
    n_final,
    n_number_terms
};

// The terms' names, as the manifest and the NetCDF file give them.
constexpr const char* mass_term_names[n_mass_terms] = {
    "initial",        "emitted",       "deposited",      "exchanged_in",
    "exchanged_out",  "background_in", "background_out", "handed_over",
    "lost_past_grid", "condensed",     "final"};
constexpr const char* gas_term_names[n_gas_terms] = {
    "initial",        "exchanged_in", "exchanged_out", "background_in",
    "background_out", "handed_over",  "removed",       "final"};
constexpr const char* number_term_names[n_number_terms] = {
    "initial",       "emitted",        "deposited",      "exchanged_in",
    "exchanged_out", "background_in",  "background_out", "handed_over",
    "coagulated",    "lost_past_grid", "cleared",        "final"};
enum clip_term : int { k_update_before_clip, k_given_back_by_clip, n_clip_terms };
constexpr const char* clip_term_names[n_clip_terms] = {"update_before_clip", "given_back_by_clip"};

struct run_budget {
    // mass(term, box, c), gas(term, box, c), number(term, box)
    farray3<double, 0, n_mass_terms - 1, 1, 4, 1, 18> mass;
    farray3<double, 0, n_gas_terms - 1, 1, 4, 1, 18> gas;
    farray2<double, 0, n_number_terms - 1, 1, 4> number;
    farray3<double, 0, n_clip_terms - 1, 1, 4, 1, 18> clip;  // clip(term, box, c)
};

}  // namespace ufp
