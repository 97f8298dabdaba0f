"""The figures: of a run and of a sweep (``run``), drawn with matplotlib,
which is imported only with the module that draws."""
