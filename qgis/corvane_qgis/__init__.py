"""Corvane's QGIS plugin: a Processing provider (id corvane) over the corvane package."""


def classFactory(iface):  # noqa: N802 (the name QGIS calls)
    from .plugin import CorvanePlugin

    return CorvanePlugin(iface)
