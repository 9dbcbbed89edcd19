"""Nested-code candidates: co-occurrence, duplicates and (sub, parent) pairs."""

import re

import numpy as np
import pytest

from _drem import nesting

THRESHOLD_MSG = "nesting_candidates: threshold must be in (0, 1]"
MIN_ROWS_MSG = "nesting_candidates: min_rows must be >= 0"


def lines_with(n_lines, *present_lines):
    """An (n_lines, K) 0/1 table; column k is 1 on the lines in present_lines[k]."""
    codes = np.zeros((n_lines, len(present_lines)))
    for k, lines in enumerate(present_lines):
        codes[list(lines), k] = 1.0
    return codes


def reference(codes, threshold=0.95, min_rows=5):
    """The candidates from a dense presence product, written independently."""
    present = (np.isfinite(codes) & (codes > 0)).astype(np.int64)
    cooc = present.T @ present
    n = np.diag(cooc)
    identical = (cooc == n[:, None]) & (cooc == n[None, :]) & (n[:, None] > 0)
    duplicates = np.argwhere(np.triu(identical, 1))
    with np.errstate(invalid="ignore", divide="ignore"):
        ratio = cooc / n[:, None]
    is_pair = ((n[:, None] >= max(min_rows, 1)) & (ratio >= threshold) & (cooc < n[None, :])
               & ~np.eye(len(n), dtype=bool))
    pairs = np.argwhere(is_pair)  # row-major: by sub, then parent
    return cooc, pairs.reshape(-1, 2), ratio[is_pair], duplicates.reshape(-1, 2)


def assert_result(result, cooc, pairs, containment, duplicates):
    expected = {
        "cooccurrence": np.array(cooc, dtype=np.int64),
        "pairs": np.array(pairs, dtype=np.int64).reshape(-1, 2),
        "containment": np.array(containment, dtype=np.float64),
        "duplicates": np.array(duplicates, dtype=np.int64).reshape(-1, 2),
    }
    for name, want in expected.items():
        np.testing.assert_array_equal(getattr(result, name), want, err_msg=name, strict=True)


@pytest.fixture
def worked_example():
    # Codes 0 and 2 on lines 0-4, code 1 on lines 0-5.
    return lines_with(6, range(5), range(6), range(5))


def test_worked_example(worked_example):
    result = nesting.nesting_candidates(worked_example)
    # Code 1 is no sub of 0 (5/6 < 0.95); 0 and 2 are duplicates, not pairs.
    assert_result(result, [[5, 5, 5], [5, 6, 5], [5, 5, 5]], [[0, 1], [2, 1]], [1.0, 1.0],
                  [[0, 2]])
    assert repr(result) == "<NestingCandidatesResult pairs=2 duplicates=1>"


@pytest.mark.parametrize(
    "codes, kwargs, pairs, containment, duplicates",
    [
        # 19 of the sub's 20 lines carry the parent: 19/20 == 0.95 exactly.
        (lines_with(25, range(20), range(1, 25)), {}, [[0, 1]], [0.95], []),
        # 19 of 20 shared each way: reported in both directions.
        (lines_with(21, range(20), range(1, 21)), {}, [[0, 1], [1, 0]], [0.95, 0.95], []),
        # A sub fully inside a parent that occurs nowhere else: duplicates only.
        (lines_with(8, range(6), range(6)), {}, [], [], [[0, 1]]),
        # Below min_rows no sub; min_rows=0 still needs one line.
        (lines_with(6, range(4), range(6)), {}, [], [], []),
        (lines_with(6, range(4), range(6)), {"min_rows": 4}, [[0, 1]], [1.0], []),
        (lines_with(3, [], range(2), range(3)), {"min_rows": 0}, [[1, 2]], [1.0], []),
        # 5 of 6 shared meets a threshold of 0.8 both ways; code 2 has two parents.
        (lines_with(8, [0, 1, 2, 3, 4, 7], range(6), range(3)), {"threshold": 0.8, "min_rows": 3},
         [[0, 1], [1, 0], [2, 0], [2, 1]], [5 / 6, 5 / 6, 1.0, 1.0], []),
        # threshold = 1 is accepted and demands full containment.
        (lines_with(25, range(20), range(1, 25)), {"threshold": 1.0}, [], [], []),
    ],
    ids=["exact-0.95", "both-directions", "no-further-parent-line", "below-min-rows",
         "at-min-rows", "min-rows-0", "threshold-0.8-two-parents", "threshold-1"],
)
def test_pair_rule(codes, kwargs, pairs, containment, duplicates):
    result = nesting.nesting_candidates(codes, **kwargs)
    assert_result(result, reference(codes, **kwargs)[0], pairs, containment, duplicates)


