// scalora: linear-predictor derivatives. License: GPL (>= 2).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame.h"

using namespace scalora;

// One cell of a column of C without non-finite entries:
//   s = +0.0;  s = s + (b(i,k) - a(j,k)) * C(j + k*n, l)  for k = 0..K-1,
// with bi = b + i, aj = a + j, cj = C's column + j. With kk > 0 the count K is
// fixed at compile time (the loop over k unrolls); kk = 0 reads it from k_dim.
// Plain arithmetic is exact when a and b are finite as well: every NaN made
// from finite operands is the same default NaN, so the order of the operands
// cannot show. Otherwise `careful` keeps the first NaN (plus).
template <int kk, bool careful>
static double cell(const double* bi, int m_b, const double* aj, const double* cj, int n,
                   int k_dim) {
  const int K = kk > 0 ? kk : k_dim;
  double s = 0.0;
  for (idx k = 0; k < K; ++k) {
    const double t = (bi[k * m_b] - aj[k * n]) * cj[k * n];
    s = careful ? plus(s, t) : s + t;
  }
  return s;
}

// The plain sum for two cells at once, each lane rounded as cell() rounds it.
// The lanes are categories j, j+1 of one observation (a and c read at steps of
// n, b(i,k) in both lanes) or, `across`, observations i and i+1 (b read as a
// pair, a and c from the seam below).
template <int kk, bool across>
static pair two_cells(const double* bi, int m_b, const double* aj, const double* cj,
                      idx step, int k_dim) {
  const int K = kk > 0 ? kk : k_dim;
  pair s = splat(0.0);
  for (idx k = 0; k < K; ++k) {
    const pair bk = across ? load(bi + k * m_b) : splat(bi[k * m_b]);
    s = s + (bk - load(aj + k * step)) * load(cj + k * step);
  }
  return s;
}

// Observation i's categories from j0 on, two at a time while two remain.
template <int kk>
static void run(const double* bi, int m_b, const double* a, int n, const double* cl,
                int k_dim, idx j0, double* seg) {
  for (idx j = j0; j + 1 < n; j += 2)
    store(seg + j, two_cells<kk, false>(bi, m_b, a + j, cl + j, n, k_dim));
}

// A finite column of C with a and b finite. Observations i and i+1 own 2n
// consecutive rows, n pairs of cells: i's categories two at a time; for odd n
// the seam (i, n-1), (i+1, 0), whose a and c entries are gathered once per
// column; then i+1's categories from 1 (odd n) or 0. An odd last observation
// ends on one cell of its own.
template <int kk>
static void plain_column(const double* a, int n, const double* b, int m_b, int k_dim,
                         const double* cl, double* dl, double* seam) {
  const int K = kk > 0 ? kk : k_dim;
  const bool odd = n % 2 != 0;
  for (idx k = 0; odd && m_b > 1 && k < K; ++k) {
    seam[4 * k] = a[n - 1 + k * n];  // a(n-1,k), a(0,k), then C's two entries
    seam[4 * k + 1] = a[k * n];
    seam[4 * k + 2] = cl[n - 1 + k * n];
    seam[4 * k + 3] = cl[k * n];
  }
  idx i = 0;
  for (; i + 1 < m_b; i += 2) {
    double* seg = dl + i * n;  // the rows of observations i and i+1
    run<kk>(b + i, m_b, a, n, cl, K, 0, seg);
    if (odd) store(seg + n - 1, two_cells<kk, true>(b + i, m_b, seam, seam + 2, 4, K));
    run<kk>(b + i + 1, m_b, a, n, cl, K, odd, seg + n);
  }
  if (i == m_b) return;
  run<kk>(b + i, m_b, a, n, cl, K, 0, dl + i * n);
  if (odd) dl[i * n + n - 1] = cell<kk, false>(b + i, m_b, a + n - 1, cl + n - 1, n, K);
}

