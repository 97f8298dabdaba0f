#include "state/mod_phys.h"

#include <type_traits>

namespace ufp {

// The state is a plain aggregate of fixed-size arrays: copying it copies a
// whole model, and two instances share nothing.
static_assert(std::is_trivially_copyable_v<mod_phys>);
static_assert(box_comp_bin_t::size == 1368 && box_bin_t::size == 76 && box_comp_t::size == 72);
static_assert(box_comp_bin15_t::size == 1080 && box_bin17_t::size == 68 && comp_bin_t::size == 342);

}  // namespace ufp
