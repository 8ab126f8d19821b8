// scalora: a chunk's information and its scores' outer products, from the design's structure. License: GPL (>= 2).
#define USE_FC_LEN_T
#include <cmath>
#include <memory>
#include <vector>

#include "frame.h"

#include <R_ext/BLAS.h>

using namespace scalora;

// The information of m units at B (m x K) with probabilities P (N x m) and
// weights s (m) in the categories' positions A (N x K),
//   I = sum_i s_i X_i' (diag(p_i) - p_i p_i') X_i,
// in the full parameters theta = (vec A, vec Gamma, alpha): Gamma's p x K
// entries only where the covariates x (m x p, centred; B = x Gamma) are given
// (NULL for known positions), alpha's N only with intercepts. Row j of X_i
// holds b_i - a_j in category j's K entries of A, z_ic a_jk at Gamma(c, k) and
// 1 at alpha_j, so that with u_i = X_i' p_i
//   X_i' W_i X_i / s_i = sum_j p_ij x_ij x_ij' - u_i u_i'.
// The first term F is made of N x K sums over the units, block by block as
// information.R's opening comment lists them; the second is U'U for the rows
// sqrt(s_i) u_i' of U, one BLAS-3 product (dsyrk). O(m q^2) in all, where the
// design itself would take O(m N q (N + q)). Gives F - U'U (nF x nF,
// symmetric); information.R takes it to the layout's psi.
//
// With few parameters (nF <= small_outer) U'U is summed here instead, in the
// order of the reference BLAS's dsyrk, each entry's products added unit by
// unit from zero and the sum then taken from F, so that the bits are that
// routine's; a block of four units is added to each entry at a time, which
// reads and writes it once a block. At that size a BLAS-3 kernel's blocking
// gains nothing, and the reference routine's dot products, each a chain of
// dependent additions over all the units, take several times as long.
static const int small_outer = 32;

// G += sum of the rows u_r' u_r (r < rows) of the block Ub (rows x n, a row
// per unit), on and above the diagonal of G (n x n), the rows in order.
static void add_outer_block(const double* Ub, int rows, int n, double* G) {
  for (idx c = 0; c < n; ++c) {
    double* g = G + c * n;
    if (rows == 4) {
      const double* u0 = Ub;
      const double* u1 = Ub + n;
      const double* u2 = Ub + 2 * idx(n);
      const double* u3 = Ub + 3 * idx(n);
      const double c0 = u0[c], c1 = u1[c], c2 = u2[c], c3 = u3[c];
      for (idx r = 0; r <= c; ++r)
        g[r] = (((g[r] + u0[r] * c0) + u1[r] * c1) + u2[r] * c2) + u3[r] * c3;
    } else {
      for (int b = 0; b < rows; ++b) {
        const double* u = Ub + b * idx(n);
        const double cb = u[c];
        for (idx r = 0; r <= c; ++r) g[r] = g[r] + u[r] * cb;
      }
    }
  }
}

// The flag `intercepts` (TRUE or FALSE).
static bool flag_of(SEXP intercepts_) {
  const vector_arg icpt(intercepts_);
  if (icpt.length() != 1 || !(icpt[0] == 0 || icpt[0] == 1))
    throw std::invalid_argument("'intercepts' must be TRUE or FALSE");
  return icpt[0] == 1;
}

// The covariates x (m x p), or none for known positions (NULL).
static std::unique_ptr<const matrix_arg> covariates_of(SEXP x_, int m) {
  std::unique_ptr<const matrix_arg> X;
  if (Rf_isNull(x_)) return X;
  X.reset(new matrix_arg(x_));
  if (X->nrow() != m)
    throw std::invalid_argument("the covariates and the observations do not agree");
  return X;
}

