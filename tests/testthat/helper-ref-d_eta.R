# d_eta_d_phi / d_eta_d_phibeta: the literal contraction. For every pair
# r = i*N + j (observation i, category j) and column l,
#   s = +0.0; for m = 0..N-1, k = 0..K-1: s = s + T(m,k) * C(m + k*N, l)
# with T(j,k) = B(i,k) - A(j,k) and T(m,k) = +0.0 for m != j. All pairs and all
# columns are carried at once: term (m,k) is the elementwise product of the
# pairs' T(m,k) (a column vector, recycled over columns) with row m + k*N of C
# (recycled over rows), each operation rounded on its own in exactly that order.
# Every operation is between vectors of equal length: R's recycling loops do not
# keep the first operand's NaN when both operands are NaN (NA * NaN can give
# NaN there), while the equal-length loops, like the kernel's s = s + t, do.
ref_d_eta <- function(A, B, C, beta = FALSE) {
  A <- unclass(A); B <- unclass(B); C <- unclass(C)
  storage.mode(A) <- "double"; storage.mode(B) <- "double"; storage.mode(C) <- "double"
  N <- nrow(A); K <- ncol(A); M <- nrow(B); P <- ncol(C)
  s <- matrix(0, M * N, P)
  for (m in seq_len(N)) {
    own <- (seq_len(M) - 1) * N + m  # the pairs whose category is m
    for (k in seq_len(K)) {
      t <- numeric(M * N)  # +0.0
      t[own] <- B[, k] - rep(A[m, k], M)
      q <- m + (k - 1) * N
      s <- s + matrix(rep(t, P), M * N, P) * matrix(rep(C[q, ], each = M * N), M * N, P)
    }
  }
  if (beta) s <- cbind(s, A[rep(seq_len(N), M), , drop = FALSE])
  dim(s) <- c(M * N, P + if (beta) K else 0L)
  s
}
