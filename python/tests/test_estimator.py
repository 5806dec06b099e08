"""BandSelector as scikit-learn expects a transformer to behave."""

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV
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


@pytest.mark.parametrize(
    "check",
    [
        "check_parameters_default_constructible",
        "check_no_attributes_set_in_init",
        "check_get_params_invariance",
        "check_set_params",
        "check_estimators_dtypes",
        "check_fit_idempotent",
        "check_n_features_in",
        "check_estimators_unfitted",
        "check_transformer_general",
        "check_fit_check_is_fitted",
        "check_dont_overwrite_parameters",
    ],
)
def test_scikit_learn_estimator_checks(check):
    getattr(estimator_checks, check)("BandSelector", corvane.BandSelector(n_bands=1))
