# Types of the compiled extension ufpbox._core (src/python/module.cpp).
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

def run_pairs(pairs: Sequence[Tuple[Optional[str], Optional[str]]],
              settings: Sequence[Tuple[str, str]], jobs: int,
              check_only: bool = ...,
              pair_settings: Sequence[Sequence[Tuple[str, str]]] = ...,
              init: Sequence[Tuple[int, str]] = ...,
              components: Optional[str] = ...,
              progress: Optional[Callable[[Dict[str, int]], Any]] = ...,
              forcing: Optional[str] = ...) -> List[Dict[str, Any]]: ...
def parse_list(name: str, list: str) -> List[Tuple[str, float]]: ...
def settings() -> List[Tuple[str, str, str, Union[int, float], str, str, str, Optional[str],
                            Optional[str], str]]: ...
def version() -> Tuple[str, str]: ...

builtin_institution: str

def size_quantities(number: Any, diameter: Any, lower: Any, upper: Any) -> Dict[str, float]: ...
def mass_quantities(number: Any, diameter: Any, lower: Any, upper: Any, mass: Any, gas: Any,
                    saturation_concentration: Any) -> Dict[str, Any]: ...

reporting_cuts_nm: Dict[str, float]
volatility_class_width: float
volatility_classes: Tuple[int, int]
