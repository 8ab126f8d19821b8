// scalora: residuals. License: GPL (>= 2).
#include "frame.h"

using namespace scalora;

// r[m*N + n] = (x(n, m) * w[m]) * (y(n, m) - p(n, m)): the cell factor scaled by
// the column's weight first, that product times the difference, each rounded
// on its own. One streaming pass per column over contiguous storage; y is read
// with its own row count as column stride.
static void residuals(const double* p, const double* y, idx y_rows, const double* x,
                      const double* w, int n_rows, int m_cols, double* __restrict__ r) {
  for (idx m = 0; m < m_cols; ++m) {
    const double wm = w[m];
    const double* pm = p + m * n_rows;
    const double* ym = y + m * y_rows;
    const double* xm = x + m * n_rows;
    double* rm = r + m * n_rows;
    for (idx n = 0; n < n_rows; ++n) rm[n] = times(times(xm[n], wm), ym[n] - pm[n]);
  }
}

extern "C" SEXP latpos_resid(SEXP p, SEXP y, SEXP x, SEXP w) {
  return guard([&] {
    const cell_args a(p, y, x, w);
    if (!a.shapes_agree()) return R_NilValue;
    const int N = a.N(), M = a.M();
    const int len = count_product(N, M);  // refused beyond 2^31 - 1
    if (M == 0) return result_vector(0).sexp();
    // Each column's stretch m*N .. m*N + N - 1 of the result is empty when N = 0.
    if (N == 0) throw std::range_error("upper value must be greater than lower value");
    // Columns of Y are taken for m = 0..M-1; a missing column refuses Y.
    if (a.Y.ncol() < M) throw Rcpp::index_out_of_bounds();
    // Likewise a missing row: every column reads rows 0..N-1 of Y.
    if (a.Y.nrow() < N) throw Rcpp::index_out_of_bounds();
    result_vector r(len);
    residuals(a.P.data(), a.Y.data(), a.Y.nrow(), a.X.data(), a.w.data(), N, M, r.data());
    return r.sexp();
  });
}
