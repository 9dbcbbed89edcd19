#include "trajectory_fit.h"

#include <nanobind/stl/string.h>

#include "kernel.h"
#include "submodules.h"

namespace drem::py {

namespace {

constexpr const char* fit_poly_doc =
    "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.";

// Produces a dict with ten keys in insertion order. degree, basis, cv_error and aic are plain
// values, and the rest are pending arrays built without the lock.
PendingDict fit_dict(const PolyFit2D& fit) {
  PendingDict result;
  result.add("degree", fit.degree)
      .add("coeffs_x", array_from_vector(fit.coeffs_x))
      .add("coeffs_y", array_from_vector(fit.coeffs_y))
      .add("basis", fit.basis)
      .add("basis_alpha", array_from_vector(fit.basis_alpha))
      .add("basis_norm2", array_from_vector(fit.basis_norm2))
      .add("cv_error", fit.cv_error)
      .add("aic", fit.aic)
      .add("t", array_from_vector(fit.t))
      .add("fitted_points", array_from_matrix(fit.fitted_points));
  return result;
}

PendingDict derivatives_dict(const CurveDerivatives& curve) {
  PendingDict result;
  result.add("t", array_from_vector(curve.t))
      .add("vx", array_from_vector(curve.vx))
      .add("vy", array_from_vector(curve.vy))
      .add("speed", array_from_vector(curve.speed))
      .add("ax", array_from_vector(curve.ax))
      .add("ay", array_from_vector(curve.ay))
      .add("heading_rate", array_from_vector(curve.heading_rate))
      .add("curvature", array_from_vector(curve.curvature));
  return result;
}

}  // namespace

void bind_trajectory_fit(nb::module_& m) {
  using namespace nb::literals;
  m.def(
      "fit_poly",
      [](const MatrixArg& points, const VectorArg& t, int max_degree, int fixed_degree,
         const std::string& criterion, const std::string& basis) {
        // All the work, including copying points and t into Armadillo objects, the fit and
        // building the pending dict, runs without the lock. Only the final to_python call runs
        // with it.
        return without_lock([&] {
                 // t = None arrives as an invalid array: an absent time vector is empty.
                 const arma::vec times = t.is_valid() ? vector_from_array(t) : arma::vec();
                 return fit_dict(fit_poly_loocv2d(matrix_from_array(points), times, max_degree,
                                                  fixed_degree, criterion, basis));
               })
            .to_python();
      },
      "points"_a, "t"_a.none() = nb::none(), "max_degree"_a = 3, "fixed_degree"_a = 0,
      "criterion"_a = "loocv", "basis"_a = "orthogonal", fit_poly_doc);
  m.def(
      "eval_curve",
      [](const VectorArg& coeffs_x, const VectorArg& coeffs_y, const VectorArg& t_eval) {
        // The points are written straight into the new array's rows.
        RowsResult result(t_eval.shape(0), 2);
        without_lock([&] {
          drem::eval_curve_points(vector_from_array(coeffs_x), vector_from_array(coeffs_y),
                                  vector_view(t_eval), result.rows);
        });
        return std::move(result).to_python();
      },
      "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a);
  // curve_derivatives takes the same three arguments as eval_curve, and its result goes through
  // derivatives_dict.
  m.def("eval_derivatives", kernel(&drem::curve_derivatives, derivatives_dict), "coeffs_x"_a,
        "coeffs_y"_a, "t_eval"_a);
}

}  // namespace drem::py
