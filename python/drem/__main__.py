"""``python -m drem``: the ``drem`` command."""

import sys

from ._cli import main

sys.exit(main())
