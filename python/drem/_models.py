"""The ways a line's connections are formed, in one table that every part of
drem reads: the settings check, the networks' repr, the integer-count paths,
the Dask path, the demo and the report. A new model is one more entry here
(and its kernel in the engine)."""

from __future__ import annotations

from dataclasses import dataclass

__all__ = ["LineModel", "MODELS", "model_named"]


@dataclass(frozen=True)
class LineModel:
    """One way of forming a line's connection values."""

    #: The name users pass (``model=``) and the engine takes.
    name: str
    #: Whether ``window`` shapes the values (else it is ignored).
    uses_window: bool
    #: Whether ``alpha`` shapes the values.
    uses_alpha: bool
    #: Whether networks over binary codes are whole numbers (sums of 0/1 values),
    #: so that they can travel as narrow integers.
    counts: bool
    #: Whether the engine counts them as integers directly (at most 64 codes).
    integer_kernel: bool
    #: How a reader is told what the model did, completed by :meth:`describe`.
    summary: str
    #: Whether the model has a directed form (``accumulate(..., directed=True)``):
    #: a line's codes as responses to those of its window.
    directs: bool = False

    def describe(self, window: int | None, alpha: float) -> str:
        """A sentence part saying how the networks were formed, for reports."""
        span = ("every earlier line" if window is None else "no other line" if window == 1
                else "the line before it" if window == 2 else f"the {window - 1} lines before it")
        pool = "the whole conversation so far" if window is None else f"a window of {window} lines"
        return self.summary.format(span=span, pool=pool, alpha=alpha)


MODELS: dict[str, LineModel] = {model.name: model for model in (
    LineModel("response", uses_window=True, uses_alpha=False, counts=True, integer_kernel=True,
              summary="a line's codes connected with those of {span} (model 'response')",
              directs=True),
    LineModel("pooled", uses_window=True, uses_alpha=False, counts=True, integer_kernel=False,
              summary="each line's connections pooled over {pool} (model 'pooled')"),
    LineModel("ema", uses_window=False, uses_alpha=True, counts=False, integer_kernel=False,
              summary="each line's connections smoothed along its conversation, alpha {alpha} "
                      "(model 'ema')"),
)}


def model_named(name: str) -> LineModel:
    """The model of a checked name."""
    return MODELS[name]
