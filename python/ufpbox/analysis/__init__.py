"""What is made of a run's output: the size distribution on the bins'
current edges (``sizedist``), the derived quantities (``derived``) and the
comparison with a measured size distribution (``comparison``)."""
