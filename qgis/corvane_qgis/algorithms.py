"""corvane:selectbands and corvane:subset: what QGIS shows, handed to the corvane package.

Nothing is computed here: the selection is corvane.select_bands, the subset raster
corvane.write_subset (corvane-cube subset's code), the page corvane.write_report. Bands are
numbered from 1 on this side, as QGIS and corvane-cube number them; the package counts from 0.
"""

import os
import re
import warnings

from qgis.core import (
    QgsProcessingAlgorithm,
    QgsProcessingException,
    QgsProcessingOutputString,
    QgsProcessingParameterBoolean,
    QgsProcessingParameterDefinition,
    QgsProcessingParameterEnum,
    QgsProcessingParameterFile,
    QgsProcessingParameterFileDestination,
    QgsProcessingParameterFolderDestination,
    QgsProcessingParameterNumber,
    QgsProcessingParameterRasterDestination,
    QgsProcessingParameterRasterLayer,
    QgsProcessingParameterString,
    QgsProviderRegistry,
)

METHODS = ["Mutual information (method 1)", "Histogram divergence (method 2)"]
SCREENS = [
    "As corvane-cube does (on for mutual information, unless most bands look like noise)",
    "On",
    "Off",
]
SCREEN_VALUES = ["auto", True, False]

# The package's names for what these algorithms call otherwise, in its messages.
_NAMES = {
    "n_bands": "N_BANDS",
    "levels_from": "LEVELS_FROM",
    "exclude_wavelengths": "EXCLUDE",
    "exclude": "EXCLUDE",
    "nodata": "NODATA",
    "screen_noisy=True": "SCREEN_NOISY",
    "force=True": "FORCE",
}
_NAMES_PATTERN = re.compile(r"(?<![\w.])(" + "|".join(re.escape(k) for k in _NAMES) + r")(?![\w=])")

# "index 12 (band 13)": how the package names a band of a file.
_INDEX_AND_NUMBER = re.compile(r"\bindex \d+ \(band (\d+)(?:, ([^)]*))?\)")

# How much of the bar each phase of a selection takes.
_SPANS = {"reading": (0.0, 25.0), "measuring": (25.0, 90.0)}


class _Cancelled(Exception):
    """The cancel button, and what was written before it was pressed."""

    def __init__(self, written="nothing was written"):
        super().__init__(written)


def _package():
    """The corvane package, or the message that says how to get it."""
    try:
        import corvane
    except ImportError as e:
        raise QgsProcessingException(
            f"the corvane Python package cannot be imported ({e}): install Corvane's Debian package, or put "
            "its Python package, built for /usr/bin/python3, on QGIS's PYTHONPATH (see Corvane's README)"
        ) from None
    if not hasattr(corvane._corvane, "write_subset"):
        raise QgsProcessingException("this corvane package was built without GDAL: it cannot read raster files")
    return corvane


def _words(message):
    """The package's message on one line, naming these algorithms' parameters and numbering bands
    from 1 alone."""
    text = " ".join(str(message).split())
    text = _INDEX_AND_NUMBER.sub(lambda m: f"band {m.group(1)}" + (f" ({m.group(2)})" if m.group(2) else ""), text)
    return _NAMES_PATTERN.sub(lambda m: _NAMES[m.group(1)], text)


def _failure(e):
    if isinstance(e, QgsProcessingException):
        return e
    text = _words(e) or type(e).__name__
    if isinstance(e, (MemoryError, FileNotFoundError, FileExistsError, PermissionError)):
        text = f"{type(e).__name__}: {text}"
    return QgsProcessingException(text)


def _with_data_file(parameters):
    """The parameters with an ENVI header as INPUT replaced by its data file: GDAL, and so QGIS, opens
    an ENVI cube by its data file, never by its header."""
    value = parameters.get("INPUT")
    if isinstance(value, str) and value.lower().endswith(".hdr") and os.path.isfile(value):
        try:
            return dict(parameters, INPUT=_package()._corvane.data_file(value))
        except ValueError as e:
            raise QgsProcessingException(f"INPUT: {_words(e)}") from None
    return parameters


