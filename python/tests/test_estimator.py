"""BandSelector as scikit-learn expects a transformer to behave."""

import io
import pickle
import warnings

import joblib
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV, cross_validate
from sklearn.pipeline import make_pipeline
from sklearn.svm import SVC
from sklearn.utils import estimator_checks

import corvane
from corvane import _selection


@pytest.fixture
def labelled(scene):
    """Pixels x bands of the shared fixture scene, with two classes from its first pattern."""
    X = scene.reshape(-1, scene.shape[-1])
    y = (X[:, 0] > np.median(X[:, 0])).astype(int)
    return X, y


def test_fit_transform_and_support(labelled, scene):
    X, _ = labelled
    sel = corvane.BandSelector(n_bands=4).fit(X)
    expected = corvane.select_bands(X, 4, band_axis=-1)
    assert sel.selected_bands_.tolist() == expected.bands.tolist()
    assert sel.n_features_in_ == X.shape[1]
    assert sel.get_support(indices=True).tolist() == expected.bands.tolist()
    Xt = sel.transform(X)
    assert Xt.shape == (X.shape[0], 4) and np.array_equal(Xt, X[:, expected.bands])
    back = sel.inverse_transform(Xt)
    assert back.shape == X.shape and np.array_equal(back[:, expected.bands], Xt)
    assert list(sel.get_feature_names_out()) == [f"x{b}" for b in expected.bands]
    assert sel.labels_.tolist() == expected.labels().tolist()
    assert sel.distances_.tobytes() == expected.distances.tobytes()
    assert sel.linkage_.shape == (X.shape[1] - 1, 4)
    # A cube along its band axis, and its transform along the same axis.
    cube_sel = corvane.BandSelector(n_bands=4, band_axis=0).fit(np.moveaxis(scene, -1, 0))
    assert cube_sel.selected_bands_.tolist() == expected.bands.tolist()
    assert cube_sel.transform(np.moveaxis(scene, -1, 0)).shape == (4,) + scene.shape[:2]
    with pytest.raises(ValueError, match="features"):
        sel.transform(X[:, :5])
    # A table's bands are its columns: one given as bands x pixels is refused, not cut on columns.
    with pytest.raises(ValueError, match="a table is pixels x bands"):
        corvane.BandSelector(n_bands=4, band_axis=0).fit(X.T)


def test_params_clone_and_refit_for_another_n_bands(labelled, monkeypatch):
    X, _ = labelled
    sel = corvane.BandSelector(n_bands=3, method="kl", workers=2)
    assert sel.get_params()["method"] == "kl"
    other = clone(sel).set_params(n_bands=6)
    assert other.get_params()["n_bands"] == 6 and sel.n_bands == 3
    calls = []
    measure = _selection._corvane.select
    monkeypatch.setattr(_selection._corvane, "select", lambda *a: calls.append(1) or measure(*a))
    data = X + 1  # not in the cache yet
    sel.fit(data)
    other.fit(data)
    # The second fit only clusters again, and gives what a run of its own gives.
    assert len(calls) == 1
    assert other.selected_bands_.tolist() == corvane.select_bands(data, 6, method="kl", band_axis=-1).bands.tolist()
    assert len(calls) == 2
    other.set_params(scale="global").fit(data)
    assert len(calls) == 3


def test_pipeline_and_grid_search(labelled):
    X, y = labelled
    model = make_pipeline(corvane.BandSelector(n_bands=3), SVC())
    model.fit(X, y)
    assert model.predict(X).shape == y.shape
    search = GridSearchCV(model, {"bandselector__n_bands": [2, 4, 6]}, cv=3)
    search.fit(X, y)
    assert search.best_params_["bandselector__n_bands"] in (2, 4, 6)
    assert search.best_estimator_[0].selected_bands_.size == search.best_params_["bandselector__n_bands"]


# Every check of scikit-learn's suite; those that cannot apply to band selection
# are marked as expected failures by the estimator's tags, with their reasons.
@estimator_checks.parametrize_with_checks([corvane.BandSelector(n_bands=1)])
def test_scikit_learn_estimator_checks(estimator, check):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the checks' tables have no spatial order
        check(estimator)


