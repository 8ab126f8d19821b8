// scalora: the sums that fingerprint a factor response's data. License: GPL (>= 2).
#include <algorithm>
#include <cfloat>
#include <climits>
#include <vector>

#include "frame.h"

using namespace scalora;

// The sums of data_fingerprint() in R/units.R for a response of category
// codes y (1..N) with weights w (NULL for ones) and covariate (or position)
// columns x (a double matrix, or a list of double vectors), taken in blocks
// of `block` rows as that R code takes them, rounded as R rounds them:
//   r_i = (i * 0.6180339887498949) %% 1, i the row's number (1-based);
//   response: per block, rowsum(cbind(1, r), y), which adds in double in
//             the order of the rows, then added to the total in double;
//   weights:  per block, sum(w) and sum(w * r), R's sum() in long double,
//             then added to the totals in double;
//   x:        per block and column, sum(x) and sum(x * r) likewise.
// So that this pass and the R code give the same bits, in one pass over the
// data where the R code copies each block's rows first. Gives
// list(response (2 x N), weights (2), x (2 x p)).

typedef long double wide;  // R's accumulator for sum(), as R is built here

// R's sum() of doubles: the long double total, infinite where it passes the
// largest double.
static double r_sum(wide s) {
  if (s > DBL_MAX) return R_PosInf;
  if (s < -DBL_MAX) return R_NegInf;
  return static_cast<double>(s);
}

// The double vectors of the columns of x, each of `rows` entries.
static std::vector<const double*> columns_of(SEXP x_, idx rows) {
  std::vector<const double*> cols;
  if (TYPEOF(x_) == VECSXP) {
    const idx p = Rf_xlength(x_);
    for (idx k = 0; k < p; ++k) {
      const SEXP v = VECTOR_ELT(x_, k);
      if (TYPEOF(v) != REALSXP || Rf_xlength(v) != rows)
        throw std::invalid_argument("a covariate column is not a double vector of every row");
      read_r(v, [&] { cols.push_back(REAL_RO(v)); });
    }
    return cols;
  }
  if (TYPEOF(x_) != REALSXP || !Rf_isMatrix(x_))
    throw std::invalid_argument("the covariates are neither a double matrix nor a list");
  int nr = 0, p = 0;
  const SEXP dim = Rf_getAttrib(x_, R_DimSymbol);
  read_r(dim, [&] {
    nr = INTEGER_ELT(dim, 0);
    p = INTEGER_ELT(dim, 1);
  });
  if (nr != rows) throw std::invalid_argument("the covariates do not have a row for every unit");
  const double* base = nullptr;
  read_r(x_, [&] { base = REAL_RO(x_); });
  for (idx k = 0; k < p; ++k) cols.push_back(base + k * rows);
  return cols;
}

extern "C" SEXP latpos_fingerprint(SEXP y_, SEXP w_, SEXP x_, SEXP N_, SEXP block_) {
  return guard([&] {
    const vector_arg N_arg(N_), block_arg(block_);
    if (N_arg.length() != 1 || block_arg.length() != 1)
      throw std::invalid_argument("N and block must be single numbers");
    const double Nd = N_arg[0], bd = block_arg[0];
    if (!(Nd >= 1 && Nd < double(INT_MAX) && bd >= 1 && bd < double(INT_MAX)))
      throw std::invalid_argument("the categories N or the block are out of range");
    const int N = static_cast<int>(Nd);
    const idx block = static_cast<idx>(bd);
    if (TYPEOF(y_) != INTSXP) throw std::invalid_argument("the response is not a vector of codes");
    const idx M = Rf_xlength(y_);
    if (M >= idx(INT_MAX)) throw std::invalid_argument("too many rows");
    const int* y = nullptr;
    read_r(y_, [&] { y = INTEGER_RO(y_); });
    const double* w = nullptr;
    if (!Rf_isNull(w_)) {
      if (TYPEOF(w_) != REALSXP || Rf_xlength(w_) != M)
        throw std::invalid_argument("the weights are not a double vector of every row");
      read_r(w_, [&] { w = REAL_RO(w_); });
    }
    const std::vector<const double*> cols = columns_of(x_, M);
    const idx p = static_cast<idx>(cols.size());

    result_matrix resp(2, N);
    result_matrix xs(2, static_cast<int>(p));
    double* R = resp.data();
    double* X = xs.data();
    double wt[2] = {0, 0};
    std::vector<double> count(N), rsum(N), r(block);
    for (idx lo = 0; lo < M; lo += block) {
      const idx n = std::min(block, M - lo);
      for (idx i = 0; i < n; ++i) {
        const double g = static_cast<double>(lo + i + 1) * 0.6180339887498949;
        r[i] = g - std::floor(g);
      }
      std::fill(count.begin(), count.end(), 0.0);
      std::fill(rsum.begin(), rsum.end(), 0.0);
      for (idx i = 0; i < n; ++i) {
        const int c = y[lo + i];
        if (!(c >= 1 && c <= N))
          throw std::invalid_argument("a category of the response is not in 1..N");
        count[c - 1] = count[c - 1] + 1.0;
        rsum[c - 1] = rsum[c - 1] + r[i];
      }
      for (idx j = 0; j < N; ++j) {
        R[2 * j] = R[2 * j] + count[j];
        R[2 * j + 1] = R[2 * j + 1] + rsum[j];
      }
      wide s = 0.0, sr = 0.0;
      if (w) {
        for (idx i = 0; i < n; ++i) s += w[lo + i];
        for (idx i = 0; i < n; ++i) sr += static_cast<double>(w[lo + i] * r[i]);
      } else {
        s = static_cast<wide>(n);
        for (idx i = 0; i < n; ++i) sr += r[i];
      }
      wt[0] = wt[0] + r_sum(s);
      wt[1] = wt[1] + r_sum(sr);
      for (idx k = 0; k < p; ++k) {
        const double* col = cols[k] + lo;
        wide t = 0.0, tr = 0.0;
        for (idx i = 0; i < n; ++i) t += col[i];
        for (idx i = 0; i < n; ++i) tr += static_cast<double>(col[i] * r[i]);
        X[2 * k] = X[2 * k] + r_sum(t);
        X[2 * k + 1] = X[2 * k + 1] + r_sum(tr);
      }
    }
    return unwind_protect([&] {
      SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
      SET_VECTOR_ELT(out, 0, resp.sexp());
      SEXP ws = Rf_allocVector(REALSXP, 2);
      SET_VECTOR_ELT(out, 1, ws);
      REAL(ws)[0] = wt[0];
      REAL(ws)[1] = wt[1];
      SET_VECTOR_ELT(out, 2, xs.sexp());
      UNPROTECT(1);
      return out;
    });
  });
}
