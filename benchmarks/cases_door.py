import numpy as np

from _drem import door
from bench import Case

ROWS, COLS, WINDOW, ALPHA = 200_000, 300, 20, 0.1


def _counts_block() -> np.ndarray:
    """Connection counts with 10% missing: integer sums, so every summation order agrees."""
    rng = np.random.default_rng(0)
    block = rng.poisson(3.0, (ROWS, COLS)).astype(float)
    block[rng.random(block.shape) < 0.1] = np.nan
    return block


def _plain_counts_block() -> np.ndarray:
    return np.random.default_rng(1).poisson(3.0, (ROWS, COLS)).astype(float)


def _numpy_plain_ema(x: np.ndarray, a: float = ALPHA) -> np.ndarray:
    # Enough when nothing is missing.
    out = np.empty_like(x)
    out[0] = x[0]
    for i in range(1, x.shape[0]):
        out[i] = (1 - a) * out[i - 1] + x[i] * a
    return out


def _numpy_lookback_sums(block: np.ndarray) -> np.ndarray:
    padded = np.vstack([np.zeros((WINDOW - 1, block.shape[1])), np.nan_to_num(block)])
    return np.lib.stride_tricks.sliding_window_view(padded, WINDOW, axis=0).sum(axis=-1)


def _numpy_ema(block: np.ndarray) -> np.ndarray:
    out = np.empty_like(block)
    out[0] = block[0]
    for i in range(1, block.shape[0]):
        x = np.where(np.isnan(block[i]), out[i - 1], block[i])
        out[i] = (1 - ALPHA) * out[i - 1] + x * ALPHA
    return out


def _numpy_round_trip(block: np.ndarray) -> np.ndarray:
    # The same memory traffic as a window of one row: a transposing copy into
    # column-major order, one pass replacing NaN, a transposing copy back.
    return np.ascontiguousarray(np.nan_to_num(np.asfortranarray(block)))


def cases() -> list[Case]:
    block, plain = _counts_block(), _plain_counts_block()
    return [
        Case(f"door.ema_block {ROWS}x{COLS}, nothing missing vs NumPy row loop",
             lambda: door.ema_block(plain, ALPHA), lambda: _numpy_plain_ema(plain), repeats=3,
             target=0.15),
        Case(f"door.lookback_block {ROWS}x{COLS} window {WINDOW} vs sliding_window_view",
             lambda: door.lookback_block(block, WINDOW), lambda: _numpy_lookback_sums(block),
             repeats=5),
        Case(f"door.ema_block {ROWS}x{COLS} with NaN vs NumPy row loop",
             lambda: door.ema_block(block, ALPHA), lambda: _numpy_ema(block), repeats=3),
        Case(f"door.lookback_block {ROWS}x{COLS} window 1 [boundary copies] vs NumPy transposes",
             lambda: door.lookback_block(block, 1), lambda: _numpy_round_trip(block), repeats=5),
    ]