def _source(algorithm, parameters, context):
    """INPUT as a file the package reads, and its band count."""
    parameters = _with_data_file(parameters)
    layer = algorithm.parameterAsRasterLayer(parameters, "INPUT", context)
    if layer is None or not layer.isValid():
        raise QgsProcessingException(algorithm.invalidRasterError(parameters, "INPUT"))
    if layer.providerType() != "gdal":
        raise QgsProcessingException(
            f"INPUT: {layer.name()} comes from QGIS's {layer.providerType()} provider, and Corvane reads raster "
            "files through GDAL: save the layer as a GeoTIFF first"
        )
    parts = QgsProviderRegistry.instance().decodeUri("gdal", layer.source())
    path = parts.get("path") or layer.source()
    if parts.get("layerName") or parts.get("vsiPrefix") or not os.path.isfile(path):
        raise QgsProcessingException(
            f"INPUT: {layer.source()} is not a raster file of its own (a subdataset, or a file in an archive): "
            "save the layer as a GeoTIFF first"
        )
    return path, layer.bandCount()


def _optional_int(algorithm, parameters, name, context):
    if parameters.get(name) is None:
        return None
    return algorithm.parameterAsInt(parameters, name, context)


def _optional_double(algorithm, parameters, name, context):
    if parameters.get(name) is None:
        return None
    return algorithm.parameterAsDouble(parameters, name, context)


def _band_labels(numbers, wavelengths, unit):
    labels = []
    for n in numbers:
        text = str(n)
        if wavelengths is not None and wavelengths[n - 1] == wavelengths[n - 1]:
            text += f" ({wavelengths[n - 1]:.6g}{' ' + unit if unit else ''})"
        labels.append(text)
    return ", ".join(labels)


class _Progress:
    """The package's progress(phase, done, total) on QGIS's bar; the cancel button stops the run."""

    def __init__(self, feedback):
        self.feedback = feedback
        self.phase = None

    def __call__(self, phase, done, total):
        if self.feedback.isCanceled():
            raise _Cancelled()
        low, high = _SPANS.get(phase, (0.0, 90.0))
        if phase != self.phase:
            self.phase = phase
            self.feedback.setProgressText(f"Corvane: {phase}")
        self.feedback.setProgress(low + (high - low) * (done / total if total > 0 else 1.0))


class _Algorithm(QgsProcessingAlgorithm):
    def createInstance(self):  # noqa: N802
        return type(self)()

    def group(self):
        return "Band selection"

    def groupId(self):  # noqa: N802
        return "bandselection"

    def flags(self):
        return super().flags() | QgsProcessingAlgorithm.FlagCanCancel

    def _add_input(self):
        self.addParameter(
            QgsProcessingParameterRasterLayer(
                "INPUT", "Hyperspectral cube (an ENVI cube, a GeoTIFF, any raster file GDAL opens)"
            )
        )

    def checkParameterValues(self, parameters, context):  # noqa: N802
        """QGIS's own checks, then those that need the cube (`_check`); a failure is a message for
        the user, never an exception into QGIS."""
        try:
            ok, message = super().checkParameterValues(_with_data_file(parameters), context)
            if not ok:
                return False, self._why_not_read(parameters) or message
            self._check(parameters, context, *_source(self, parameters, context))
        except QgsProcessingException as e:
            return False, str(e)
        except Exception as e:  # the package's refusals, worded for these parameters
            return False, _words(e) or type(e).__name__
        return True, ""

    @staticmethod
    def _why_not_read(parameters):
        """For a file INPUT that QGIS could not load, GDAL's reason as the package gives it, or ""."""
        value = parameters.get("INPUT")
        if not isinstance(value, str) or not os.path.isfile(value):
            return ""
        try:
            _package()._corvane.describe_cube(value)
        except ValueError as e:
            return f"INPUT: {_words(e)}"
        except QgsProcessingException as e:
            return str(e)
        return ""

    def _write_subset(self, path, chosen, out, level, feedback, force=False):
        """Writes the subset; the band numbers (from 1) written."""
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            # The format from the file name, as corvane-cube subset takes it: GeoTIFF for .tif, else ENVI.
            written = _package().write_subset(path, chosen, out, level=level, overwrite=True, force=force)
        for w in seen:
            feedback.pushWarning(_words(w.message))
        feedback.pushInfo(f"Subset written to {out}")
        return [b + 1 for b in written]


