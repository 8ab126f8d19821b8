/* Floors for ll_p and latpos_resid: a zero-filled result plus the least work
   each must do, the C library's log of every cell of P for ll_p, one streaming
   pass over three inputs for latpos_resid. */
#include <math.h>
#include <string.h>
#include <R.h>
#include <Rinternals.h>

static SEXP zeros_like(SEXP p, int keep_dim) {
  R_xlen_t len = XLENGTH(p);
  SEXP v = PROTECT(allocVector(REALSXP, len));
  memset(REAL(v), 0, sizeof(double) * (size_t)len);
  if (keep_dim) setAttrib(v, R_DimSymbol, getAttrib(p, R_DimSymbol));
  UNPROTECT(1);
  return v;
}

SEXP floor_zero_matrix(SEXP p) { return zeros_like(p, 1); }

SEXP floor_log(SEXP p) {
  SEXP v = zeros_like(p, 1);
  const double* x = REAL(p);
  double* r = REAL(v);
  R_xlen_t len = XLENGTH(p);
  for (R_xlen_t i = 0; i < len; ++i) r[i] = log(x[i]);
  return v;
}

SEXP floor_stream(SEXP p, SEXP y, SEXP x) {
  SEXP v = zeros_like(p, 0);
  const double *pp = REAL(p), *yy = REAL(y), *xx = REAL(x);
  double* r = REAL(v);
  R_xlen_t len = XLENGTH(p);
  for (R_xlen_t i = 0; i < len; ++i) r[i] = xx[i] * (yy[i] - pp[i]);
  return v;
}
