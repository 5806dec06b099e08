"""Runs a corvane_qgis algorithm inside a QGIS application as the toolbox does, in a task on QGIS's
worker thread, and prints what its feedback saw as JSON: progress, messages, whether it succeeded.

    run_in_qgis.py ALGORITHM PARAMETERS_JSON [CANCEL_AT]

CANCEL_AT: the feedback's cancel button is pressed at this progress report (counted from 1).
The plugin's parent folder comes from QGIS_PLUGINPATH, the corvane package from PYTHONPATH.
"""

import json
import os
import sys
import threading

from qgis.core import QgsApplication, QgsProcessingAlgRunnerTask, QgsProcessingContext, QgsProcessingFeedback
from qgis.PyQt.QtCore import QEventLoop, Qt


class Recorder(QgsProcessingFeedback):
    def __init__(self, cancel_at):
        super().__init__()
        self.cancel_at = cancel_at
        self.seen = {"progress": [], "texts": [], "info": [], "warnings": [], "errors": [], "threads": []}
        # On the worker thread, as the run reports: the button is pressed at that very report.
        self.progressChanged.connect(self._progress, Qt.DirectConnection)

    def _progress(self, value):
        self.seen["progress"].append(value)
        self.seen["threads"].append("main" if threading.current_thread() is threading.main_thread() else "worker")
        if self.cancel_at and len(self.seen["progress"]) == self.cancel_at:
            self.cancel()

    def setProgressText(self, text):  # noqa: N802
        self.seen["texts"].append(text)

    def pushInfo(self, info):  # noqa: N802
        self.seen["info"].append(info)

    def pushWarning(self, warning):  # noqa: N802
        self.seen["warnings"].append(warning)

    def reportError(self, error, fatalError=False):  # noqa: N802, N803
        self.seen["errors"].append(error)


def main():
    algorithm, parameters = sys.argv[1], json.loads(sys.argv[2])
    cancel_at = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    app = QgsApplication([], False)
    app.initQgis()
    sys.path.insert(0, os.environ["QGIS_PLUGINPATH"])
    from corvane_qgis.provider import CorvaneProvider

    provider = CorvaneProvider()
    QgsApplication.processingRegistry().addProvider(provider)
    alg = QgsApplication.processingRegistry().createAlgorithmById(f"corvane:{algorithm}")
    context = QgsProcessingContext()
    feedback = Recorder(cancel_at)
    ok, message = alg.checkParameterValues(parameters, context)
    results, succeeded = {}, False
    if ok:
        task = QgsProcessingAlgRunnerTask(alg, parameters, context, feedback)
        loop = QEventLoop()
        outcome = {}

        def executed(done, values):
            outcome.update(done=done, values=values)
            loop.quit()

        task.executed.connect(executed)
        QgsApplication.taskManager().addTask(task)
        loop.exec_()
        results, succeeded = outcome["values"], outcome["done"]
    print(json.dumps({"checked": ok, "check_message": message, "succeeded": succeeded,
                      "results": {k: str(v) for k, v in (results or {}).items()}, **feedback.seen}))
    # The context holds the layers it loaded: gone before QGIS is, or the exit crashes.
    del feedback, context, alg
    QgsApplication.processingRegistry().removeProvider(provider)
    app.exitQgis()


if __name__ == "__main__":
    main()
