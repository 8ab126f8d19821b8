// scalora: latent-position probabilities. License: GPL (>= 2).
#include "frame.h"

#include <cmath>

using namespace scalora;

// r(n, m) = exp(-sum_k ((a(n,k) - b(m,k))^2 * 0.5)), each column then divided
// by its own sum. The order inside a cell is fixed: d = a - b, t = d*d,
// t = t*0.5, s = s + t from s = +0.0 in increasing k, then exp(-s). Cells are
// independent, so a column is made in three passes over contiguous storage:
// the exponents -s, two cells at a time; the weights and their sum, which is
// complete before any cell of the column is divided; the divisions, two at a
// time. Where A and B are finite, no NaN can arise before a column sum of zero
// (squares are never negative, so no infinity meets its opposite), and plain
// sums stand in for plus().
template <bool careful>
static double exponent(const double* a, int n_a, idx n, const double* bm, int m_b,
                       int k_dim) {
  double s = 0.0;
  for (idx k = 0; k < k_dim; ++k) {
    const double d = a[n + k * n_a] - bm[k * m_b];
    double t = d * d;
    t = t * 0.5;
    s = careful ? plus(s, t) : s + t;
  }
  return -s;
}

// With kk > 0 the dimension K is fixed at compile time, so the loop over k
// unrolls; kk = 0 reads it from k_dim.
template <int kk, bool careful>
static void probabilities(const double* a, int n_a, const double* b, int m_b,
                          int k_dim, double* r) {
  if (kk > 0) k_dim = kk;
  const idx pairs = n_a & ~idx(1);
  for (idx m = 0; m < m_b; ++m) {
    double* col = r + m * n_a;
    for (idx n = 0; n < pairs; n += 2) {
      pair s = splat(0.0);
      for (idx k = 0; k < k_dim; ++k) {
        const pair d = load(a + n + k * n_a) - splat(b[m + k * m_b]);
        pair t = d * d;
        t = t * splat(0.5);
        s = careful ? plus(s, t) : s + t;
      }
      store(col + n, -s);
    }
    if (pairs < n_a) col[pairs] = exponent<careful>(a, n_a, pairs, b + m, m_b, k_dim);
    double c = 0.0;
    for (idx n = 0; n < n_a; ++n) {
      col[n] = std::exp(col[n]);
      c = careful ? plus(c, col[n]) : c + col[n];
    }
    const pair cc = splat(c);
    for (idx n = 0; n < pairs; n += 2) store(col + n, load(col + n) / cc);
    if (pairs < n_a) col[pairs] = col[pairs] / c;
  }
}

static void probabilities(const double* a, int n_a, const double* b, int m_b,
                          int k_dim, double* r) {
  if (!all_finite(a, idx(n_a) * k_dim) || !all_finite(b, idx(m_b) * k_dim))
    return probabilities<0, true>(a, n_a, b, m_b, k_dim, r);
  switch (k_dim) {
    case 1:
      return probabilities<1, false>(a, n_a, b, m_b, 1, r);
    case 2:
      return probabilities<2, false>(a, n_a, b, m_b, 2, r);
    case 3:
      return probabilities<3, false>(a, n_a, b, m_b, 3, r);
    default:
      return probabilities<0, false>(a, n_a, b, m_b, k_dim, r);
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
