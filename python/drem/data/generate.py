"""Generate the demo's coded-discourse data set (``python -m drem.data.generate``).

Small-group conversations of two conditions, ``control`` and ``scaffold``,
three speakers each, one row per line of talk with eight binary codes. What is
planted, so that every step of the demo finds something real:

- Claims are backed by Evidence far more often under ``scaffold`` (the
  ``Claim & Evidence`` connection), and Challenged far more often under
  ``control`` (``Claim & Challenge``).
- Summaries become common towards the end of a conversation, some turns
  earlier under ``scaffold`` than under ``control``.
- ``Data`` is only ever coded on lines that also carry ``Evidence`` (a nested
  code), and ``Recap`` is coded on exactly the lines carrying ``Summary`` (a
  duplicated pair).

The groups work on why ice melts faster in salt water. Each line's words (the
last column, ``text``) are written from its codes, one stock phrase per code
chosen by the line's place in the data set: no random draw, so the codes are
those the draws alone make.

Only uniform draws (``Generator.random``) are used, so the same seed gives the
same file under every NumPy version; the shipped CSV is ``generate(SEED)``.
"""

import argparse
import csv
from pathlib import Path

import math

import numpy as np

SEED = 20240611
CONDITIONS = ("control", "scaffold")
CODES = ("Question", "Claim", "Evidence", "Data", "Challenge", "Agree", "Summary", "Recap")
META = ("conversation", "condition", "speaker", "turn")
CONVERSATIONS_PER_CONDITION = 16
TURNS = 48
SPEAKERS = 3
TEXT = "text"
CSV_PATH = Path(__file__).with_name("coded_discourse.csv")

# Probability of Evidence and of Challenge on a line with a Claim, by
# condition: the planted difference between conditions.
EVIDENCE_GIVEN_CLAIM = {"control": 0.25, "scaffold": 0.50}
CHALLENGE_GIVEN_CLAIM = {"control": 0.40, "scaffold": 0.20}
# Turn at which Summary reaches half its late-conversation rate.
SUMMARY_MIDPOINT = {"control": 32.0, "scaffold": 24.0}


def _line_codes(u, condition, turn):
    """Codes of one line from eight uniform draws ``u``."""
    claim = u[1] < 0.35
    evidence = u[2] < (EVIDENCE_GIVEN_CLAIM[condition] if claim else 0.10)
    challenge = u[4] < (CHALLENGE_GIVEN_CLAIM[condition] if claim else 0.12)
    summary_rate = 0.03 + 0.40 / (1.0 + math.exp(-(turn - SUMMARY_MIDPOINT[condition]) / 3.0))
    summary = u[6] < summary_rate
    return {
        "Question": u[0] < 0.25,
        "Claim": claim,
        "Evidence": evidence,
        "Data": evidence and u[3] < 0.5,  # nested: never without Evidence
        "Challenge": challenge,
        "Agree": u[5] < (0.45 if summary else 0.20),
        "Summary": summary,
        "Recap": summary,  # duplicate: coded on exactly the Summary lines
    }


# Stock phrases per code, in the order a line says them; a line without codes
# takes one of NO_CODE. Summary lines say one Summary phrase (Recap duplicates it).
PHRASES = {
    "Question": ("What happens if we add more salt?", "Why would that be?",
                 "How do we know that?", "What did the second cup show?"),
    "Claim": ("I think the salt makes the ice melt faster.",
              "It's the water temperature that matters.",
              "The bigger cube should last longer.", "Stirring speeds it up, I'd say."),
    "Evidence": ("In our first trial the salty cup melted first.",
                 "The thermometer dropped faster in that cup.",
                 "We saw the same thing when we tried it again."),
    "Data": ("It took four minutes against seven.", "The readings were two and five degrees."),
    "Challenge": ("But that doesn't explain the second cup.",
                  "I'm not sure, the cups weren't the same size.",
                  "That can't be right, we only tried it once."),
    "Agree": ("Yes, I agree.", "Right, that makes sense.", "Okay, good point."),
    "Summary": ("So far: salt speeds up the melting.",
                "To sum up, the salty cup melted first every time.",
                "Let's write down what we have."),
    "Recap": (),
}
NO_CODE = ("Hmm.", "Let me look at the sheet.", "Okay, next one.", "Can you pass the timer?",
           "Wait, whose turn is it?")


def line_text(codes, line):
    """The words of the `line`-th line of the data set (from 0), from its codes
    (a mapping code -> present)."""
    said = [PHRASES[code][(line + 3 * k) % len(PHRASES[code])]
            for k, code in enumerate(CODES) if codes[code] and PHRASES[code]]
    return " ".join(said) if said else NO_CODE[line % len(NO_CODE)]


def generate(seed=SEED):
    """The data set as a list of rows (dicts keyed by META, CODES and TEXT), in file order."""
    rng = np.random.default_rng(seed)
    rows = []
    for index in range(len(CONDITIONS) * CONVERSATIONS_PER_CONDITION):
        condition = CONDITIONS[index % len(CONDITIONS)]
        speaker = int(rng.random() * SPEAKERS)
        for turn in range(1, TURNS + 1):
            # The next speaker is one of the two others, so nobody talks twice in a row.
            if turn > 1:
                speaker = (speaker + 1 + int(rng.random() * (SPEAKERS - 1))) % SPEAKERS
            codes = _line_codes(rng.random(len(CODES)), condition, turn)
            row = {"conversation": f"c{index + 1:02d}", "condition": condition,
                   "speaker": f"S{speaker + 1}", "turn": turn}
            row.update({code: int(present) for code, present in codes.items()})
            row[TEXT] = line_text(codes, len(rows))
            rows.append(row)
    return rows


def write_csv(rows, path):
    with open(path, "w", newline="", encoding="utf-8") as handle:
        writer = csv.DictWriter(handle, fieldnames=META + CODES + (TEXT,), lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--out", type=Path, default=CSV_PATH, help="CSV file to write (default: the shipped one)")
    args = parser.parse_args(argv)
    rows = generate(args.seed)
    write_csv(rows, args.out)
    print(f"wrote {len(rows)} lines to {args.out}")


if __name__ == "__main__":
    main()
