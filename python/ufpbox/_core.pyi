# Types of the compiled extension ufpbox._core (src/python/module.cpp).
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

def run_pairs(pairs: Sequence[Tuple[Optional[str], Optional[str]]],
              settings: Sequence[Tuple[str, str]], jobs: int,
              check_only: bool = ...,
              pair_settings: Sequence[Sequence[Tuple[str, str]]] = ...,
              init: Sequence[Tuple[int, str]] = ...,
              components: Optional[str] = ...,
              forcing: Optional[str] = ...) -> List[Dict[str, Any]]: ...
def parse_list(name: str, list: str) -> List[Tuple[str, float]]: ...
def settings() -> List[Tuple[str, str, str, Union[int, float], str, str, str, Optional[str],
                            Optional[str], str]]: ...
def version() -> Tuple[str, str]: ...

builtin_institution: str
