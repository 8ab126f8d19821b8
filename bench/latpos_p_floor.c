/* Floors for latpos_p: the fixed cost of any call that returns a zero-filled
   N x M matrix, and that plus N*M calls of the C library's exp. */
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

SEXP floor_exp_matrix(SEXP n, SEXP m) {
  SEXP v = zero_matrix(n, m);
  double* x = REAL(v);
  R_xlen_t len = XLENGTH(v);
  for (R_xlen_t i = 0; i < len; ++i) x[i] = exp(-0.5 * (double)(i % 7));
  return v;
}
