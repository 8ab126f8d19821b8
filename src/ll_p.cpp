// scalora: log-likelihood contributions. License: GPL (>= 2).
#include "frame.h"

extern "C" SEXP ll_p(SEXP, SEXP, SEXP, SEXP) {
  return scalora::guard([&]() -> SEXP { throw std::logic_error("ll_p: not built yet"); });
}
