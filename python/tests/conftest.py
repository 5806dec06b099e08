"""Shared fixtures: the real scenes, the built programs, ENVI and PGM files."""

import os
import pathlib
import re
import subprocess

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def data_dir():
    """The folder with data/ and golden/ (CORVANE_DATA_DIR, else ../shared beside the checkout)."""
    path = os.environ.get("CORVANE_DATA_DIR", str(ROOT.parent / "shared"))
    return pathlib.Path(path) if path else None


def program(name):
    """A built program (CORVANE_BIN_DIR, else build/driver); the test is skipped without it."""
    path = pathlib.Path(os.environ.get("CORVANE_BIN_DIR", str(ROOT / "build" / "driver"))) / name
    if not path.exists():
        pytest.skip(f"{path} is not built")
    return path


def run(args, cwd=None):
    result = subprocess.run([str(a) for a in args], cwd=cwd, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr + result.stdout
    return result


def scene_header(scene):
    base = data_dir()
    if base is None or not (base / "data" / scene / f"{scene}.hdr").exists():
        pytest.skip(f"the scene {scene} is not in the data folder")
    return base / "data" / scene / f"{scene}.hdr"


_TYPES = {1: "u1", 2: "i2", 3: "i4", 4: "f4", 5: "f8", 12: "u2", 13: "u4", 14: "i8", 15: "u8"}


def read_envi(header):
    """An ENVI cube as a (lines, samples, bands) array, as a user's reader gives it."""
    text = pathlib.Path(header).read_text()
    field = lambda name: re.search(rf"^{name}\s*=\s*(\S+)", text, re.M | re.I).group(1)
    samples, lines, bands = int(field("samples")), int(field("lines")), int(field("bands"))
    dtype = np.dtype(_TYPES[int(field("data type"))]).newbyteorder("<" if field("byte order") == "0" else ">")
    raw = np.fromfile(pathlib.Path(header).with_suffix(".raw"), dtype=dtype)
    interleave = field("interleave").lower()
    if interleave == "bsq":
        return raw.reshape(bands, lines, samples).transpose(1, 2, 0)
    if interleave == "bil":
        return raw.reshape(lines, bands, samples).transpose(0, 2, 1)
    return raw.reshape(lines, samples, bands)


def write_envi(path, cube, dtype=None):
    """A (lines, samples, bands) array as a BSQ ENVI cube beside `path` (.raw + .hdr)."""
    cube = np.asarray(cube)
    codes = {v: k for k, v in _TYPES.items()}
    data = np.ascontiguousarray(np.moveaxis(cube, -1, 0)).astype(cube.dtype.newbyteorder("<"))
    path = pathlib.Path(path)
    data.tofile(path.with_suffix(".raw"))
    lines, samples, bands = cube.shape
    path.with_suffix(".hdr").write_text(
        "ENVI\n"
        f"samples = {samples}\nlines = {lines}\nbands = {bands}\nheader offset = 0\n"
        f"file type = ENVI Standard\ndata type = {codes[cube.dtype.str[1:]]}\n"
        "interleave = bsq\nbyte order = 0\n"
    )
    return path.with_suffix(".hdr")


def read_pgm(path):
    data = pathlib.Path(path).read_bytes()
    parts = re.match(rb"P5\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+(\d+)\s", data)
    width, height = int(parts.group(1)), int(parts.group(2))
    return np.frombuffer(data[parts.end():], dtype=np.uint8).reshape(height, width)


@pytest.fixture
def scene():
    """A small scene with structure: bands that are smooth mixtures of a few patterns."""
    rng = np.random.default_rng(7)
    patterns = rng.random((4, 30, 40))
    weights = rng.random((18, 4))
    cube = np.einsum("bp,pyx->yxb", weights, patterns) * 1000 + rng.normal(0, 5, (30, 40, 18))
    return np.clip(cube, 0, None).astype(np.uint16)


def early_stop(cube, band_axis=-1, first=3, second=9):
    """The cube with two bands of grey levels 0 and 1 alone over the range of all
    bands, and the options under which they end the clustering early: the
    entropies put both levels in one bin, so method 1 rates the distance between
    the two as not a number."""
    cube = np.moveaxis(np.array(cube, dtype=np.float64), band_axis, -1)
    low, step = cube.min(), (cube.max() - cube.min()) / 255
    rows, columns = np.indices(cube.shape[:2])
    cube[..., first] = low + step * (columns % 2)
    cube[..., second] = low + step * (rows % 2)
    return np.moveaxis(cube, -1, band_axis), {"scale": "global", "screen_noisy": False}


@pytest.fixture(scope="session")
def dask_client():
    """A Dask client of a LocalCluster of three worker processes of one thread each."""
    distributed = pytest.importorskip("distributed", reason="Dask distributed is not installed (python3-distributed)")
    try:
        cluster = distributed.LocalCluster(
            n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None, memory_limit="2GiB"
        )
    except Exception as e:  # no processes or sockets here
        pytest.skip(f"a LocalCluster cannot start here: {e}")
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()
