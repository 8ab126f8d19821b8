# The six compiled kernels, each a thin .Call to its entry point.

latpos_p <- function(A, B) .Call(C_latpos_p, A, B)

ll_p <- function(P, Y, X, w) .Call(C_ll_p, P, Y, X, w)

latpos_resid <- function(P, Y, X, w) .Call(C_latpos_resid, P, Y, X, w)

latpos_XWX <- function(X, P, S, w) .Call(C_latpos_XWX, X, P, S, w)

d_eta_d_phi <- function(A, B, C) .Call(C_d_eta_d_phi, A, B, C)

d_eta_d_phibeta <- function(A, B, C) .Call(C_d_eta_d_phibeta, A, B, C)
