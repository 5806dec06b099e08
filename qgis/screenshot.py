"""The dialog of corvane:selectbands as QGIS's toolbox opens it, saved as a PNG (for the README).

    xvfb-run -s "-screen 0 1280x1024x24" /usr/bin/python3 qgis/screenshot.py OUT.png [CUBE]

Run on a display (Xvfb): QGIS's dialogs need a GUI application. The plugin comes from this file's
folder, the corvane package from PYTHONPATH (build/python). CUBE, when given, is filled in as INPUT.
"""

import os
import sys

from qgis.core import QgsApplication, QgsProject, QgsRasterLayer
from qgis.gui import QgsCollapsibleGroupBox
from qgis.PyQt import sip
from qgis.PyQt.QtCore import QTimer
from qgis.PyQt.QtWidgets import QGroupBox

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    out = sys.argv[1]
    cube = sys.argv[2] if len(sys.argv) > 2 else None
    app = QgsApplication([], True)
    app.initQgis()
    sys.path[:0] = [HERE, os.path.join(QgsApplication.pkgDataPath(), "python", "plugins")]
    from processing.core.Processing import Processing

    Processing.initialize()
    from corvane_qgis.provider import CorvaneProvider

    provider = CorvaneProvider()
    QgsApplication.processingRegistry().addProvider(provider)
    if cube:
        layer = QgsRasterLayer(cube, os.path.splitext(os.path.basename(cube))[0])
        QgsProject.instance().addMapLayer(layer)
    from processing.gui.AlgorithmDialog import AlgorithmDialog

    alg = QgsApplication.processingRegistry().createAlgorithmById("corvane:selectbands")
    dialog = AlgorithmDialog(alg)
    dialog.show()
    dialog.resize(980, 800)
    # Every parameter in sight, the advanced ones too (a QgsCollapsibleGroupBox, which the bindings
    # hand over as the QGroupBox it derives from).
    for box in dialog.findChildren(QGroupBox):
        if "Advanced" in box.title():
            sip.cast(box, QgsCollapsibleGroupBox).setCollapsed(False)

    def grab():
        dialog.grab().save(out)
        dialog.close()
        app.quit()

    # Once the dialog has laid itself out and painted.
    QTimer.singleShot(1500, grab)
    app.exec_()
    del dialog, alg
    QgsProject.instance().clear()
    QgsApplication.processingRegistry().removeProvider(provider)
    app.exitQgis()
    print(f"screenshot: {out}")


if __name__ == "__main__":
    main()
