"""The vexol-run command of the Python package.

The launcher and the injection library it points CUDA and NVTX at are
installed in this package's directory; this entry point only hands over to
the launcher, which runs the program and exits with its status.
"""

import os
import sys


def main() -> None:
    launcher = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vexol-run")
    if not os.access(launcher, os.X_OK):
        print(f"vexol-run: the launcher is missing from the package ({launcher})", file=sys.stderr)
        sys.exit(2)
    os.execv(launcher, [launcher, *sys.argv[1:]])


if __name__ == "__main__":
    main()
