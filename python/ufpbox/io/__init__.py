"""Reading and writing what the model reads and writes: the ``fort.N`` text
records (``textread``), ``ufpbox.nc`` (``ncfile``), the run manifest
(``manifest``), a run's stage and a sweep as xarray datasets (``datasets``,
``sweeps``), the variables' units and meanings (``variables``), the file of
a sweep of fits' points (``sweepfile``) and measured size distributions
(``observations``)."""
