/* The floor of latpos_XWX: per block only the two products it prescribes,
   T = X_i' W_i (dgemm 'T','N') and G += T X_i (dgemm 'N','N', beta = 1), with
   the row blocks X_i and the weight blocks W_i precomputed, each contiguous.
   License: GPL (>= 2). */
#define USE_FC_LEN_T
#include <R.h>
#include <Rinternals.h>
#include <R_ext/BLAS.h>
#ifndef FCONE
#define FCONE
#endif

SEXP floor_products(SEXP xs, SEXP ws) {
  const int *d = INTEGER(Rf_getAttrib(xs, R_DimSymbol)); /* n x q x m */
  const int n = d[0], q = d[1], m = d[2];
  const double *X = REAL(xs), *W = REAL(ws), one = 1.0, zero = 0.0;
  SEXP g = PROTECT(Rf_allocMatrix(REALSXP, q, q));
  double *G = REAL(g);
  for (R_xlen_t k = 0; k < (R_xlen_t)q * q; ++k) G[k] = 0.0;
  double *T = (double *)R_alloc((size_t)q * n, sizeof(double));
  for (int i = 0; i < m; ++i) {
    const double *Xi = X + (R_xlen_t)i * n * q, *Wi = W + (R_xlen_t)i * n * n;
    F77_CALL(dgemm)("T", "N", &q, &n, &n, &one, Xi, &n, Wi, &n, &zero, T, &q FCONE FCONE);
    F77_CALL(dgemm)("N", "N", &q, &q, &n, &one, T, &q, Xi, &n, &one, G, &q FCONE FCONE);
  }
  UNPROTECT(1);
  return g;
}