class SelectBandsAlgorithm(_Algorithm):
    def name(self):
        return "selectbands"

    def displayName(self):  # noqa: N802
        return "Select bands"

    def shortHelpString(self):  # noqa: N802
        return (
            "Picks N_BANDS representative bands of a hyperspectral cube: every pair of bands is measured "
            "(mutual information of their grey levels, or the divergence of their histograms), the bands are "
            "clustered with Ward's linkage and each cluster keeps one band; as corvane-cube select does.\n\n"
            "Writes the subset raster of the chosen bands (in the cube's data type, with their names and "
            "wavelengths), the run folder (which corvane:subset, corvane-cube subset and Corvane's report read) and, "
            "when asked, an HTML report. The chosen bands, numbered from 1 as QGIS numbers them, are in the "
            "log and in the BANDS output.\n\n"
            "EXCLUDE takes the command line's text: band numbers and ranges from 1 (1-4,102-110) or "
            "wavelength ranges (wl:1340-1450,1800-1950 in the cube's unit, wl:1340-1450nm, wl:1.34-1.45um); "
            "join several with ';'."
        )

    def initAlgorithm(self, config=None):  # noqa: N802
        self._add_input()
        self.addParameter(QgsProcessingParameterEnum("METHOD", "Band distance", options=METHODS, defaultValue=0))
        self.addParameter(
            QgsProcessingParameterNumber(
                "N_BANDS", "Bands to select", type=QgsProcessingParameterNumber.Integer, defaultValue=10, minValue=1
            )
        )
        levels = QgsProcessingParameterNumber(
            "LEVELS_FROM",
            "Record every level from this number of bands down (default: N_BANDS alone)",
            type=QgsProcessingParameterNumber.Integer,
            optional=True,
            minValue=1,
        )
        nodata = QgsProcessingParameterNumber(
            "NODATA",
            "No-data value (default: the cube's own)",
            type=QgsProcessingParameterNumber.Double,
            optional=True,
        )
        exclude = QgsProcessingParameterString(
            "EXCLUDE", "Bands to leave out (1-4,102-110 or wl:1340-1450nm)", optional=True
        )
        screen = QgsProcessingParameterEnum(
            "SCREEN_NOISY", "Leave out bands of too little signal", options=SCREENS, defaultValue=0
        )
        for parameter in (levels, nodata, screen):
            parameter.setFlags(parameter.flags() | QgsProcessingParameterDefinition.FlagAdvanced)
        for parameter in (exclude, levels, nodata, screen):
            self.addParameter(parameter)
        self.addParameter(QgsProcessingParameterRasterDestination("OUTPUT", "Subset of the chosen bands"))
        self.addParameter(QgsProcessingParameterFolderDestination("OUTPUT_FOLDER", "Run folder"))
        self.addParameter(
            QgsProcessingParameterFileDestination(
                "REPORT", "HTML report", "HTML files (*.html)", optional=True, createByDefault=False
            )
        )
        self.addOutput(QgsProcessingOutputString("BANDS", "Chosen bands (numbers from 1)"))

    def _check(self, parameters, context, path, bands):
        n_bands = self.parameterAsInt(parameters, "N_BANDS", context)
        if n_bands >= bands:
            raise QgsProcessingException(
                f"N_BANDS {n_bands} is out of range: the cube has {bands} bands, so at most {bands - 1} can be "
                "selected"
            )
        levels_from = _optional_int(self, parameters, "LEVELS_FROM", context)
        if levels_from is not None and not n_bands <= levels_from < bands:
            raise QgsProcessingException(
                f"LEVELS_FROM {levels_from} is out of range: from N_BANDS ({n_bands}) to {bands - 1}"
            )
        exclude = self.parameterAsString(parameters, "EXCLUDE", context)
        if exclude.strip():
            _package().exclude_from_text(exclude, bands, "EXCLUDE")

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        try:
            return self._run(parameters, context, feedback)
        except _Cancelled as e:
            raise QgsProcessingException(f"Cancelled: {e}") from None
        except Exception as e:  # every failure reaches the log as one message, never as a traceback
            raise _failure(e) from None

    def _run(self, parameters, context, feedback):
        corvane = _package()
        path, bands = _source(self, parameters, context)
        n_bands = self.parameterAsInt(parameters, "N_BANDS", context)
        exclude = self.parameterAsString(parameters, "EXCLUDE", context)
        options = corvane.Options(
            method=self.parameterAsEnum(parameters, "METHOD", context) + 1,
            nodata=_optional_double(self, parameters, "NODATA", context),
            screen_noisy=SCREEN_VALUES[self.parameterAsEnum(parameters, "SCREEN_NOISY", context)],
            **(corvane.exclude_from_text(exclude, bands, "EXCLUDE") if exclude.strip() else {}),
        )
        out = self.parameterAsOutputLayer(parameters, "OUTPUT", context)
        folder = self.parameterAsFileOutput(parameters, "OUTPUT_FOLDER", context)
        report = self.parameterAsFileOutput(parameters, "REPORT", context)
        feedback.pushInfo(f"Selecting {n_bands} of the {bands} bands of {path} ({METHODS[options.method - 1]})")

        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            selection = corvane.select_bands(
                path,
                n_bands,
                levels_from=_optional_int(self, parameters, "LEVELS_FROM", context),
                options=options,
                progress=_Progress(feedback),
            )
        for w in seen:
            feedback.pushWarning(_words(w.message))
        for note in selection.notes:
            feedback.pushInfo(_words(note))
        numbers = [int(b) + 1 for b in selection.bands]
        feedback.pushInfo(
            "Chosen bands (numbered from 1, as QGIS numbers them): "
            + _band_labels(numbers, selection.wavelengths, selection.wavelength_unit)
        )
        if feedback.isCanceled():
            raise _Cancelled()
        selection.save(folder, overwrite=True)
        feedback.pushInfo(f"Run folder written to {folder}")
        feedback.setProgress(92)
        self._write_subset(path, selection, out, None, feedback)
        feedback.setProgress(97)
        results = {"OUTPUT": out, "OUTPUT_FOLDER": folder, "BANDS": ",".join(map(str, numbers))}
        if report:
            if feedback.isCanceled():
                raise _Cancelled("the run folder and the subset are written, the report is not")
            with warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                import matplotlib

                # The figures are drawn off screen, on this worker thread: no window, as the report
                # command draws them.
                matplotlib.use("Agg")
                corvane.write_report(folder, report, cube=path)
            for w in seen:
                feedback.pushWarning(_words(w.message))
            feedback.pushInfo(f"Report written to {report}")
            results["REPORT"] = report
        feedback.setProgress(100)
        return results


