"""The extension module under its top-level name.

``import _vexol_client`` gives the very module that ships inside the ``vexol``
package (``vexol._vexol_client``): one module object, one session.
"""

import sys

from vexol import _vexol_client as _extension

sys.modules[__name__] = _extension
