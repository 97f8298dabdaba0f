"""The version of ufpbox: that of the program (``ufpbox --version``), kept
equal by the project's tests."""
__version__ = "0.2.0"
