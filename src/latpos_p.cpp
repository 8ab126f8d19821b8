// scalora: latent-position probabilities. License: GPL (>= 2).
#include "frame.h"

#include <cmath>

using namespace scalora;

// r(n, m) = exp(-sum_k ((a(n,k) - b(m,k))^2 * 0.5)), each column then divided
// by its own sum. The order inside a cell is fixed: d = a - b, t = d*d,
// t = t*0.5, s = s + t from s = +0.0 in increasing k, then exp(-s). Cells are
// independent, so they are visited column by column for contiguous stores,
// and the column sum is gathered as the weights are made; it is complete
// before any cell of its column is divided.
static void probabilities(const double* a, int n_a, const double* b, int m_b,
                          int k_dim, double* r) {
  for (idx m = 0; m < m_b; ++m) {
    double* col = r + m * n_a;
    double c = 0.0;
    for (idx n = 0; n < n_a; ++n) {
      double s = 0.0;
      for (idx k = 0; k < k_dim; ++k) {
        const double d = a[n + k * n_a] - b[m + k * m_b];
        double t = d * d;
        t = t * 0.5;
        s = plus(s, t);
      }
      col[n] = std::exp(-s);
      c = plus(c, col[n]);
    }
    for (idx n = 0; n < n_a; ++n) col[n] = col[n] / c;
  }
}

extern "C" SEXP latpos_p(SEXP a, SEXP b) {
  return guard([&] {
    const matrix_arg A(a);
    const matrix_arg B(b);
    if (A.ncol() != B.ncol()) return R_NilValue;
    result_matrix R(A.nrow(), B.nrow());
    probabilities(A.data(), A.nrow(), B.data(), B.nrow(), A.ncol(), R.data());
    return R.sexp();
  });
}
