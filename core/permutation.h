// Permutation tests of the differences between two groups of units: the
// units' labels shuffled (group sizes kept) and the statistic recomputed,
// with the fitted axis refitted first where it was fitted on the labels.
//
// Units are the columns of the matrices (a unit's values lie together). A
// relabelling draws a uniformly random permutation of the labelled units
// (Fisher-Yates over std::mt19937_64 seeded with `seed`): the same seed gives
// the same relabellings.
#pragma once

#include <cstdint>

#include <armadillo>

namespace drem {

// The observed statistic of each row, and how many relabellings reached it.
struct PermutationCounts {
  arma::vec observed;                  // NaN where it is undefined
  arma::Col<std::uint64_t> at_least;   // relabellings with a statistic >= observed
};

// |Welch's t| of group 1 against group 0 for every row of `values` (a row
// per variable, a column per unit); units labelled otherwise (-1) take no
// part. NaN (never reached) where a group has fewer than two units or both
// groups are constant. std::invalid_argument for labels of another length or
// a negative number of permutations.
PermutationCounts permuted_t(const arma::mat& values, const arma::Col<arma::s64>& labels,
                             int permutations, std::uint64_t seed);

// |Pearson's r| of each row of `values` with a numeric variable `y` (one value
// per unit), y shuffled over the units; NaN where a row or y is constant.
PermutationCounts permuted_r(const arma::mat& values, const arma::vec& y, int permutations,
                             std::uint64_t seed);

// |Welch's t| on the axis refitted to every relabelling as drem.project fits
// its group axis: from group 0's mean of `rows` (a column per unit, the
// normalised networks) to group 1's, the units centred on the mean of all.
// (Axes fitted across it carry no difference of the groups' means.) Labels
// and errors as permuted_t.
PermutationCounts permuted_group_axis(const arma::mat& rows, const arma::Col<arma::s64>& labels,
                                      int permutations, std::uint64_t seed);

// |Pearson's r| of a numeric variable `y` (one value per unit) with the
// coordinates on the axis refitted to every permutation of y: along
// C'(y - mean y), C the centred rows.
PermutationCounts permuted_variable_axis(const arma::mat& rows, const arma::vec& y,
                                         int permutations, std::uint64_t seed);

}  // namespace drem
