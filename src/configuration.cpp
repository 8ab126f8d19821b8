// scalora: the configuration the probabilities are computed on. License: GPL (>= 2).
#include <cfloat>
#include <cmath>
#include <vector>

#include "frame.h"

using namespace scalora;

// Given the categories A (N x K), their intercepts alpha (N) and the
// observations B (m x K), the configuration Ah (N x (K + 1)), Bh (m x (K + 1))
// whose probabilities latpos_p(Ah, Bh) are the softmax over j of
//   alpha_j - 0.5 ||A_j - B_i||^2,
// and the observations (1-based) that are far from every category in it, as
// the R code of probabilities() in R/layout.R describes. Every step is the
// one R takes for that code, rounded as R rounds it: R's column and row sums
// and its sum() accumulate in long double, its mean() makes a second pass,
// the product A (a - m) is BLAS's dgemv, x^2 is x * x and x^0.25 is pow(),
// so that this routine and the R code give the same bits.

typedef long double wide;  // R's accumulator for sums, as R is built here

// The means of the columns of X (r x c): R's colMeans().
static void column_means(const double* x, int r, int c, double* out) {
  for (idx k = 0; k < c; ++k) {
    wide s = 0.0;
    for (idx i = 0; i < r; ++i) s += x[i + k * r];
    s /= r;
    out[k] = static_cast<double>(s);
  }
}

// R's mean() of a double vector: the sum over n, corrected by the mean of
// the deviations from it.
static double mean_of(const double* x, int n) {
  wide s = 0.0;
  for (idx i = 0; i < n; ++i) s += x[i];
  s /= n;
  if (std::isfinite(static_cast<double>(s))) {
    wide t = 0.0;
    for (idx i = 0; i < n; ++i) t += (x[i] - s);
    s += t / n;
  }
  return static_cast<double>(s);
}

// R's max() of a double vector without na.rm: an NA wins over every NaN, a
// NaN over every number.
static double max_of(const double* x, int n) {
  double s = 0.0;
  bool updated = false;
  for (idx i = 0; i < n; ++i) {
    if (std::isnan(x[i])) {
      if (!R_IsNA(s)) s = x[i];
      updated = true;
    } else if (x[i] > s || !updated) {
      s = x[i];
      updated = true;
    }
  }
  return s;
}

// The first smallest of the numbers among x (NaN and NA passed over), as
// which.min() finds it; -1 where there is none.
static idx first_min(const double* x, int n) {
  idx at = -1;
  for (idx i = 0; i < n; ++i)
    if (!std::isnan(x[i]) && (at < 0 || x[i] < x[at])) at = i;
  return at;
}

// Observations further than this squared distance from the category nearest
// the origin of the extra coordinate have weights that may underflow
// (underflow_distance2 in R/layout.R, which takes them on).
static const double underflow_distance2 = 1300;

extern "C" SEXP latpos_configuration(SEXP a_, SEXP alpha_, SEXP b_) {
  return guard([&] {
    const matrix_arg A0(a_);
    const vector_arg alpha0(alpha_);
    const matrix_arg B0(b_);
    const int N = A0.nrow(), K = A0.ncol(), m = B0.nrow();
    if (B0.ncol() != K || alpha0.length() != N || N == 0)
      throw std::invalid_argument(
          "the categories, intercepts and observations do not agree");
    const int K1 = count_sum(K, 1);
    result_matrix Ah(N, K1);
    result_matrix Bh(m, K1);
    std::vector<double> A(A0.data(), A0.data() + idx(N) * K);
    std::vector<double> alpha(alpha0.data(), alpha0.data() + N);
    double* B = Bh.data();  // B, centred and scaled in place; column K stays 0
    if (idx(m) * K > 0) std::memcpy(B, B0.data(), sizeof(double) * idx(m) * K);

    // both configurations centred, alpha_j - (a - m)'A~_j taking the shift
    std::vector<double> a(K), mb(K);
    column_means(A.data(), N, K, a.data());
    column_means(B, m, K, mb.data());
    bool shifted = false, finite = true;
    for (idx k = 0; k < K; ++k) {
      shifted = shifted || a[k] != 0 || mb[k] != 0;
      finite = finite && std::isfinite(a[k]) && std::isfinite(mb[k]);
    }
    if (shifted && finite) {
      for (idx k = 0; k < K; ++k) {
        for (idx j = 0; j < N; ++j) A[j + k * N] = A[j + k * N] - a[k];
        for (idx i = 0; i < m; ++i) B[i + k * m] = B[i + k * m] - mb[k];
      }
      std::vector<double> shift(N, 0.0);  // A~ (a - m), a column at a time
      for (idx k = 0; k < K; ++k) {
        const double d = a[k] - mb[k];
        for (idx j = 0; j < N; ++j) shift[j] = shift[j] + d * A[j + k * N];
      }
      for (idx j = 0; j < N; ++j) alpha[j] = alpha[j] - shift[j];
    }

    // the scale s^2 = rms ||B_i|| / rms ||A_j||
    std::vector<double> a2(N);
    for (idx j = 0; j < N; ++j) {
      wide t = 0.0;
      for (idx k = 0; k < K; ++k) t += A[j + k * N] * A[j + k * N];
      a2[j] = static_cast<double>(t);
    }
    const double ra = mean_of(a2.data(), N);
    wide sb = 0.0;
    for (idx c = 0; c < idx(m) * K; ++c) sb += B[c] * B[c];
    const double rb = (sb > DBL_MAX ? R_PosInf : static_cast<double>(sb)) / m;
    double s = 1;
    if (ra > 0 && rb > 0 && std::isfinite(ra) && std::isfinite(rb))
      s = std::pow(rb / ra, 0.25);

    // the rest of the category term as one more dimension
    const double c = 0.5 * (1 - s * s);
    std::vector<double> q(N);
    for (idx j = 0; j < N; ++j) q[j] = alpha[j] - c * a2[j];
    const double qmax = max_of(q.data(), N);
    double* ah = Ah.data();
    for (idx k = 0; k < K; ++k)
      for (idx j = 0; j < N; ++j) ah[j + k * N] = s * A[j + k * N];
    for (idx j = 0; j < N; ++j) ah[j + K * N] = std::sqrt(2 * (qmax - q[j]));
    for (idx c2 = 0; c2 < idx(m) * K; ++c2) B[c2] = B[c2] / s;

    // the observations far from the category of the largest q
    std::vector<int> far;
    const idx j0 = first_min(ah + K * N, N);
    if (j0 >= 0) {
      for (idx i = 0; i < m; ++i) {
        wide d = 0.0;
        for (idx k = 0; k < K1; ++k) {
          const double e = B[i + k * m] - ah[j0 + k * N];
          d += e * e;
        }
        // which(!(d0 <= limit)) in R: a NaN distance compares as NA, which
        // which() leaves out
        if (static_cast<double>(d) > underflow_distance2) far.push_back(int(i + 1));
      }
    }
    const int nfar = static_cast<int>(far.size());
    return unwind_protect([&] {
      SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
      SET_VECTOR_ELT(out, 0, Ah.sexp());
      SET_VECTOR_ELT(out, 1, Bh.sexp());
      SEXP f = Rf_allocVector(INTSXP, nfar);
      SET_VECTOR_ELT(out, 2, f);
      if (nfar) std::memcpy(INTEGER(f), far.data(), sizeof(int) * nfar);
      UNPROTECT(1);
      return out;
    });
  });
}
