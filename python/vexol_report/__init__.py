"""vexol-report: summaries and Chrome-trace export of vexol session logs.

Run it as ``vexol-report BASE`` (installed), ``python -m vexol_report BASE``
or ``tools/vexol-report BASE`` from the source tree; see ``vexol_report.cli``
for the commands and the output format.  Reads the logs with DuckDB.
"""

__version__ = "0.1.0"

__all__ = ["__version__"]
