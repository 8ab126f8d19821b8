// scalora: linear-predictor derivatives. License: GPL (>= 2).
#include "frame.h"

extern "C" SEXP d_eta_d_phi(SEXP, SEXP, SEXP) {
  return scalora::guard([&]() -> SEXP { throw std::logic_error("d_eta_d_phi: not built yet"); });
}

extern "C" SEXP d_eta_d_phibeta(SEXP, SEXP, SEXP) {
  return scalora::guard([&]() -> SEXP { throw std::logic_error("d_eta_d_phibeta: not built yet"); });
}
