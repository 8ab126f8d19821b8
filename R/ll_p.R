ll_p <- function(P, Y, X, w) .Call(C_ll_p, P, Y, X, w)
