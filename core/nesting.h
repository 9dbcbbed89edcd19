// Nested-code candidates from line-level presence.
//
// Code k is present on line i when codes(i, k) is finite and > 0; a count
// above 1 counts once. Every result is a count or a ratio of counts over lines.
#pragma once

#include <armadillo>

namespace drem {

struct NestingCandidates {
  // K x K: (k, k) lines with code k, (k, m) lines with both; symmetric.
  arma::Mat<arma::u64> cooccurrence;
  // P x 2 rows (sub, parent), ordered by sub, then parent.
  arma::Mat<arma::u64> pairs;
  // P: cooccurrence(sub, parent) / cooccurrence(sub, sub) of each pair row.
  arma::vec containment;
  // D x 2 rows (i, j), i < j, of codes present on exactly the same lines.
  arma::Mat<arma::u64> duplicates;
};

// Candidate (sub, parent) pairs and duplicate codes of an L x K table of coded
// lines. A pair is reported when the sub occurs on at least max(min_rows, 1)
// lines, at least `threshold` of them carry the parent, and the parent occurs on
// more lines than the two share. std::invalid_argument unless
// 0 < threshold <= 1 and min_rows >= 0.
NestingCandidates nesting_candidates(const arma::mat& codes, double threshold, int min_rows);

}  // namespace drem
