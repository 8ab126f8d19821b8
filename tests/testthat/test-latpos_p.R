test_that("the worked examples", {
  w <- exp(-0.5)
  expect_bits(latpos_p(matrix(c(0, 1), 2), matrix(0, 1)),
                   matrix(c(1 / (1 + w), w / (1 + w)), 2))
  P <- matrix(c(0, 3, 0, 4), 2)
  w <- exp(-12.5)
  d <- 1 / (1 + w)
  o <- w / (1 + w)
  expect_bits(latpos_p(P, P), matrix(c(d, o, o, d), 2))
  # a far point of B: both weights underflow, the column is 0/0
  r <- latpos_p(matrix(c(0, 1), 2), matrix(c(0, 100), 2))
  expect_bits(r[, 1], c(1 / (1 + exp(-0.5)), exp(-0.5) / (1 + exp(-0.5))))
  expect_bits(r[, 2], c(NaN, NaN))
  # K = 0: every weight is exp(-0) = 1
  expect_bits(latpos_p(matrix(0, 4, 0), matrix(0, 3, 0)), matrix(1 / 4, 4, 3))
})

test_that("column counts that disagree give NULL", {
  expect_null(latpos_p(matrix(0, 2, 2), matrix(0, 2, 1)))
  expect_null(latpos_p(matrix(0, 0, 1), matrix(0, 0, 0)))
})

test_that("non-finite inputs follow IEEE arithmetic", {
  A <- matrix(c(0, 1, 2), 3)
  B <- matrix(c(0, 0.5), 2)
  nan_everywhere <- function(x) all(is.nan(x) | is.na(x))
  a <- A; a[2] <- NaN
  expect_true(nan_everywhere(latpos_p(a, B)))
  a <- A; a[2] <- NA
  expect_true(nan_everywhere(latpos_p(a, B)))
  b <- B; b[2] <- NA
  r <- latpos_p(A, b)
  expect_true(nan_everywhere(r[, 2]))
  expect_bits(r[, 1], latpos_p(A, B)[, 1])
  a <- A; a[3] <- Inf
  r <- latpos_p(a, B)
  expect_bits(r[3, ], c(0, 0))
  expect_bits(r[1:2, ], latpos_p(A[1:2, , drop = FALSE], B))
  b <- B; b[1] <- -Inf
  r <- latpos_p(A, b)
  expect_bits(r[, 1], c(NaN, NaN, NaN))
  a <- A; a[1] <- Inf; b <- B; b[1] <- Inf
  expect_bits(latpos_p(a, b)[, 1], c(NaN, NaN, NaN))
})

test_that("NA and NaN meeting in one cell keep R's precedence (the first operand's)", {
  # NA then NaN along a row, and NaN then NA: sums and column sums meet both;
  # identical() tells NA from NaN
  A <- matrix(c(NA, NaN, 1, NaN, NA, 2), 3)
  B <- matrix(c(0, NA, NaN, 1, 2, NA), 3)
  expect_bits(latpos_p(A, B), ref_latpos_p(A, B))
  expect_bits(latpos_p(B, A), ref_latpos_p(B, A))
})

test_that("an equal row of A and B has weight exactly 1 before normalisation", {
  A <- matrix(c(0.3, 5, -2, 1.7, 9, 4), 3)
  r <- latpos_p(A, A[2, , drop = FALSE])
  w <- exp(-rowSums((A - matrix(A[2, ], 3, 2, byrow = TRUE))^2 * 0.5))
  expect_identical(w[2], 1)
  expect_bits(r, ref_latpos_p(A, A[2, , drop = FALSE]))
})

test_that("agrees bit for bit with the plain R reference", {
  set.seed(20261222)
  shapes <- list(c(1, 1, 1), c(5, 20, 2), c(7, 3, 4), c(40, 60, 3), c(2, 50, 10),
                 c(100, 1, 2))
  for (sh in shapes) {
    A <- random_matrix(sh[1], sh[3]) * 2
    B <- random_matrix(sh[2], sh[3]) * 2
    expect_bits(latpos_p(A, B), ref_latpos_p(A, B), label = paste(sh, collapse = "x"))
  }
  specials <- c(NA, NaN, Inf, -Inf)
  for (i in 1:20) {
    A <- random_matrix(6, 2, specials, p = 0.05)
    B <- random_matrix(9, 2, specials, p = 0.05)
    expect_bits(latpos_p(A, B), ref_latpos_p(A, B))
  }
})

test_that("integer and double matrices give the same result", {
  A <- matrix(c(0L, 2L, 5L, 1L), 2)
  B <- matrix(c(1L, -3L, 0L, 2L, 2L, 7L), 3)
  expect_bits(latpos_p(A, B), latpos_p(A + 0, B + 0))
})
