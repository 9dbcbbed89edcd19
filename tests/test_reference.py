"""docs/reference.md: every example shows what the code returns."""

import doctest
from pathlib import Path

import pytest

REFERENCE = Path(__file__).resolve().parents[1] / "docs" / "reference.md"


def test_reference_examples_show_what_they_return():
    pytest.importorskip("matplotlib")  # the drem.plot examples draw
    examples = doctest.DocTestParser().get_doctest(REFERENCE.read_text(), {}, REFERENCE.name,
                                                   str(REFERENCE), 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    runner.run(examples)
    assert examples.examples and runner.failures == 0, "see the doctest output above"
