latpos_p <- function(A, B) .Call(C_latpos_p, A, B)
