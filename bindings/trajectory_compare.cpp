/*
 * Registers the comparison functions of the trajectory submodule. integrated_distance,
 * lagged_distance and dist_dist_correlation go through kernel's one-to-one path. signed_turn_lag
 * and sweep_signed_turn_lags use converters that fill a PendingDict without the lock; the dict's
 * to_python turns it into a Python dict, keys in insertion order, once the lock is held.
 */
#include "trajectory_compare.h"

#include "kernel.h"
#include "submodules.h"

namespace drem::py {

namespace {

// Produces a dict with two keys, mean_distance and valid_count, in that order.
PendingDict turn_lag_dict(const drem::TurnLagResult& result) {
  PendingDict out;
  out.add("mean_distance", result.mean_distance).add("valid_count", result.valid_count);
  return out;
}

// The three arrays are built as pending arrays here, without the lock. They become Python arrays
// only when the dict is converted.
PendingDict turn_lag_sweep_dict(const drem::TurnLagSweep& sweep) {
  PendingDict out;
  out.add("best_lag", sweep.best_lag)
      .add("min_mean_distance", sweep.min_mean_distance)
      .add("lags", array_from_vector(sweep.lags))
      .add("mean_distances", array_from_vector(sweep.mean_distances))
      .add("valid_counts", array_from_vector(sweep.valid_counts));
  return out;
}

}  // namespace

// Registered without docstrings.
void bind_trajectory_compare(nb::module_& m) {
  using namespace nb::literals;
  m.def("integrated_distance", kernel(&drem::integrated_distance), "coeffs_ax"_a, "coeffs_ay"_a,
        "coeffs_bx"_a, "coeffs_by"_a, "t_start"_a = 0.0, "t_end"_a = 1.0);
  m.def("lagged_distance", kernel(&drem::lagged_distance), "coeffs_fol_x"_a, "coeffs_fol_y"_a,
        "coeffs_ldr_x"_a, "coeffs_ldr_y"_a, "lag"_a = 0.0);
  // delta has no default, so callers must always pass it.
  m.def("signed_turn_lag", kernel(&drem::signed_turn_lag, turn_lag_dict), "pts_a"_a, "pts_b"_a,
        "times_a"_a, "times_b"_a, "delta"_a);
  m.def("sweep_signed_turn_lags", kernel(&drem::sweep_signed_turn_lags, turn_lag_sweep_dict),
        "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a, "max_lag"_a = 15);
  m.def("dist_dist_correlation", kernel(&drem::dist_dist_correlation), "X"_a, "Y"_a);
}

}  // namespace drem::py
