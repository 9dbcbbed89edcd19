#include "trajectory_fit.h"

#include <nanobind/stl/string.h>

#include "convert.h"
#include "submodules.h"

namespace drem::py {

namespace {

constexpr const char* fit_poly_doc =
    "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.";

nb::dict fit_poly(const MatrixArg& points, const VectorArg& t, int max_degree, int fixed_degree,
                  const std::string& criterion, const std::string& basis) {
  // t = None arrives as an invalid array: an absent time vector is empty.
  const arma::vec times = t.is_valid() ? vector_from_array(t) : arma::vec();
  const PolyFit2D fit = fit_poly_loocv2d(matrix_from_array(points), times, max_degree,
                                         fixed_degree, criterion, basis);
  nb::dict result;
  result["degree"] = fit.degree;
  result["coeffs_x"] = array_from_vector(fit.coeffs_x);
  result["coeffs_y"] = array_from_vector(fit.coeffs_y);
  result["basis"] = fit.basis;
  result["basis_alpha"] = array_from_vector(fit.basis_alpha);
  result["basis_norm2"] = array_from_vector(fit.basis_norm2);
  result["cv_error"] = fit.cv_error;
  result["aic"] = fit.aic;
  result["t"] = array_from_vector(fit.t);
  result["fitted_points"] = array_from_matrix(fit.fitted_points);
  return result;
}

MatrixResult eval_curve(const VectorArg& coeffs_x, const VectorArg& coeffs_y,
                        const VectorArg& t_eval) {
  RowsResult result = new_array_of_rows(t_eval.shape(0), 2);
  drem::eval_curve_points(vector_from_array(coeffs_x), vector_from_array(coeffs_y),
                          vector_view(t_eval), result.rows);
  return result.array;
}

nb::dict eval_derivatives(const VectorArg& coeffs_x, const VectorArg& coeffs_y,
                          const VectorArg& t_eval) {
  const CurveDerivatives curve = curve_derivatives(
      vector_from_array(coeffs_x), vector_from_array(coeffs_y), vector_from_array(t_eval));
  nb::dict result;
  result["t"] = array_from_vector(curve.t);
  result["vx"] = array_from_vector(curve.vx);
  result["vy"] = array_from_vector(curve.vy);
  result["speed"] = array_from_vector(curve.speed);
  result["ax"] = array_from_vector(curve.ax);
  result["ay"] = array_from_vector(curve.ay);
  result["heading_rate"] = array_from_vector(curve.heading_rate);
  result["curvature"] = array_from_vector(curve.curvature);
  return result;
}

}  // namespace

void bind_trajectory_fit(nb::module_& m) {
  using namespace nb::literals;
  m.def("fit_poly", &fit_poly, "points"_a, "t"_a.none() = nb::none(), "max_degree"_a = 3,
        "fixed_degree"_a = 0, "criterion"_a = "loocv", "basis"_a = "orthogonal", fit_poly_doc);
  m.def("eval_curve", &eval_curve, "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a);
  m.def("eval_derivatives", &eval_derivatives, "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a);
}

}  // namespace drem::py
