latpos_resid <- function(P, Y, X, w) .Call(C_latpos_resid, P, Y, X, w)
