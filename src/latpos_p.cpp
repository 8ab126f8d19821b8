// scalora: latent-position probabilities. License: GPL (>= 2).
#include "frame.h"

#include <cmath>

using namespace scalora;

// r(n, m) = exp(-sum_k ((a(n,k) - b(m,k))^2 * 0.5)), each column then divided
// by its own sum. The order inside a cell is fixed: d = a - b, t = d*d,
// t = t*0.5, s = s + t from s = +0.0 in increasing k, then exp(-s). Cells are
// independent, so they are visited column by column for contiguous stores;
// the exponents of a column are formed first and exponentiated in one pass.
static void probabilities(const double* a, int n_a, const double* b, int m_b,
                          int k_dim, double* r) {
  for (idx m = 0; m < m_b; ++m) {
    double* col = r + m * n_a;
    for (idx n = 0; n < n_a; ++n) col[n] = 0.0;
    for (idx k = 0; k < k_dim; ++k) {
      const double* ak = a + k * n_a;
      const double bk = b[m + k * m_b];
      for (idx n = 0; n < n_a; ++n) {
        const double d = ak[n] - bk;
        double t = d * d;
        t = t * 0.5;
        col[n] = plus(col[n], t);
      }
    }
    for (idx n = 0; n < n_a; ++n) col[n] = std::exp(-col[n]);
    double c = 0.0;  // column sum, complete before any division
    for (idx n = 0; n < n_a; ++n) c = plus(c, col[n]);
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
