// scalora: weighted cross-product. License: GPL (>= 2).
#include "frame.h"

extern "C" SEXP latpos_XWX(SEXP, SEXP, SEXP, SEXP) {
  return scalora::guard([&]() -> SEXP { throw std::logic_error("latpos_XWX: not built yet"); });
}
