// scalora: linear-predictor derivatives. License: GPL (>= 2).
#include <cmath>
#include <vector>

#include "frame.h"

using namespace scalora;

// A pair's sum over a column of C without non-finite entries:
//   s = +0.0;  s = s + (b(i,k) - a(j,k)) * C(j + k*n, l)  for k = 0..K-1,
// stored for the n pairs of observation i at once. With kk > 0 the count K is
// fixed at compile time (the loop over k unrolls); kk = 0 reads it from k_dim.
// Plain arithmetic is exact when a and b are finite as well: every NaN made
// from finite operands is the same default NaN, so the order of the operands
// cannot show. Otherwise `careful` keeps the first NaN (plus, times).
template <int kk, bool careful>
static void direct_column(const double* a, int n, const double* b, int m_b, int k_dim,
                          const double* cl, double* dl) {
  const int K = kk > 0 ? kk : k_dim;
  for (idx i = 0; i < m_b; ++i) {
    double* seg = dl + i * n;  // observation i's row block
    for (idx j = 0; j < n; ++j) {
      double s = 0.0;
      for (idx k = 0; k < K; ++k) {
        const double t = (b[i + k * m_b] - a[j + k * n]) * cl[j + k * n];
        s = careful ? plus(s, t) : s + t;
      }
      seg[j] = s;
    }
  }
}

static void direct(const double* a, int n, const double* b, int m_b, int k_dim,
                   const double* cl, double* dl, bool finite_ab) {
  if (!finite_ab) return direct_column<0, true>(a, n, b, m_b, k_dim, cl, dl);
  switch (k_dim) {
    case 1:
      return direct_column<1, false>(a, n, b, m_b, 1, cl, dl);
    case 2:
      return direct_column<2, false>(a, n, b, m_b, 2, cl, dl);
    case 3:
      return direct_column<3, false>(a, n, b, m_b, 3, cl, dl);
    default:
      return direct_column<0, false>(a, n, b, m_b, k_dim, cl, dl);
  }
}

// The phi block: for pair r = i*n + j and column l,
//   D(r, l) = sum over m = 0..n-1, k = 0..K-1 of T(m,k) * C(m + k*n, l)
// from s = +0.0, where T holds b(i,k) - a(j,k) in row j and +0.0 elsewhere.
// A term T(m,k) * C with m != j is (+0.0) * C: a signed zero for finite C, and
// adding a signed zero to s changes nothing (s never becomes -0.0 from +0.0,
// and a NaN s keeps its payload). Only the row-j terms and the terms 0 * C for
// non-finite C (a NaN) therefore have to be added, still in the order m, then
// k. A column of C without a non-finite entry takes the direct route above.
static void phi_block(const double* a, int n, const double* b, int m_b, int k_dim,
                      const double* c, int p, double* d, std::vector<double>& nan_term,
                      std::vector<int>& nan_row) {
  const idx rows = static_cast<idx>(m_b) * n;
  const idx nk = static_cast<idx>(n) * k_dim;
  const bool finite_ab =
      all_finite(a, nk) && all_finite(b, static_cast<idx>(m_b) * k_dim);
  for (idx l = 0; l < p; ++l) {
    const double* cl = c + l * nk;
    double* dl = d + l * rows;
    // the terms 0 * C(q, l) that are NaN, in summation order (row m, then k)
    int bad = 0;
    for (idx mm = 0; mm < n; ++mm)
      for (idx k = 0; k < k_dim; ++k) {
        const double v = cl[mm + k * n];
        if (!std::isfinite(v)) {
          nan_term[bad] = 0.0 * v;
          nan_row[bad] = static_cast<int>(mm);
          ++bad;
        }
      }
    if (bad == 0) {
      direct(a, n, b, m_b, k_dim, cl, dl, finite_ab);
      continue;
    }
    for (idx i = 0; i < m_b; ++i)
      for (idx j = 0; j < n; ++j) {
        double s = 0.0;
        int u = 0;
        for (; u < bad && nan_row[u] < j; ++u) s = plus(s, nan_term[u]);  // rows m < j
        for (idx k = 0; k < k_dim; ++k)
          s = plus(s, times(b[i + k * m_b] - a[j + k * n], cl[j + k * n]));  // row j
        while (u < bad && nan_row[u] == j) ++u;        // row j's own entries are above
        for (; u < bad; ++u) s = plus(s, nan_term[u]);  // rows m > j
        dl[i * n + j] = s;
      }
  }
}

// The beta block: column k holds a(j,k) in every row of pair order.
static void beta_block(const double* a, int n, int m_b, int k_dim, double* d) {
  const idx rows = static_cast<idx>(m_b) * n;
  for (idx k = 0; k < k_dim; ++k)
    for (idx i = 0; i < m_b; ++i)
      for (idx j = 0; j < n; ++j) d[k * rows + i * n + j] = a[j + k * n];
}

// Both entry points: A (N x K), B (M x K), C (N*K x P); the result has M*N rows in
// pair order and P columns, followed by K beta columns when `with_beta`.
static SEXP derivatives(SEXP a, SEXP b, SEXP c, bool with_beta) {
  const matrix_arg A(a);
  const matrix_arg B(b);
  const matrix_arg C(c);
  if (A.ncol() != B.ncol()) return R_NilValue;
  const int N = A.nrow(), K = A.ncol(), M = B.nrow(), P = C.ncol();
  if (static_cast<long long>(N) * K != C.nrow()) return R_NilValue;
  const int rows = count_product(M, N);
  const int cols = with_beta ? count_sum(P, K) : P;
  result_matrix D(rows, cols);
  std::vector<double> nan_term(static_cast<size_t>(N) * K);  // scratch for one column
  std::vector<int> nan_row(static_cast<size_t>(N) * K);
  phi_block(A.data(), N, B.data(), M, K, C.data(), P, D.data(), nan_term, nan_row);
  if (with_beta) beta_block(A.data(), N, M, K, D.data() + static_cast<idx>(rows) * P);
  return D.sexp();
}

extern "C" SEXP d_eta_d_phi(SEXP a, SEXP b, SEXP c) {
  return guard([&] { return derivatives(a, b, c, false); });
}

extern "C" SEXP d_eta_d_phibeta(SEXP a, SEXP b, SEXP c) {
  return guard([&] { return derivatives(a, b, c, true); });
}
