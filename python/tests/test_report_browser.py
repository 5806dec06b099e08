"""The report as a browser shows it: headless Chromium opens the page from a file and fetches nothing else.

Runs on the pages of the golden runs of two real scenes (written by
corvane-cube select and python3 -m corvane report) and of a run that stopped
early. Skipped when Chromium or its driver cannot start here.
"""

import io
import json
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest

from conftest import program, scene_header
from test_report import early_stopped_folder

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

matplotlib_image = pytest.importorskip("matplotlib.image")

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    for path in (CHROMIUM, CHROMEDRIVER):
        if not pathlib.Path(path).exists():
            pytest.skip(f"{path} is not installed (Debian: chromium, chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in (
        "--headless=new",
        "--no-sandbox",  # Chromium refuses to run as root with its sandbox
        "--disable-gpu",
        "--window-size=1280,1600",
        f"--user-data-dir={tmp_path_factory.mktemp('chromium')}",
    ):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    except WebDriverException as e:
        pytest.skip(f"Chromium could not be started: {e.msg}")
    yield driver
    driver.quit()


def open_page(driver, path):
    """Loads the page; returns the URLs it requested and its console errors."""
    url = path.resolve().as_uri()
    driver.get_log("performance")  # what earlier pages left
    driver.get_log("browser")
    driver.get(url)
    requests = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            requests.append(message["params"]["request"]["url"])
    errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
    return url, requests, errors


def check_page(driver, path, figures_drawn, levels):
    url, requests, errors = open_page(driver, path)
    assert errors == []
    assert url in requests
    # The figures are in the page itself (data: URLs are not fetched from anywhere).
    assert [r for r in requests if r != url and not r.startswith("data:")] == []

    png = driver.get_screenshot_as_png()
    pixels = matplotlib_image.imread(io.BytesIO(png), format="png")
    colours = np.unique(pixels.reshape(-1, pixels.shape[-1]), axis=0)
    assert len(colours) > 16, "the screenshot is all but blank"

    figures = driver.find_elements(By.CSS_SELECTOR, "figure.plot")
    drawn = [f for f in figures if f.find_elements(By.CSS_SELECTOR, ":scope > svg, :scope > img")]
    assert len(drawn) >= figures_drawn
    for figure in drawn:
        (graphic,) = figure.find_elements(By.CSS_SELECTOR, ":scope > svg, :scope > img")
        assert graphic.size["width"] > 100 and graphic.size["height"] > 100
        if graphic.tag_name == "img":
            assert driver.execute_script("return arguments[0].naturalWidth", graphic) > 0
    # A figure that could not be drawn says so in its place.
    for figure in figures:
        if figure not in drawn:
            assert figure.find_element(By.CSS_SELECTOR, "p.note").text.startswith("Not drawn")

    assert driver.find_elements(By.ID, "run-record")
    # The lists of every level are folded away: read what they hold, shown or not.
    chosen = driver.find_element(By.ID, "chosen-bands").find_elements(By.TAG_NAME, "tr")
    cells = [row.find_element(By.TAG_NAME, "td").get_attribute("textContent") for row in chosen[1:]]
    assert [int(c) for c in cells] == levels
    assert len(driver.find_elements(By.CSS_SELECTOR, "table.members")) == len(levels)

    # Every entry of the table of contents leads to a section, and a section folds.
    links = driver.find_elements(By.CSS_SELECTOR, "nav#contents a")
    sections = driver.find_elements(By.CSS_SELECTOR, "details.section")
    assert [a.get_attribute("hash") for a in links] == [f"#{d.get_attribute('id')}" for d in sections]
    assert all(d.get_attribute("open") is not None for d in sections)
    figures_section = driver.find_element(By.ID, "figures")
    figures_section.find_element(By.TAG_NAME, "summary").click()
    assert figures_section.get_attribute("open") is None and not drawn[0].is_displayed()
    figures_section.find_element(By.TAG_NAME, "summary").click()
    assert drawn[0].is_displayed()
    # Nothing wider than a laptop's window.
    assert driver.execute_script("return document.documentElement.scrollWidth <= window.innerWidth")
    return figures, drawn


@pytest.mark.parametrize("scene", ["samson", "hydice_urban"])
def test_golden_run_report(browser, tmp_path, scene):
    header = scene_header(scene)
    folder = tmp_path / scene
    subprocess.run(
        [str(program("corvane-cube")), "select", str(header), "1", "20", "5", str(folder), "--quiet"],
        check=True,
        capture_output=True,
    )
    made = subprocess.run(
        [sys.executable, "-m", "corvane", "report", str(folder), "--cube", str(header)],
        capture_output=True,
        text=True,
    )
    assert made.returncode == 0, made.stderr
    assert made.stderr == ""
    figures, drawn = check_page(browser, folder / "report.html", 5, list(range(20, 4, -1)))
    assert len(figures) == len(drawn) == 5  # the four of level 5 and the level grid
    assert not browser.find_elements(By.ID, "early-stop")


def test_early_stop_report(browser, tmp_path):
    import corvane.report

    folder = early_stopped_folder(tmp_path / "run")
    with warnings.catch_warnings():
        # A figure that needs the whole tree may say it is not drawn.
        warnings.simplefilter("ignore", RuntimeWarning)
        path = corvane.report.write_report(folder)
    assert path == folder / "report.html"
    # Without a cube: the spectrum, the tree, the distances and the level grid;
    # the tree may be said to be missing, the others are drawn.
    figures, drawn = check_page(browser, path, 3, [5, 4, 3, 2])
    assert len(figures) == 4
    titles = [f.find_element(By.TAG_NAME, "figcaption").text for f in drawn]
    assert "Spectrum and chosen bands" in titles and "Band distances" in titles
    stop = browser.find_element(By.ID, "early-stop").text
    assert "This run stopped early, at level 2" in stop
    assert "no distance left between the clusters is a number" in stop


def test_salinas_a_report_with_its_evaluation(browser, tmp_path):
    # Method 2 at 8 bands: the run whose labels and neighbouring bands crowded the figures.
    header = scene_header("salinas_a")
    labels = header.with_name("salinas_a_gt.hdr")
    folder = tmp_path / "salinas_a"
    subprocess.run([str(program("corvane-cube")), "select", str(header), "2", "12", "8", str(folder), "--quiet"],
                   check=True, capture_output=True)  # fmt: skip
    made = subprocess.run(
        [sys.executable, "-m", "corvane", "report", str(folder), "--labels", str(labels), "--k", "8,10,12",
         "--classifiers", "svm", "--workers", "4", "--quiet"],
        capture_output=True, text=True,
    )  # fmt: skip
    assert made.returncode == 0, made.stderr
    assert made.stderr == ""
    figures, drawn = check_page(browser, folder / "report.html", 4, list(range(12, 7, -1)))
    assert len(figures) == len(drawn) == 7  # the four of level 8, the level grid and two curves
    # The table of the evaluation is beside its curve, at the top of its section.
    table = browser.find_element(By.ID, "evaluation-svm")
    curve = table.find_element(By.XPATH, "../../figure")
    assert curve.location["x"] > table.location["x"] + table.size["width"]
    assert abs(curve.location["y"] - table.location["y"]) < 40
    cells = [td.text for td in table.find_elements(By.TAG_NAME, "td")]
    assert len(cells) == 3 * 4 and all(" ± " in c for c in cells)  # k = 8, 10, 12 by method 2 and 3 baselines
    assert len(table.find_elements(By.CSS_SELECTOR, "td.best")) >= 3
