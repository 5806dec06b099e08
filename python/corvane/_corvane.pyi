"""The compiled part of corvane: the selection run (run/corvane_run.h) on arrays and cubes."""

from typing import Callable, List, Optional, Tuple

import numpy as np

version: str

Progress = Optional[Callable[[str, int, int], object]]

class Request:
    """The run's request, filled in by name."""

    method: int
    kini: int
    kfin: int
    nodata: Optional[float]
    keep_constant: bool
    on_identical: str  # "fold" or "stop"
    screen_noisy: str  # "default", "on" or "off"
    min_snr: float
    spread: Optional[float]  # None: the default
    weak_snr: Optional[float]  # None: the default; 0: no weak-band rule
    numbering: int  # 0 by band number, 1 by index, 2 by index and number
    wavelengths: List[Optional[float]]
    unit: str
    call: List[str]
    def __init__(self) -> None: ...
    def set_scale(self, mode: str, low: float = 0.0, high: float = 100.0) -> None: ...
    def scale_mode(self) -> str: ...
    def exclude_bands(self, numbers: List[int], text: str) -> None: ...
    def exclude_text(self, text: str) -> None: ...
    def name(self, field: str, name: str) -> None: ...
    def check(self) -> None: ...

class Run:
    """A selection run and all it found; pickles by its record and distances."""

    method: int
    pixels: int
    valid_pixels: int
    notes: List[str]
    screen_stood_back: bool
    steering: Tuple[float, Optional[float], bool]  # spread, weak_below, weak_left_out
    weak: List[bool]  # over the bands read
    weak_chosen: List[int]  # kept indices
    weak_note: str
    fingerprint: str
    record: str
    stats: list
    statuses: List[str]
    ranges: list
    kept: List[int]
    fate: List[int]
    folded_into: List[int]
    clustered: List[int]
    re_rated: List[Tuple[int, int]]
    distances: np.ndarray
    entropies: np.ndarray
    tree_complete: bool
    linkage: np.ndarray
    levels: dict
    stop: Optional[tuple]
    numbering: int
    def recluster(self, kini: int, kfin: int, kini_name: str) -> "Run": ...
    def save(self, folder: str, overwrite: bool) -> None: ...

def quantize(array: np.ndarray, mode: str, low: float, high: float, nodata: Optional[float], workers: int,
             progress: Progress) -> Tuple[np.ndarray, np.ndarray, list]: ...
def select(array: np.ndarray, request: Request, workers: int, progress: Progress) -> Run: ...
def select_path(path: str, request: Request, workers: int, progress: Progress) -> Run: ...
def read_run_folder(folder: str) -> Run: ...
def read_cube(path: str) -> Tuple[np.ndarray, dict]: ...
def describe_cube(path: str) -> dict: ...
def data_file(path: str) -> str: ...
def kept_bands(request: Request, width: int, height: int, bands: int) -> List[int]: ...
def finish_ranges(request: Request, low: List[float], high: List[float]) -> Tuple[List[float], List[float]]: ...
def select_measured(request: Request, width: int, height: int, bands: int, pairs: np.ndarray, entropies: np.ndarray,
                    alike: np.ndarray, constant: np.ndarray, low: List[float], high: List[float], valid_pixels: int,
                    not_finite: int) -> Run: ...
def available_cores() -> int: ...
def parse_exclusions(text: str, field: str) -> Tuple[List[Tuple[int, int]], List[Tuple[float, float, str]]]: ...
def write_subset(cube: str, out: str, selection: str, bands: List[int], format: str, creation_options: List[str],
                 level: Optional[int], nodata: Optional[float], replace: bool, force: bool, names: List[str]) -> List[int]: ...
def count_tile(block: np.ndarray, first: np.ndarray, second: np.ndarray, joint: np.ndarray,
               levels: np.ndarray) -> None: ...
def scale_rows(samples: np.ndarray, low: np.ndarray, high: np.ndarray) -> np.ndarray: ...
def tile_measures(method: int, pixels: int, joint: np.ndarray, levels: np.ndarray, first: np.ndarray,
                  second: np.ndarray) -> tuple: ...
def band_distances(block: np.ndarray, method: int, rate_artefacts: bool, workers: int) -> tuple: ...
def distances_measured(method: int, pairs: np.ndarray, entropies: np.ndarray, alike: np.ndarray,
                       constant: np.ndarray, rate_artefacts: bool) -> tuple: ...
