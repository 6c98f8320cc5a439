from .constants import *
from .model import Model
from .cpmodel import CpModel
from .tupledict import tupledict
from .func import debugVar, success, name_str
from ._version import __version__
from .types import TupleDict
from .analysis import consConflictAnalysis
from .utilx import INFINITY

succ = success
nameStr = name_str
BINARY = Vtype.BINARY
CONTINUOUS = Vtype.CONTINUOUS
INTEGER = Vtype.INTEGER
MINIMIZE, MAXIMIZE = ObjType
LESS_EQUAL, EQUAL, GREATER_EQUAL = CmpType
SOS1, SOS2 = SOSType
OPTIMAL, FEASIBLE = OptimizationStatus.OPTIMAL, OptimizationStatus.FEASIBLE
name = "zarn"