extern "C" SEXP latpos_information(SEXP a_, SEXP b_, SEXP x_, SEXP p_, SEXP s_,
                                   SEXP intercepts_) {
  return guard([&] {
    const matrix_arg A(a_);
    const matrix_arg B(b_);
    const matrix_arg P(p_);
    const vector_arg s(s_);
    const bool intercepts = flag_of(intercepts_);
    const int N = A.nrow(), K = A.ncol(), m = B.nrow();
    if (N == 0 || B.ncol() != K || P.nrow() != N || P.ncol() != m || s.length() != m)
      throw std::invalid_argument(
          "the categories, observations, probabilities and weights do not agree");
    const std::unique_ptr<const matrix_arg> Xarg = covariates_of(x_, m);
    const int p = Xarg ? Xarg->ncol() : 0;
    const double* z = Xarg ? Xarg->data() : nullptr;
    auto Z = [&](idx i, idx c) { return z[i + c * m]; };
    const int nA = count_product(N, K), nG = count_product(p, K);
    const int nF = count_sum(count_sum(nA, nG), intercepts ? N : 0);
    const idx ia = idx(nA) + nG;  // alpha_1's row
    result_matrix I(nF, nF);
    // the rows sqrt(s_i) u_i': all of U (m x nF) for dsyrk, or a block of
    // four units (a row each) added to G as it fills
    const bool small = nF <= small_outer;
    std::vector<double> U(small ? size_t(4) * size_t(nF) : size_t(m) * size_t(nF), 0.0);
    std::vector<double> G(small ? size_t(nF) * size_t(nF) : 0, 0.0);
    int filled = 0;
    auto u_at = [&](idx i, idx col) -> double& {
      return small ? U[filled * idx(nF) + col] : U[i + col * m];
    };

    double* F = I.data();
    const idx ld = nF;
    auto at = [&](idx r, idx c) -> double& { return F[r + c * ld]; };
    // sum_i s_i p_ij (b_ik - a_jk) z_ic, (j, k, c), for A with Gamma
    std::vector<double> T(size_t(nA) * p, 0.0);
    // sum_i s_i p_ij z_ic, (j, c), for alpha with Gamma
    std::vector<double> Sz(size_t(N) * p, 0.0);
    std::vector<double> d(K), w(size_t(K) * K), pa(K);
    for (idx i = 0; i < m; ++i) {
      const double si = s[i], root = std::sqrt(si);
      const double* pi = P.data() + i * N;
      std::fill(w.begin(), w.end(), 0.0);
      std::fill(pa.begin(), pa.end(), 0.0);
      for (idx j = 0; j < N; ++j) {
        const double pij = pi[j], qij = si * pij;
        for (idx k = 0; k < K; ++k) {
          d[k] = B(i, k) - A(j, k);
          pa[k] += pij * A(j, k);
          u_at(i, k * N + j) = root * (pij * d[k]);
        }
        // A(j, k) with A(j, l), l >= k
        for (idx k = 0; k < K; ++k)
          for (idx l = k; l < K; ++l) at(k * N + j, l * N + j) += qij * d[k] * d[l];
        if (intercepts) {
          const idx r = ia + j;
          for (idx k = 0; k < K; ++k) at(k * N + j, r) += qij * d[k];
          at(r, r) += qij;
          u_at(i, r) = root * pij;
        }
        if (p) {
          for (idx k = 0; k < K; ++k)
            for (idx l = k; l < K; ++l) w[k + l * K] += pij * A(j, k) * A(j, l);
          for (idx c = 0; c < p; ++c) {
            const double qz = qij * Z(i, c);
            Sz[j + c * N] += qz;
            for (idx k = 0; k < K; ++k) T[(k * N + j) + c * nA] += qz * d[k];
          }
        }
      }
      // Gamma(c, k) with Gamma(e, l): s_i z_ic z_ie sum_j p_ij a_jk a_jl, on
      // and above the diagonal (l > k, or l = k and e >= c)
      for (idx k = 0; k < K; ++k)
        for (idx l = k; l < K; ++l)
          for (idx c = 0; c < p; ++c) {
            const double szw = si * Z(i, c) * w[k + l * K];
            for (idx e = l == k ? c : 0; e < p; ++e)
              at(nA + k * p + c, nA + l * p + e) += szw * Z(i, e);
          }
      for (idx k = 0; k < K; ++k)
        for (idx c = 0; c < p; ++c) u_at(i, nA + k * p + c) = root * (Z(i, c) * pa[k]);
      if (small && (++filled == 4 || i == m - 1)) {
        add_outer_block(U.data(), filled, nF, G.data());
        filled = 0;
      }
    }
    // A(j, k) with Gamma(c, l): a_jl T(j, k, c); alpha_j with Gamma(c, l): a_jl Sz(j, c)
    for (idx j = 0; j < N; ++j)
      for (idx l = 0; l < K; ++l)
        for (idx c = 0; c < p; ++c) {
          const idx g = nA + l * p + c;
          for (idx k = 0; k < K; ++k) at(k * N + j, g) = A(j, l) * T[(k * N + j) + c * nA];
          if (intercepts) at(g, ia + j) = A(j, l) * Sz[j + c * N];
        }

    // F's blocks are written on and above the diagonal, the triangle dsyrk
    // updates: I = F - U'U there (dsyrk's -1 * sum + 1 * F), then mirrored
    if (small) {
      for (idx c = 0; c < nF; ++c)
        for (idx r = 0; r <= c; ++r) at(r, c) = -G[r + c * ld] + at(r, c);
    } else if (m > 0) {
      const double minus = -1.0, one = 1.0;
      F77_CALL(dsyrk)("U", "T", &nF, &m, &minus, U.data(), &m, &one, F, &nF FCONE FCONE);
    }
    for (idx c = 0; c < nF; ++c)
      for (idx r = c + 1; r < nF; ++r) at(r, c) = at(c, r);
    return I.sexp();
  });
}

