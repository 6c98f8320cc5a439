__title__ = "zarn"
__description__ = "Optimisation modelling for linear, mixed-integer and constraint programming"
__version__ = "0.10.2"
