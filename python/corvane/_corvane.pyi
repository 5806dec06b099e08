"""The compiled part of corvane: the selection run (run/corvane_run.h) on arrays and cubes."""

from typing import Callable, List, Optional, Tuple, Union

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
    joint_share: Optional[float]  # None: the default; 0: each representative on its own
    numbering: int  # 0 by band number, 1 by index, 2 by index and number
    wavelengths: List[Optional[float]]
    unit: str
    call: List[str]
    def __init__(self) -> None: ...
    scaling: Tuple[str, float, float]  # (mode, low, high), the percentiles for clip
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
    steering: Tuple[float, Optional[float], bool, float]  # spread, weak_below, weak_left_out, joint_share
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
def available_cores() -> int: ...
def plain_settings() -> dict: ...  # Options names: screen_noisy, spread, weak_snr, joint_share
def parse_exclusions(text: str, field: str) -> Tuple[List[Tuple[int, int]], List[Tuple[float, float, str]]]: ...
def write_subset(cube: str, out: str, selection: str, bands: List[int], format: str, creation_options: List[str],
                 level: Optional[int], nodata: Optional[float], replace: bool, force: bool, names: List[str]) -> List[int]: ...
def band_distances(block: np.ndarray, method: int, rate_artefacts: bool, workers: int) -> tuple: ...
def distances_measured(method: int, pairs: np.ndarray, entropies: np.ndarray, alike: np.ndarray,
                       constant: np.ndarray, rate_artefacts: bool) -> tuple: ...

# corvane.distributed: what a worker computes of a piece of a source, and the run on what the
# workers found. A piece of rows is a tuple (rows, width, bands, digests, valid, ranges, sums,
# valid pixels, samples not finite); a range is None or (low, high); statistics are None or
# (mean, p5, p95, snr, levels).

class Description:
    """What a run measured elsewhere knows of its source: its size, bands and facts."""

    width: int
    height: int
    bands: int
    unit: str
    wavelengths: List[Optional[float]]
    def read(self, request: Request) -> Tuple[List[int], List[int], List[Optional[float]]]: ...

class CubeFile:
    """A cube that GDAL opens, held open for a worker's pieces; pickles by its path."""

    path: str
    description: Description
    block_rows: int
    def __init__(self, path: str) -> None: ...

Source = Union[CubeFile, np.ndarray]

def describe_array(dtype: np.dtype, bands: int, height: int, width: int, request: Request) -> Description: ...
def measure_rows(source: Source, numbers: List[int], nodata: List[Optional[float]], y: int, rows: int) -> tuple: ...
def combine_rows(pieces: list, mode: str, low: float, high: float) -> tuple: ...
def quantize_bands(source: Source, numbers: List[int], nodata: List[Optional[float]], mode: str, low: float,
                   high: float, ranges: list, sums: List[float], valid: Optional[np.ndarray],
                   valid_pixels: int) -> Tuple[np.ndarray, list, list, np.ndarray]: ...
def measure_bands(first: np.ndarray, first_rows: List[int], second: Optional[np.ndarray], second_rows: List[int],
                  method: int) -> tuple: ...
def measures_of_levels(method: int, pixels: int, levels: np.ndarray) -> tuple: ...
def bands_to_measure(request: Request, source: Description, ranges: list, stats: list, valid_pixels: int,
                     not_finite: int) -> List[int]: ...
def select_measured(request: Request, source: Description, pairs: np.ndarray, entropies: np.ndarray,
                    alike: np.ndarray, constant: np.ndarray, ranges: list, stats: list, valid_pixels: int,
                    not_finite: int, fingerprint: str) -> Run: ...