// The outer products of the observations' weighted scores of m units at B
// (the middle of the robust sandwich): the sum over the cells (j, i) with
// V(j, i) > 0 (V N x m, in the order of the cells) of V(j, i) u_ij u_ij',
// u_ij = X_i' (e_j - p_i) the score of one observation of unit i in category
// j. In the full parameters it is the row of U above with r = e_j - p_i in
// place of p_i (the terms of the design constant over j cancel, r summing
// to zero): with pr = sqrt(V(j, i)) r,
//   pr_l (b_ik - a_lk)  at A(l, k),
//   z_ic (A' pr)_k      at Gamma(c, k),
//   pr_l                at alpha_l   (with intercepts),
// made a cell at a time and added as latpos_information adds U'U: four rows
// at a time with few parameters, by dsyrk on blocks of rows otherwise.
// O(q^2) per cell, without the design. Gives the nF x nF sum, symmetric, in
// the full parameters of latpos_information.
static const int meat_block = 1024;  // rows of U per dsyrk, with many parameters

extern "C" SEXP latpos_meat(SEXP a_, SEXP b_, SEXP x_, SEXP p_, SEXP v_, SEXP intercepts_) {
  return guard([&] {
    const matrix_arg A(a_);
    const matrix_arg B(b_);
    const matrix_arg P(p_);
    const matrix_arg V(v_);
    const bool intercepts = flag_of(intercepts_);
    const int N = A.nrow(), K = A.ncol(), m = B.nrow();
    if (N == 0 || B.ncol() != K || P.nrow() != N || P.ncol() != m || V.nrow() != N ||
        V.ncol() != m)
      throw std::invalid_argument(
          "the categories, observations, probabilities and cells do not agree");
    const std::unique_ptr<const matrix_arg> Xarg = covariates_of(x_, m);
    const int p = Xarg ? Xarg->ncol() : 0;
    const double* z = Xarg ? Xarg->data() : nullptr;
    const int nA = count_product(N, K), nG = count_product(p, K);
    const int nF = count_sum(count_sum(nA, nG), intercepts ? N : 0);
    const idx ia = idx(nA) + nG;
    result_matrix G(nF, nF);
    double* g = G.data();
    const bool small = nF <= small_outer;
    const int rows = small ? 4 : meat_block;
    // a block of rows of U: a row per cell, row-major with few parameters
    // (add_outer_block()), column-major for dsyrk otherwise
    std::vector<double> U(size_t(rows) * size_t(nF), 0.0);
    int filled = 0;
    auto flush = [&] {
      if (!filled) return;
      if (small) {
        add_outer_block(U.data(), filled, nF, g);
      } else {
        const double one = 1.0;
        F77_CALL(dsyrk)("U", "T", &nF, &filled, &one, U.data(), &rows, &one, g, &nF FCONE
                        FCONE);
      }
      filled = 0;
    };
    auto u_at = [&](idx col) -> double& {
      return small ? U[filled * idx(nF) + col] : U[filled + col * idx(rows)];
    };
    std::vector<double> pr(N), pa(K);
    for (idx i = 0; i < m; ++i) {
      const double* pi = P.data() + i * N;
      const double* vi = V.data() + i * N;
      for (idx j0 = 0; j0 < N; ++j0) {
        const double v = vi[j0];
        if (!(v > 0)) continue;
        const double root = std::sqrt(v);
        for (idx l = 0; l < N; ++l) pr[l] = ((l == j0 ? 1.0 : 0.0) - pi[l]) * root;
        std::fill(pa.begin(), pa.end(), 0.0);
        for (idx k = 0; k < K; ++k) {
          const double bk = B(i, k);
          for (idx l = 0; l < N; ++l) {
            u_at(k * N + l) = pr[l] * (bk - A(l, k));
            pa[k] += pr[l] * A(l, k);
          }
        }
        for (idx k = 0; k < K; ++k)
          for (idx c = 0; c < p; ++c) u_at(nA + k * p + c) = z[i + c * m] * pa[k];
        if (intercepts)
          for (idx l = 0; l < N; ++l) u_at(ia + l) = pr[l];
        if (++filled == rows) flush();
      }
    }
    flush();
    for (idx c = 0; c < nF; ++c)
      for (idx r = c + 1; r < nF; ++r) g[r + c * nF] = g[c + r * nF];
    return G.sexp();
  });
}