class SubsetAlgorithm(_Algorithm):
    def name(self):
        return "subset"

    def displayName(self):  # noqa: N802
        return "Subset of selected bands"

    def shortHelpString(self):  # noqa: N802
        return (
            "Writes the bands of a run folder (Select bands or corvane-cube select wrote it), or of a list "
            "of band numbers from 1 (3,12,40-42), as a raster of their own, in the cube's data type with their "
            "names and wavelengths, as corvane-cube subset does. A run folder is checked against the cube "
            "its record names, so that a selection is not applied to another cube."
        )

    def initAlgorithm(self, config=None):  # noqa: N802
        self._add_input()
        self.addParameter(
            QgsProcessingParameterFile(
                "RUN_FOLDER", "Run folder", behavior=QgsProcessingParameterFile.Folder, optional=True
            )
        )
        self.addParameter(QgsProcessingParameterString("BANDS", "Or the band numbers (3,12,40-42)", optional=True))
        self.addParameter(
            QgsProcessingParameterNumber(
                "LEVEL",
                "Level of the run folder (default: its lowest)",
                type=QgsProcessingParameterNumber.Integer,
                optional=True,
                minValue=1,
            )
        )
        force = QgsProcessingParameterBoolean(
            "FORCE", "Subset a cube other than the one the run folder was made on (with a warning)", defaultValue=False
        )
        force.setFlags(force.flags() | QgsProcessingParameterDefinition.FlagAdvanced)
        self.addParameter(force)
        self.addParameter(QgsProcessingParameterRasterDestination("OUTPUT", "Subset"))
        self.addOutput(QgsProcessingOutputString("BANDS", "Bands written (numbers from 1)"))

    def _which(self, parameters, context):
        folder = self.parameterAsFile(parameters, "RUN_FOLDER", context)
        bands = self.parameterAsString(parameters, "BANDS", context).strip()
        if bool(folder) == bool(bands):
            raise QgsProcessingException("give a run folder (RUN_FOLDER) or a list of bands (BANDS), one of the two")
        if bands and parameters.get("LEVEL") is not None:
            raise QgsProcessingException("LEVEL goes with a run folder, not with BANDS")
        return folder, bands

    def _check(self, parameters, context, path, bands):
        _, listed = self._which(parameters, context)
        if listed:
            _package().bands_from_text(listed, bands, "BANDS")

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        try:
            corvane = _package()
            path, count = _source(self, parameters, context)
            folder, bands = self._which(parameters, context)
            out = self.parameterAsOutputLayer(parameters, "OUTPUT", context)
            level = _optional_int(self, parameters, "LEVEL", context)
            chosen = corvane.bands_from_text(bands, count, "BANDS") if bands else folder
            force = self.parameterAsBoolean(parameters, "FORCE", context)
            numbers = self._write_subset(path, chosen, out, level, feedback, force)
            feedback.pushInfo("Bands written (numbered from 1): " + ", ".join(map(str, numbers)))
            return {"OUTPUT": out, "BANDS": ",".join(map(str, numbers))}
        except Exception as e:
            raise _failure(e) from None


__all__ = ["SelectBandsAlgorithm", "SubsetAlgorithm"]
