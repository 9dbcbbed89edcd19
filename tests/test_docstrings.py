"""The Examples sections of the analysis layer run as written."""

import doctest

import pytest

from drem import comparison, networks, projection


@pytest.mark.parametrize("module", [networks, projection, comparison], ids=lambda m: m.__name__)
def test_examples_run(module):
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0