def test_fitted_selectors_pickle_and_cross_validate(labelled):
    X, y = labelled
    sel = corvane.BandSelector(n_bands=4, screen_noisy=False).fit(X)
    back = pickle.loads(pickle.dumps(sel))
    assert back.selected_bands_.tolist() == sel.selected_bands_.tolist()
    assert np.array_equal(back.transform(X), sel.transform(X))
    assert back.selection_.at(3).bands.tolist() == sel.selection_.at(3).bands.tolist()
    buffer = io.BytesIO()
    joblib.dump(make_pipeline(sel, SVC()).fit(X, y), buffer)
    buffer.seek(0)
    assert joblib.load(buffer).predict(X[:5]).shape == (5,)
    scores = cross_validate(make_pipeline(corvane.BandSelector(n_bands=3, screen_noisy=False), SVC()), X, y,
                            cv=2, n_jobs=2, return_estimator=True)
    assert all(m[0].selected_bands_.size == 3 for m in scores["estimator"])


def test_the_cache_keeps_each_screen_setting_apart(scene):
    # In a table the default screen stands back (and says so); True screens anyway, and
    # every band of these samples looks like noise then. A fit with True after one with
    # the default must do what it does in a fresh process, not hand back the default's bands.
    X = scene.reshape(-1, scene.shape[-1]).astype(np.float64) + 0.25
    with pytest.raises(ValueError, match="carry too little signal"):
        corvane.select_bands(X, 3, screen_noisy=True)
    with pytest.warns(UserWarning, match="stood back"):
        auto = corvane.BandSelector(n_bands=3).fit(X)
    assert auto.selection_.screen_stood_back and auto.selected_bands_.size == 3
    with pytest.raises(ValueError, match="carry too little signal"):
        corvane.BandSelector(n_bands=3, screen_noisy=True).fit(X)
    plain = corvane.BandSelector(n_bands=3, screen_noisy=False).fit(X)
    assert not plain.selection_.screen_stood_back


def test_the_cache_keeps_each_wavelength_unit_apart(scene):
    # The same samples and wavelength values in um, then in nm: the unit decides what
    # exclude_wavelengths leaves out, and the second fit was handed the first one's bands.
    xr = pytest.importorskip("xarray")
    wavelengths = np.linspace(0.4, 1.0, scene.shape[-1])
    for units in (("um", "nm"), ("nm", "um")):
        for unit in units:
            cube = xr.DataArray(scene + 0.5 * (units[0] == "nm"), dims=("y", "x", "band"),
                                coords={"wavelength": ("band", wavelengths)})
            cube.coords["wavelength"].attrs["units"] = unit
            options = dict(exclude_wavelengths=[(500, 700, "nm")], screen_noisy=False)
            fitted = corvane.BandSelector(n_bands=3, **options).fit(cube).selection_
            fresh = corvane.select_bands(cube, 3, **options)
            assert (sorted(fitted.excluded), fitted.wavelength_unit) == (sorted(fresh.excluded), unit), units
            assert bool(fresh.excluded) == (unit == "um")


def test_a_cube_level_selection_carries_into_the_pipeline(scene):
    cube = scene.astype(np.float64)
    on_cube = corvane.select_bands(cube, 4, levels_from=8, band_axis=-1)
    X = cube.reshape(-1, cube.shape[-1])
    rng = np.random.default_rng(0)
    rows = rng.permutation(X.shape[0])[:300]  # shuffled training pixels, no spatial order
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)  # nothing stands back: the cube's screen holds
        sel = corvane.BandSelector(n_bands=4, selection=on_cube).fit(X[rows])
        other = clone(sel).set_params(n_bands=6).fit(X[rows])
    assert sel.selected_bands_.tolist() == on_cube.bands.tolist()
    assert other.selected_bands_.tolist() == on_cube.at(6).bands.tolist()
    with pytest.raises(ValueError, match="was made on 18"):
        sel.fit(X[:, :10])


def test_a_data_array_keeps_its_coordinates_through_transform(scene):
    xr = pytest.importorskip("xarray")
    wavelengths = 400.0 + 10 * np.arange(scene.shape[-1])
    da = xr.DataArray(scene, dims=("y", "x", "band"), coords={"wavelength": ("band", wavelengths)})
    da.coords["wavelength"].attrs["units"] = "nm"
    sel = corvane.BandSelector(n_bands=4, screen_noisy=False).fit(da)
    out = sel.transform(da)
    assert out.dims == da.dims and out.sizes["band"] == 4
    assert out.coords["wavelength"].values.tolist() == wavelengths[sel.selected_bands_].tolist()
    assert list(sel.get_feature_names_out()) == [f"band_{b}_{400 + 10 * b}nm" for b in sel.selected_bands_]
