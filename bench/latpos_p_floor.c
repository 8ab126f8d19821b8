/* Floors for latpos_p: the fixed cost of any call that returns a zero-filled
   N x M matrix, and that plus N*M calls of the C library's exp on the very
   exponents the kernel meets (given precomputed, so none of their arithmetic
   is timed). */
#include <math.h>
#include <string.h>
#include <R.h>
#include <Rinternals.h>

static SEXP zero_matrix(SEXP n, SEXP m) {
  int r = asInteger(n), c = asInteger(m);
  SEXP v = PROTECT(allocMatrix(REALSXP, r, c));
  memset(REAL(v), 0, sizeof(double) * (size_t)r * c);
  UNPROTECT(1);
  return v;
}

SEXP floor_zero_matrix(SEXP n, SEXP m) { return zero_matrix(n, m); }

SEXP floor_exp_matrix(SEXP exponents) {
  SEXP dim = getAttrib(exponents, R_DimSymbol);
  SEXP v = PROTECT(zero_matrix(ScalarInteger(INTEGER(dim)[0]), ScalarInteger(INTEGER(dim)[1])));
  const double* e = REAL(exponents);
  double* x = REAL(v);
  R_xlen_t len = XLENGTH(v);
  for (R_xlen_t i = 0; i < len; ++i) x[i] = exp(e[i]);
  UNPROTECT(1);
  return v;
}
