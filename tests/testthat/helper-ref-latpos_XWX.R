# latpos_XWX: the dense per-block sum G = sum_i (X_i' W_i) X_i with
# W_i = (diag(p_i) - p_i p_i') * (S[2, i] * w[i]) formed entry by entry, the
# difference before the scaling. The products are R's, whose inner sums are
# BLAS's, so compare with a tight relative tolerance, not bit for bit.
ref_latpos_XWX <- function(X, P, S, w) {
  X <- unclass(X); P <- unclass(P)
  storage.mode(X) <- "double"; storage.mode(P) <- "double"
  N <- nrow(P); Q <- ncol(X)
  G <- matrix(0, Q, Q)
  for (i in seq_len(ncol(P))) {
    p <- P[, i]
    a <- as.double(S[2, i]) * as.double(w[i])
    W <- (diag(p, N) - outer(p, p)) * a
    Xi <- X[(i - 1) * N + seq_len(N), , drop = FALSE]
    G <- G + crossprod(Xi, W) %*% Xi
  }
  G
}
