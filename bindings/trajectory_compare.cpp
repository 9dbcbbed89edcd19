#include "trajectory_compare.h"

#include "convert.h"
#include "submodules.h"

namespace drem::py {

namespace {

nb::dict turn_lag_dict(const drem::TurnLagResult& result) {
  nb::dict out;
  out["mean_distance"] = result.mean_distance;
  out["valid_count"] = result.valid_count;
  return out;
}

nb::dict turn_lag_sweep_dict(const drem::TurnLagSweep& sweep) {
  nb::dict out;
  out["best_lag"] = sweep.best_lag;
  out["min_mean_distance"] = sweep.min_mean_distance;
  out["lags"] = array_from_vector(arma::conv_to<arma::vec>::from(sweep.lags));
  out["mean_distances"] = array_from_vector(sweep.mean_distances);
  out["valid_counts"] = array_from_vector(arma::conv_to<arma::vec>::from(sweep.valid_counts));
  return out;
}

}  // namespace

// Registered without docstrings.
void bind_trajectory_compare(nb::module_& m) {
  using namespace nb::literals;
  m.def(
      "integrated_distance",
      [](const VectorArg& ax, const VectorArg& ay, const VectorArg& bx, const VectorArg& by,
         double t_start, double t_end) {
        return drem::integrated_distance(vector_from_array(ax), vector_from_array(ay),
                                         vector_from_array(bx), vector_from_array(by), t_start,
                                         t_end);
      },
      "coeffs_ax"_a, "coeffs_ay"_a, "coeffs_bx"_a, "coeffs_by"_a, "t_start"_a = 0.0,
      "t_end"_a = 1.0);
  m.def(
      "lagged_distance",
      [](const VectorArg& fol_x, const VectorArg& fol_y, const VectorArg& ldr_x,
         const VectorArg& ldr_y, double lag) {
        return drem::lagged_distance(vector_from_array(fol_x), vector_from_array(fol_y),
                                     vector_from_array(ldr_x), vector_from_array(ldr_y), lag);
      },
      "coeffs_fol_x"_a, "coeffs_fol_y"_a, "coeffs_ldr_x"_a, "coeffs_ldr_y"_a, "lag"_a = 0.0);
  m.def(
      "signed_turn_lag",
      [](const MatrixArg& pts_a, const MatrixArg& pts_b, const VectorArg& times_a,
         const VectorArg& times_b, int delta) {
        return turn_lag_dict(drem::signed_turn_lag(matrix_from_array(pts_a),
                                                   matrix_from_array(pts_b),
                                                   vector_from_array(times_a),
                                                   vector_from_array(times_b), delta));
      },
      "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a, "delta"_a);
  m.def(
      "sweep_signed_turn_lags",
      [](const MatrixArg& pts_a, const MatrixArg& pts_b, const VectorArg& times_a,
         const VectorArg& times_b, int max_lag) {
        return turn_lag_sweep_dict(drem::sweep_signed_turn_lags(
            matrix_from_array(pts_a), matrix_from_array(pts_b), vector_from_array(times_a),
            vector_from_array(times_b), max_lag));
      },
      "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a, "max_lag"_a = 15);
  m.def(
      "dist_dist_correlation",
      [](const MatrixArg& X, const MatrixArg& Y) {
        return drem::dist_dist_correlation(matrix_from_array(X), matrix_from_array(Y));
      },
      "X"_a, "Y"_a);
}

}  // namespace drem::py
