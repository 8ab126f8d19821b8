// scalora: the rows of one chunk of units. License: GPL (>= 2).
#include <climits>
#include <cstring>

#include "frame.h"

using namespace scalora;

// Rows lo..hi (1-based, inclusive) of the units as chunk_data() in R/chunk.R
// lays them out, in one pass each where the R code takes several:
//   x (m x p): covariate column k, (x(i, k) - centre[k]) / scale[k], centre
//              and scale each left out where NULL; the columns come from a
//              matrix (M x p) or a list of p vectors;
//   Y (N x m) and obs (m) for a one-hot response y (categories 1..N): Y the
//              zeros with a 1 at the cells obs = (i - 1) N + y_i, as
//              Y[obs] <- 1 makes it.
// Integer and logical values are taken as R converts them to doubles, NA to
// NA. y NULL gives Y and obs NULL. Gives list(x, Y, obs).

// An integer, logical or double vector (or matrix) read in place.
class numbers {
 public:
  explicit numbers(SEXP v) : v_(v) {
    read_r(v, [this] {
      len_ = XLENGTH(v_);
      switch (TYPEOF(v_)) {
        case REALSXP:
          d_ = REAL_RO(v_);
          break;
        case INTSXP:
          i_ = INTEGER_RO(v_);
          break;
        case LGLSXP:
          i_ = LOGICAL_RO(v_);
          break;
        default:
          break;
      }
    });
    if (!d_ && !i_) throw Rcpp::not_compatible("not compatible with requested type");
  }
  R_xlen_t length() const { return len_; }
  double operator[](idx q) const {
    if (d_) return d_[q];
    return i_[q] == NA_INTEGER ? NA_REAL : static_cast<double>(i_[q]);
  }

 private:
  SEXP v_;
  R_xlen_t len_ = 0;
  const double* d_ = nullptr;
  const int* i_ = nullptr;
};

// centre[k] or scale[k] of a numeric vector, or none where it is NULL.
static bool entry(SEXP v, int k, double* out) {
  if (Rf_isNull(v)) return false;
  const numbers n(v);
  if (k >= n.length()) throw std::invalid_argument("too few centres or scales");
  *out = n[k];
  return true;
}

static SEXP list_of(SEXP a, SEXP b, SEXP c) {
  return unwind_protect([&] {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(out, 0, a);
    SET_VECTOR_ELT(out, 1, b);
    SET_VECTOR_ELT(out, 2, c);
    UNPROTECT(1);
    return out;
  });
}

extern "C" SEXP latpos_chunk_rows(SEXP y_, SEXP x_, SEXP lo_, SEXP hi_, SEXP N_,
                                  SEXP centre_, SEXP scale_) {
  return guard([&] {
    const vector_arg lo_arg(lo_), hi_arg(hi_), N_arg(N_);
    if (lo_arg.length() != 1 || hi_arg.length() != 1 || N_arg.length() != 1)
      throw std::invalid_argument("lo, hi and N must be single numbers");
    const double lo = lo_arg[0], hi = hi_arg[0], Nd = N_arg[0];
    if (!(lo >= 1 && hi >= lo - 1 && hi < double(INT_MAX) && Nd >= 1 &&
          Nd < double(INT_MAX)))
      throw std::invalid_argument("the rows lo..hi or the categories N are out of range");
    const idx first = static_cast<idx>(lo) - 1;
    const int m = static_cast<int>(hi - lo + 1);
    const int N = static_cast<int>(Nd);

    // the covariate columns: a matrix, or a list of vectors
    const bool is_list = TYPEOF(x_) == VECSXP;
    int p = 0;
    idx rows = 0;
    if (is_list) {
      p = static_cast<int>(Rf_xlength(x_));
    } else {
      if (!Rf_isMatrix(x_)) throw Rcpp::not_a_matrix();
      const SEXP dim = Rf_getAttrib(x_, R_DimSymbol);  // a look-up: allocates nothing
      read_r(dim, [&] {
        rows = INTEGER_ELT(dim, 0);
        p = INTEGER_ELT(dim, 1);
      });
    }
    result_matrix x(m, p, unset_cells{});
    for (int k = 0; k < p; ++k) {
      const numbers col(is_list ? VECTOR_ELT(x_, k) : x_);
      const idx offset = is_list ? 0 : idx(k) * rows;
      const idx length = is_list ? col.length() : rows;
      if (first + m > length) throw Rcpp::index_out_of_bounds();
      double c = 0, s = 1;
      const bool centred = entry(centre_, k, &c), scaled = entry(scale_, k, &s);
      double* out = x.data() + idx(k) * m;
      for (idx i = 0; i < m; ++i) {
        double v = col[offset + first + i];
        if (centred) v = v - c;
        if (scaled) v = v / s;
        out[i] = v;
      }
    }
    if (Rf_isNull(y_)) return list_of(x.sexp(), R_NilValue, R_NilValue);

    // the one-hot response
    const numbers y(y_);
    if (first + m > y.length()) throw Rcpp::index_out_of_bounds();
    result_matrix Y(N, m);
    owned obs_obj(unwind_protect([m] {
      SEXP v = PROTECT(Rf_allocVector(INTSXP, m));
      R_PreserveObject(v);
      UNPROTECT(1);
      return v;
    }));
    int* obs = INTEGER(obs_obj.get());
    double* Yd = Y.data();
    for (idx i = 0; i < m; ++i) {
      const double c = y[first + i];
      if (!(c >= 1 && c <= N))
        throw std::invalid_argument("a category of the response is not in 1..N");
      const idx cell = i * N + static_cast<idx>(c) - 1;
      Yd[cell] = 1;
      obs[i] = static_cast<int>(cell + 1);
    }
    return list_of(x.sexp(), Y.sexp(), obs_obj.get());
  });
}
