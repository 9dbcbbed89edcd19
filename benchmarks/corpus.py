"""A synthetic coded corpus shaped like a real study's, for the analysis-layer benchmarks.

Conversations of 40 lines, 3-4 speakers each, half under each of two conditions,
12 binary codes whose rates depend on the condition. Lines are in conversation
order, numbered by `line` within their conversation.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

CODE_NAMES = [f"code{j:02d}" for j in range(12)]
LINES_PER_CONVERSATION = 40


def synthetic_corpus(n_lines: int, seed: int = 0, first_conversation: int = 0,
                     code_dtype: str = "int64") -> pd.DataFrame:
    """`n_lines` coded lines (a whole number of conversations, rounded up)."""
    rng = np.random.default_rng(seed)
    n_conversations = -(-n_lines // LINES_PER_CONVERSATION)
    n = n_conversations * LINES_PER_CONVERSATION
    conversation = np.repeat(np.arange(n_conversations) + first_conversation,
                             LINES_PER_CONVERSATION)
    speakers = rng.integers(3, 5, n_conversations)  # 3 or 4 speakers
    speaker = (rng.random(n) * np.repeat(speakers, LINES_PER_CONVERSATION)).astype(np.int64)
    condition = np.where(conversation % 2 == 0, "control", "scaffold")
    rates = np.linspace(0.05, 0.35, len(CODE_NAMES))
    shift = np.where(conversation % 2 == 0, 0.0, 0.05)[:, None]
    present = rng.random((n, len(CODE_NAMES))) < rates[None, :] + shift
    table = pd.DataFrame({
        "conversation": conversation,
        "speaker": np.array(["s1", "s2", "s3", "s4"])[speaker],
        "condition": condition,
        "line": np.tile(np.arange(LINES_PER_CONVERSATION), n_conversations),
    })
    for j, name in enumerate(CODE_NAMES):
        table[name] = present[:, j].astype(code_dtype)
    return table
