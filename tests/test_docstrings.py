"""The Examples sections of the analysis layer run as written."""

import doctest
import importlib

import pytest

MODULES = ["drem.networks", "drem.projection", "drem.comparison", "drem.paths", "drem.plot"]


@pytest.mark.parametrize("name", MODULES)
def test_examples_run(name):
    if name == "drem.plot":
        pytest.importorskip("matplotlib").use("Agg")
    # By name: the package's `drem.paths` is the function, not its module.
    module = importlib.import_module(name)
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0
