// scalora: a chunk's expected information from the structure of its design. License: GPL (>= 2).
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

extern "C" SEXP latpos_information(SEXP a_, SEXP b_, SEXP x_, SEXP p_, SEXP s_,
                                   SEXP intercepts_) {
  return guard([&] {
    const matrix_arg A(a_);
    const matrix_arg B(b_);
    const matrix_arg P(p_);
    const vector_arg s(s_);
    const bool covariates = !Rf_isNull(x_);
    const vector_arg icpt(intercepts_);
    if (icpt.length() != 1 || !(icpt[0] == 0 || icpt[0] == 1))
      throw std::invalid_argument("'intercepts' must be TRUE or FALSE");
    const bool intercepts = icpt[0] == 1;
    const int N = A.nrow(), K = A.ncol(), m = B.nrow();
    if (N == 0 || B.ncol() != K || P.nrow() != N || P.ncol() != m || s.length() != m)
      throw std::invalid_argument(
          "the categories, observations, probabilities and weights do not agree");
    std::unique_ptr<const matrix_arg> Xarg;
    if (covariates) Xarg.reset(new matrix_arg(x_));
    if (covariates && Xarg->nrow() != m)
      throw std::invalid_argument("the covariates and the observations do not agree");
    const int p = covariates ? Xarg->ncol() : 0;
    const double* z = covariates ? Xarg->data() : nullptr;
    auto Z = [&](idx i, idx c) { return z[i + c * m]; };
    const int nA = count_product(N, K), nG = count_product(p, K);
    const int nF = count_sum(count_sum(nA, nG), intercepts ? N : 0);
    const idx ia = idx(nA) + nG;  // alpha_1's row
    result_matrix I(nF, nF);
    std::vector<double> U(size_t(m) * size_t(nF), 0.0);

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
          U[i + (k * N + j) * m] = root * (pij * d[k]);
        }
        // A(j, k) with A(j, l), l >= k
        for (idx k = 0; k < K; ++k)
          for (idx l = k; l < K; ++l) at(k * N + j, l * N + j) += qij * d[k] * d[l];
        if (intercepts) {
          const idx r = ia + j;
          for (idx k = 0; k < K; ++k) at(k * N + j, r) += qij * d[k];
          at(r, r) += qij;
          U[i + r * m] = root * pij;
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
        for (idx c = 0; c < p; ++c) U[i + (nA + k * p + c) * m] = root * (Z(i, c) * pa[k]);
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
    // updates: I = F - U'U there, then mirrored
    if (m > 0) {
      const double minus = -1.0, one = 1.0;
      F77_CALL(dsyrk)("U", "T", &nF, &m, &minus, U.data(), &m, &one, F, &nF FCONE FCONE);
    }
    for (idx c = 0; c < nF; ++c)
      for (idx r = c + 1; r < nF; ++r) at(r, c) = at(c, r);
    return I.sexp();
  });
}
