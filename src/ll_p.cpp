// scalora: log-likelihood contributions. License: GPL (>= 2).
#include <cmath>

#include "frame.h"

using namespace scalora;

// l(n, m) = ((w[m] * y(n, m)) * x(n, m)) * log p(n, m): the weight times the
// observation, that times the cell factor, the product times the logarithm,
// each rounded on its own; one logarithm per cell, std::log as R's log() uses.
// A zero probability gets no special treatment (0 * log 0 is NaN). Cells are
// independent, so they are visited column by column for contiguous loads and
// stores; y is read with its own row count as column stride.
static void contributions(const double* p, const double* y, idx y_rows, const double* x,
                          const double* w, int n_rows, int m_cols,
                          double* __restrict__ l) {
  for (idx m = 0; m < m_cols; ++m) {
    const double wm = w[m];
    const double* pm = p + m * n_rows;
    const double* ym = y + m * y_rows;
    const double* xm = x + m * n_rows;
    double* lm = l + m * n_rows;
    for (idx n = 0; n < n_rows; ++n)
      lm[n] = times(times(times(wm, ym[n]), xm[n]), std::log(pm[n]));
  }
}

extern "C" SEXP ll_p(SEXP p, SEXP y, SEXP x, SEXP w) {
  return guard([&] {
    const cell_args a(p, y, x, w);
    if (!a.shapes_agree()) return R_NilValue;
    const int N = a.N(), M = a.M();
    count_product(N, M);  // the result's cell count, refused beyond 2^31 - 1
    // Rows of Y are taken for n = 0..N-1 whatever M is; a missing row refuses Y.
    if (a.Y.nrow() < N) throw Rcpp::index_out_of_bounds();
    // Likewise a missing column, wherever a cell of it would be read.
    if (N > 0 && a.Y.ncol() < M) throw Rcpp::index_out_of_bounds();
    result_matrix L(N, M);
    contributions(a.P.data(), a.Y.data(), a.Y.nrow(), a.X.data(), a.w.data(), N, M,
                  L.data());
    return L.sexp();
  });
}
