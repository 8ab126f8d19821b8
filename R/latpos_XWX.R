latpos_XWX <- function(X, P, S, w) .Call(C_latpos_XWX, X, P, S, w)
