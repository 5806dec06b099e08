"""The Processing provider: id corvane, its two algorithms."""

import os

from qgis.core import QgsProcessingProvider
from qgis.PyQt.QtGui import QIcon

from .algorithms import SelectBandsAlgorithm, SubsetAlgorithm

# The subset's format follows corvane-cube subset's rule: GeoTIFF for .tif, ENVI otherwise.
EXTENSIONS = ["tif", "tiff", "dat", "img", "bsq", "bil", "bip", "raw"]


class CorvaneProvider(QgsProcessingProvider):
    def id(self):
        return "corvane"

    def name(self):
        return "Corvane"

    def longName(self):  # noqa: N802
        try:
            import corvane

            return f"Corvane {corvane.__version__}"
        except ImportError:
            return "Corvane (the corvane Python package is not installed)"

    def icon(self):
        return QIcon(os.path.join(os.path.dirname(__file__), "icon.svg"))

    def loadAlgorithms(self):  # noqa: N802
        self.addAlgorithm(SelectBandsAlgorithm())
        self.addAlgorithm(SubsetAlgorithm())

    def supportedOutputRasterLayerExtensions(self):  # noqa: N802
        return EXTENSIONS

    def defaultRasterFileExtension(self):  # noqa: N802
        return "tif"
