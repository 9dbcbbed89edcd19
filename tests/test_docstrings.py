"""The Examples sections of the analysis layer run as written."""

import doctest
import importlib

import pytest

MODULES = ["drem._accumulate", "drem._networks", "drem._projection", "drem._comparison", "drem._omnibus",
           "drem._nested", "drem._curves", "drem._paths", "drem._plot_points",
           "drem._plot_networks", "drem._plot_paths", "drem._study"]


@pytest.mark.parametrize("name", MODULES)
def test_examples_run(name):
    if name.startswith("drem._plot"):
        pytest.importorskip("matplotlib").use("Agg")
    module = importlib.import_module(name)
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0
