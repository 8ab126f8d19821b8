// scalora: residuals. License: GPL (>= 2).
#include "frame.h"

extern "C" SEXP latpos_resid(SEXP, SEXP, SEXP, SEXP) {
  return scalora::guard([&]() -> SEXP { throw std::logic_error("latpos_resid: not built yet"); });
}