static void direct(const double* a, int n, const double* b, int m_b, int k_dim,
                   const double* cl, double* dl, bool finite_ab, double* seam) {
  if (!finite_ab) {  // one cell at a time, in plus()'s order
    for (idx i = 0; i < m_b; ++i)
      for (idx j = 0; j < n; ++j)
        dl[i * n + j] = cell<0, true>(b + i, m_b, a + j, cl + j, n, k_dim);
    return;
  }
  typedef void column(const double*, int, const double*, int, int, const double*, double*,
                      double*);
  static column* const by_k[] = {plain_column<0>, plain_column<1>, plain_column<2>,
                                 plain_column<3>};  // K = 1, 2, 3 unrolled
  by_k[k_dim <= 3 ? k_dim : 0](a, n, b, m_b, k_dim, cl, dl, seam);
}

// The phi block: for pair r = i*n + j and column l,
//   D(r, l) = sum over m = 0..n-1, k = 0..K-1 of T(m,k) * C(m + k*n, l)
// from s = +0.0, where T holds b(i,k) - a(j,k) in row j and +0.0 elsewhere.
// A term T(m,k) * C with m != j is (+0.0) * C: a signed zero for finite C, and
// adding a signed zero to s changes nothing (s never becomes -0.0 from +0.0,
// and a NaN s keeps its payload). Only the row-j terms and the terms 0 * C for
// non-finite C (a NaN) therefore have to be added, still in the order m, then
// k. A column of C without a non-finite entry takes the direct route above.
// Every cell is written exactly once, on either route.
static void phi_block(const double* a, int n, const double* b, int m_b, int k_dim,
                      const double* c, int p, double* d, std::vector<double>& nan_term,
                      std::vector<int>& nan_row, std::vector<double>& seam) {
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
      direct(a, n, b, m_b, k_dim, cl, dl, finite_ab, seam.data());
      continue;
    }
    for (idx i = 0; i < m_b; ++i)
      for (idx j = 0; j < n; ++j) {
        double s = 0.0;
        int u = 0;
        for (; u < bad && nan_row[u] < j; ++u) s = plus(s, nan_term[u]);  // rows m < j
        for (idx k = 0; k < k_dim; ++k)
          s = plus(s, times(b[i + k * m_b] - a[j + k * n], cl[j + k * n]));  // row j
        while (u < bad && nan_row[u] == j) ++u;         // row j's own entries are above
        for (; u < bad; ++u) s = plus(s, nan_term[u]);  // rows m > j
        dl[i * n + j] = s;
      }
  }
}

// The beta block: column k holds a(j,k) in every row of pair order, a's column
// k repeated m_b times. It is written once and then copied onto the rest of the
// column, each copy doubling the length written.
static void beta_block(const double* a, int n, int m_b, int k_dim, double* d) {
  const idx rows = static_cast<idx>(m_b) * n;
  if (rows == 0) return;
  for (idx k = 0; k < k_dim; ++k) {
    double* col = d + k * rows;
    std::memcpy(col, a + k * n, sizeof(double) * n);
    for (idx done = n; done < rows; done *= 2)
      std::memcpy(col + done, col, sizeof(double) * std::min(done, rows - done));
  }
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
  result_matrix D(rows, cols, unset_cells());  // both blocks write every cell
  std::vector<double> nan_term(static_cast<size_t>(N) * K);  // scratch for one column
  std::vector<int> nan_row(static_cast<size_t>(N) * K);
  std::vector<double> seam(N % 2 != 0 && M > 1 ? 4 * static_cast<size_t>(K) : 0);
  phi_block(A.data(), N, B.data(), M, K, C.data(), P, D.data(), nan_term, nan_row, seam);
  if (with_beta) beta_block(A.data(), N, M, K, D.data() + static_cast<idx>(rows) * P);
  return D.sexp();
}

extern "C" SEXP d_eta_d_phi(SEXP a, SEXP b, SEXP c) {
  return guard([&] { return derivatives(a, b, c, false); });
}

extern "C" SEXP d_eta_d_phibeta(SEXP a, SEXP b, SEXP c) {
  return guard([&] { return derivatives(a, b, c, true); });
}