def test_presence_is_finite_and_positive():
    # Column 0 holds absent values, column 1 the same lines with present ones.
    absent = [0.0, -1.0, np.nan, np.inf, -np.inf, 0.0]
    present = [0.5, 3.0, 1e-300, 1.0, 7.0, 2.0]
    codes = np.column_stack([absent, present, np.ones(6)])
    result = nesting.nesting_candidates(codes, min_rows=1)
    assert_result(result, [[0, 0, 0], [0, 6, 6], [0, 6, 6]], [], [], [[1, 2]])


@pytest.mark.parametrize("n_codes", [3, 64, 65, 130], ids=["K3", "K64", "K65", "K130"])
def test_random_tables_match_dense_reference(n_codes):
    # Codes across 64-bit word boundaries, lines across processing blocks, nested
    # codes built in, and every kind of absent value.
    rng = np.random.default_rng(n_codes)
    n_lines = 2500
    codes = rng.choice([0.0, 1.0, 2.0, -1.0, np.nan, np.inf], size=(n_lines, n_codes),
                       p=[0.5, 0.3, 0.05, 0.05, 0.05, 0.05])
    codes[:, 1] = np.where(codes[:, 0] > 0, 1.0, codes[:, 1])  # 0 nested in 1
    codes[:, -1] = codes[:, -2]  # duplicates
    codes[rng.random(n_lines) < 0.2, 0] = 0.0
    for kwargs in [{}, {"threshold": 0.3, "min_rows": 0}]:
        result = nesting.nesting_candidates(codes, **kwargs)
        assert_result(result, *reference(codes, **kwargs))
        assert len(result.pairs) > 0 and len(result.duplicates) > 0


@pytest.mark.parametrize("n_codes", [3, 70], ids=["K3", "K70"])
def test_codes_on_every_line_count_every_line(n_codes):
    # Counts past what a byte holds, every pair present together.
    n_lines = 1000
    result = nesting.nesting_candidates(np.ones((n_lines, n_codes)))
    np.testing.assert_array_equal(result.cooccurrence, np.full((n_codes, n_codes), n_lines))
    assert result.pairs.shape == (0, 2)
    all_pairs = np.argwhere(np.triu(np.ones((n_codes, n_codes)), 1))
    np.testing.assert_array_equal(result.duplicates, all_pairs)


@pytest.mark.parametrize(
    "shape, cooc_shape",
    [((0, 3), (3, 3)), ((4, 0), (0, 0)), ((0, 0), (0, 0))],
    ids=["no-lines", "no-codes", "empty"],
)
def test_empty_tables(shape, cooc_shape):
    result = nesting.nesting_candidates(np.zeros(shape), min_rows=0)
    assert result.cooccurrence.shape == cooc_shape and not result.cooccurrence.any()
    assert result.pairs.shape == (0, 2) and result.pairs.dtype == np.int64
    assert result.containment.shape == (0,) and result.containment.dtype == np.float64
    assert result.duplicates.shape == (0, 2) and result.duplicates.dtype == np.int64
    assert repr(result) == "<NestingCandidatesResult pairs=0 duplicates=0>"


@pytest.mark.parametrize(
    "threshold, min_rows, message",
    [(0.0, 5, THRESHOLD_MSG), (-0.5, 5, THRESHOLD_MSG), (1.0000001, 5, THRESHOLD_MSG),
     (np.nan, 5, THRESHOLD_MSG), (np.inf, 5, THRESHOLD_MSG), (0.95, -1, MIN_ROWS_MSG),
     (0.0, -1, THRESHOLD_MSG)],
    ids=["zero", "negative", "above-1", "nan", "inf", "min-rows-negative", "both-threshold-first"],
)
def test_invalid_arguments(worked_example, threshold, min_rows, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        nesting.nesting_candidates(worked_example, threshold, min_rows)


def test_arguments_by_keyword_and_input_untouched(worked_example):
    before = worked_example.copy()
    result = nesting.nesting_candidates(codes=worked_example.astype(np.int32), threshold=1,
                                        min_rows=np.int64(5))
    assert len(result.pairs) == 2
    np.testing.assert_array_equal(worked_example, before)


def test_result_class_mechanics(worked_example):
    result = nesting.nesting_candidates(worked_example)
    names = ["cooccurrence", "pairs", "containment", "duplicates"]
    assert [k for k in vars(nesting.NestingCandidatesResult) if k in names] == names
    for name in names:
        assert getattr(result, name) is getattr(result, name)
        with pytest.raises(AttributeError):
            setattr(result, name, None)
    result.pairs[0, 0] = 7  # a change through one access shows through the next
    assert result.pairs[0, 0] == 7
    with pytest.raises(TypeError):
        nesting.NestingCandidatesResult()


def test_docstrings():
    assert nesting.NestingCandidatesResult.__doc__.splitlines()[0] == (
        "Nested-code candidates returned by nesting_candidates().")
    assert nesting.NestingCandidatesResult.__doc__.count("\n") == 8
    doc = nesting.nesting_candidates.__doc__
    assert doc.endswith(
        "min_rows  : int, default 5\n\nReturns NestingCandidatesResult.")
    assert "\nPairs of codes where one is (nearly) always coded with another.\n\n" in doc
