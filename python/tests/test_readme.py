"""The README's notebook example runs as printed, on the shared scene."""

import pathlib
import re

import pytest

from conftest import ROOT, data_dir


def test_the_readme_example_runs(tmp_path, monkeypatch, capsys):
    pytest.importorskip("osgeo.gdal")
    scene = data_dir() / "data" / "salinas_a" if data_dir() else None
    if scene is None or not (scene / "salinas_a_gt.raw").exists():
        pytest.skip("salinas_a is not in the data folder")
    readme = (ROOT / "README.md").read_text()
    (code,) = re.findall(r"run by python/tests/test_readme.py -->\n```python\n(.*?)```", readme, re.S)
    code = code.replace("../shared/data", str(scene.parent))
    monkeypatch.chdir(tmp_path)
    names = {}
    exec(compile(code, "README.md", "exec"), names)
    out = capsys.readouterr().out.splitlines()
    # The pipeline keeps bands the cube-level run does not leave out.
    import corvane

    on_cube = corvane.select_bands(str(scene / "salinas_a.hdr"), 10, levels_from=30)
    kept = names["model"][0].selected_bands_
    assert not set(kept.tolist()) & set(on_cube.excluded), sorted(set(kept.tolist()) & set(on_cube.excluded))
    assert kept.tolist() == on_cube.bands.tolist()
    assert (tmp_path / "salinas_a-selection" / "selection.json").exists()
    scores = {line.rsplit(" ", 1)[0]: float(line.rsplit(" ", 1)[1]) for line in out[-2:]}
    assert set(scores) == {"all bands", "10 bands"}
    assert all(0.5 < s <= 1 for s in scores.values()), scores
