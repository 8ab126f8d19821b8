/* Floor for the derivative kernels: a zero-filled (M*N) x P matrix, as every
   call makes its result, then one store pass over all its cells. */
#include <string.h>
#include <R.h>
#include <Rinternals.h>

SEXP floor_fill_matrix(SEXP rows, SEXP cols) {
  int r = asInteger(rows), c = asInteger(cols);
  SEXP v = PROTECT(allocMatrix(REALSXP, r, c));
  double* x = REAL(v);
  R_xlen_t len = XLENGTH(v);
  memset(x, 0, sizeof(double) * (size_t)len);
  for (R_xlen_t i = 0; i < len; ++i) x[i] = x[i] + (double)(i & 7);
  UNPROTECT(1);
  return v;
}
