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
