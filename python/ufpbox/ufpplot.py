"""``ufpbox.ufpplot``, the path this module had before the package was ordered
by concern: the same objects, from ``ufpbox.plot.run``, ``ufpbox.plot.sweep``,
``ufpbox.cli.ufpplot``."""

import sys

from .cli.ufpplot import main  # noqa: F401
from .plot.run import (
    COARSE_OUTPUT, DPI, FIGSIZE, FORMATS, GAP_FACTOR, LEGEND_PAIRS, MAX_TIMES, OKABE_ITO,
    PANELS, SEQUENTIAL, SMALL_DIAMETER, STYLES, SWEEP_FIGSIZE, _DNDLOGD, _FIRST_BOX,
    _LINESTYLES, _NM, _box_title, _broken_at_gaps, _broken_like, _plot_evolution, _plot_gas,
    _plot_number, _plot_vbs, _positive, _power_of_ten, _select_box, _sorted_bins, _time_norm,
    _time_span, _volatility_scale, chosen_times, component_colours, component_labels, derived,
    make_figure, matplotlib, np, output_cadence, plt, run_label, size_distribution, sizedist,
    ufpread, volatility_basis_set)  # noqa: F401
from .plot.sweep import (
    _cell_text, _constant, _plot_map, _plot_pair_distributions, _signm_mu_only, _ticks,
    cell_edges, default_name, make_sweep_figure, parse_selection, save, select_axes,
    sweep_summary)  # noqa: F401


if __name__ == "__main__":
    sys.exit(main())
