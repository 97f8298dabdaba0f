"""``ufpbox.ufpplot``, the path this module had before the package was ordered
by concern: the same objects, from ``ufpbox.plot.run``."""

import sys

from .plot.run import (
    COARSE_OUTPUT, DPI, FIGSIZE, FORMATS, GAP_FACTOR, LEGEND_PAIRS, MAX_TIMES, OKABE_ITO,
    PANELS, SEQUENTIAL, SMALL_DIAMETER, STYLES, SWEEP_FIGSIZE, _DNDLOGD, _FIRST_BOX,
    _LINESTYLES, _NM, _box_title, _broken_at_gaps, _broken_like, _cell_text, _constant,
    _plot_evolution, _plot_gas, _plot_map, _plot_number, _plot_pair_distributions, _plot_vbs,
    _positive, _power_of_ten, _select_box, _signm_mu_only, _sorted_bins, _ticks, _time_norm,
    _time_span, _volatility_scale, cell_edges, chosen_times, component_colours,
    component_labels, default_name, main, make_figure, make_sweep_figure, output_cadence,
    parse_selection, run_label, save, select_axes, size_distribution, sweep_summary,
    volatility_basis_set)  # noqa: F401


if __name__ == "__main__":
    sys.exit(main())
