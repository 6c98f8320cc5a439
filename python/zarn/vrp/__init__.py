from .solver import *
from .params import *
