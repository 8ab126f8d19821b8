# Plain R references, one per kernel, each in the order of floating-point
# operations that the compiled kernel follows, so results compare with
# expect_identical. Elementwise vector operations in R round each operation
# on its own, exactly as the kernels do.

# latpos_p: s = sum_k ((A[n,k] - B[m,k])^2 * 0.5) from +0.0 in increasing k,
# weight exp(-s), then each column divided by its sum taken in increasing n.
ref_latpos_p <- function(A, B) {
  A <- unclass(A); B <- unclass(B)
  storage.mode(A) <- "double"; storage.mode(B) <- "double"
  N <- nrow(A); M <- nrow(B)
  s <- matrix(0, N, M)
  for (k in seq_len(ncol(A))) {
    d <- outer(A[, k], B[, k], "-")
    t <- d * d
    t <- t * 0.5
    s <- s + t
  }
  R <- exp(-s)
  c <- numeric(M)
  for (n in seq_len(N)) c <- c + R[n, ]
  sweep(R, 2, c, "/")
}

# Equality in every bit that R can see: testthat's expect_identical() takes NA
# for NaN and -0.0 for +0.0, identical() tells NA from NaN, and 1/x tells the
# zeros apart (-Inf against Inf).
expect_bits <- function(got, want, label = "result") {
  ok <- identical(got, want) && identical(1 / got, 1 / want)
  msg <- paste(label, "differs in its bits")
  if (!ok && length(got) == length(want)) {
    g <- bits_of(got)
    w <- bits_of(want)
    at <- utils::head(which(g != w), 4)
    msg <- paste0(msg, paste0(sprintf("; [%d] %s, not %s", at, g[at], w[at]), collapse = ""))
  }
  expect(ok, msg)
  invisible(got)
}

bits_of <- function(x) {
  v <- ifelse(is.nan(x), "NaN", ifelse(is.na(x), "NA", sprintf("%a", x)))
  v[!is.na(x) & x == 0] <- ifelse(1 / x[!is.na(x) & x == 0] > 0, "+0", "-0")
  v
}

# A condition's pieces, for comparing errors by class and message at once.
condition_of <- function(expr) {
  tryCatch({ expr; NULL }, error = function(e) e)
}

expect_kernel_error <- function(expr, class, message) {
  e <- condition_of(expr)
  expect_s3_class(e, "error")
  expect_identical(class(e), c(class, "C++Error", "error", "condition"))
  expect_identical(conditionMessage(e), message)
  invisible(e)
}

# A result matrix carries "dim" and nothing else.
expect_result_matrix <- function(x, nrow, ncol) {
  expect_type(x, "double")
  expect_identical(attributes(x), list(dim = c(as.integer(nrow), as.integer(ncol))))
}

# Random matrices sprinkled with the given special values.
random_matrix <- function(r, c, specials = numeric(0), p = 0.1) {
  x <- matrix(rnorm(r * c), r, c)
  if (length(specials) && length(x)) {
    hit <- runif(length(x)) < p
    x[hit] <- sample(specials, sum(hit), replace = TRUE)
  }
  x
}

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

# Plain R references for ll_p and latpos_resid, in the kernels' order of
# operations, elementwise so that every product and difference is rounded on
# its own; only the leading N x M block of Y is read.
leading_block <- function(Y, N, M) as.double(unclass(Y)[seq_len(N), seq_len(M)])

# ((w[m] * Y) * X) * log(P), as an N x M matrix
ref_ll_p <- function(P, Y, X, w) {
  N <- nrow(P); M <- ncol(P)
  wm <- rep(as.double(w), each = N)
  l <- ((wm * leading_block(Y, N, M)) * as.double(X)) * log(as.double(P))
  matrix(l, N, M)
}

# (X * w[m]) * (Y - P), column after column, as a plain vector
ref_latpos_resid <- function(P, Y, X, w) {
  N <- nrow(P); M <- ncol(P)
  wm <- rep(as.double(w), each = N)
  (as.double(X) * wm) * (leading_block(Y, N, M) - as.double(P))
}

# P, Y, X, w for an N x M problem; Y carries extra rows and columns beyond the
# block the kernels read, filled with values that would show if they were read.
cell_fixture <- function(N, M, extra_rows = 0, extra_cols = 0, specials = numeric(0),
                         p = 0.1) {
  P <- matrix(runif(N * M), N, M)
  if (length(specials) && length(P)) {
    hit <- runif(length(P)) < p
    P[hit] <- sample(specials, sum(hit), replace = TRUE)
  }
  Y <- matrix(1e300, N + extra_rows, M + extra_cols)
  Y[seq_len(N), seq_len(M)] <- random_matrix(N, M, specials, p)
  list(P = P, Y = Y, X = random_matrix(N, M, specials, p),
       w = as.vector(random_matrix(1, M, specials, p)))
}

# The adoption order P, X, Y, w seen through a kernel f(P, Y, X, w): each case
# makes several arguments unusable and names the error the first one gives.
adoption_order_cases <- function() {
  ok <- matrix(0.5, 2, 2)
  nam <- c("Rcpp::not_a_matrix", "not a matrix")
  nc <- c("Rcpp::not_compatible", "not compatible with requested type")
  list(
    list("P before X", list("p", ok, c(1, 2), 1:2), nc),
    list("P before Y", list(c(1, 2), "y", ok, 1:2), nam),
    list("X before Y", list(ok, c(1, 2), "x", 1:2), nc),
    list("X before Y, reversed", list(ok, "y", c(1, 2), 1:2), nam),
    list("Y before w", list(ok, c(1, 2), ok, "w"), nam),
    list("w last", list(ok, ok, ok, list(1)), nc),
    list("adoption before shapes", list(ok, "y", matrix(0, 3, 3), 1), nc)
  )
}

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

# A cell kernel f(P, Y, X, w) against its reference: random fixtures of several
# shapes with Y larger than P, then fixtures sprinkled with special values;
# the arguments are only read.
expect_cells_match <- function(kernel, reference, specials) {
  shapes <- list(c(1, 1, 0, 0), c(5, 20, 0, 0), c(7, 3, 2, 0), c(4, 6, 0, 3),
                 c(40, 60, 5, 7), c(300, 2, 1, 1))
  for (sh in shapes) {
    f <- cell_fixture(sh[1], sh[2], sh[3], sh[4])
    expect_bits(kernel(f$P, f$Y, f$X, f$w), reference(f$P, f$Y, f$X, f$w),
                label = paste(sh, collapse = "x"))
  }
  for (i in 1:20) {
    f <- cell_fixture(6, 9, 2, 3, specials, p = 0.15)
    keep <- f
    expect_bits(kernel(f$P, f$Y, f$X, f$w), suppressWarnings(reference(f$P, f$Y, f$X, f$w)))
    expect_identical(f, keep)
  }
}

# X or w of another shape than P asks: each gives the NULL result.
null_shape_cases <- function() {
  list(
    list("X one row short", matrix(1, 2, 4), rep(1, 4)),
    list("X one column short", matrix(1, 3, 3), rep(1, 4)),
    list("X transposed", matrix(1, 4, 3), rep(1, 4)),
    list("w one short", matrix(1, 3, 4), rep(1, 3)),
    list("w one long", matrix(1, 3, 4), rep(1, 5))
  )
}

# The configuration that probabilities() hands latpos_p, as plain R code:
# both configurations centred, scaled to balance, the rest of the category
# term as one more dimension, and the observations possibly far from every
# category. The compiled routine follows R's own roundings (long double sums,
# mean()'s second pass, dgemv for A %*% v), so the two compare bit for bit.
ref_configuration <- function(A, alpha, B) {
  a <- colMeans(A)
  m <- colMeans(B)
  if ((any(a != 0) || any(m != 0)) && all(is.finite(c(a, m)))) {
    A <- A - rep(a, each = nrow(A))
    B <- B - rep(m, each = nrow(B))
    alpha <- alpha - as.vector(A %*% (a - m))
  }
  a2 <- rowSums(A^2)
  ra <- mean(a2)
  rb <- sum(B * B) / nrow(B)
  s <- if (ra > 0 && rb > 0 && is.finite(ra) && is.finite(rb)) (rb / ra)^0.25 else 1
  q <- alpha - 0.5 * (1 - s^2) * a2
  Ah <- unname(cbind(s * A, sqrt(2 * (max(q) - q))))
  Bh <- unname(cbind(B / s, 0))
  j0 <- which.min(Ah[, ncol(Ah)])
  far <- if (length(j0)) which(!(colSums((t(Bh) - Ah[j0, ])^2) <= 1300)) else integer(0)
  list(Ah, Bh, far)
}

# Rows lo..hi of the covariates, centred and scaled, and of a one-hot
# response, as chunk_rows() makes them in one compiled pass.
ref_chunk_rows <- function(y, x, lo, hi, N, centre, scale) {
  idx <- lo:hi
  p <- if (is.matrix(x)) ncol(x) else length(x)
  out <- matrix(0, length(idx), p)
  for (k in seq_len(p)) {
    col <- if (is.matrix(x)) x[idx, k] else x[[k]][idx]
    if (!is.null(centre)) col <- col - centre[[k]]
    out[, k] <- if (is.null(scale)) col else col / scale[[k]]
  }
  if (is.null(y)) return(list(out, NULL, NULL))
  obs <- (seq_along(idx) - 1L) * N + y[idx]
  Y <- matrix(0, N, length(idx))
  Y[obs] <- 1
  list(out, Y, obs)
}
