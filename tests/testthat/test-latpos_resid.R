# latpos_resid(P, Y, X, w): r[m*N + n] = (X(n, m) * w[m]) * (Y(n, m) - P(n, m)).

test_that("a small worked example: a plain vector, column after column", {
  P <- matrix(c(0.5, 0.25, 0.125, 1), 2)
  Y <- matrix(c(1, 0, 0, 1), 2)
  X <- matrix(c(2, 1, 4, 3), 2)
  w <- c(3, 0.5)
  r <- latpos_resid(P, Y, X, w)
  expect_bits(r, c(6 * 0.5, 3 * -0.25, 2 * -0.125, 0))
  expect_null(attributes(r))
  # the grouping shows where products round differently: (x*w)*(y-p)
  x <- 0.1; w <- 0.7; y <- 0.3; p <- 0.9
  expect_false(identical((x * w) * (y - p), x * (w * (y - p))))
  expect_bits(latpos_resid(matrix(p), matrix(y), matrix(x), w), (x * w) * (y - p))
})

test_that("equal and infinite Y and P follow IEEE rules", {
  # Y equal to P: zeros signed like X * w, NaN where that product is not finite
  P <- matrix(c(0.2, 0.3, 0.4, 0.5, 0.6, 0.7), 1)
  r <- latpos_resid(P, P, matrix(c(2, -2, Inf, NaN, 1, 1), 1), c(1, 1, 1, 1, -1, 0))
  expect_bits(r[3:4], c(NaN, NaN))
  expect_bits(1 / r[-(3:4)], c(Inf, -Inf, -Inf, Inf))
  # inf - inf
  inf <- matrix(c(Inf, -Inf, Inf), 1)
  expect_bits(latpos_resid(inf, inf, matrix(1, 1, 3), c(1, 1, 1)), c(NaN, NaN, NaN))
  expect_bits(latpos_resid(inf, -inf, matrix(1, 1, 3), c(1, 1, 1)), c(-Inf, Inf, -Inf))
})

test_that("NA and NaN in every factor come out as the plain R expression gives them", {
  v <- c(NA, NaN, -1, 0, 1, Inf, -Inf, 2)
  g <- expand.grid(p = v, y = v, x = v, w = v)
  P <- matrix(g$p, 8); Y <- matrix(g$y, 8); X <- matrix(g$x, 8)
  w <- g$w[seq(1, nrow(g), by = 8)]
  expected <- as.vector(X * rep(w, each = 8) * (Y - P))
  r <- latpos_resid(P, Y, X, w)
  expect_bits(r, expected)
})

test_that("agrees bit for bit with the plain R reference, Y larger than P", {
  set.seed(20261223)
  expect_cells_match(latpos_resid, ref_latpos_resid, c(NA, NaN, Inf, -Inf, 0, -0))
})

test_that("X or w of another shape gives NULL; Y is never compared with P", {
  P <- matrix(0.5, 3, 4)
  cases <- null_shape_cases()
  for (cs in cases) {
    expect_null(latpos_resid(P, matrix(1, 9, 9), cs[[2]], cs[[3]]), label = cs[[1]])
  }
  expect_null(latpos_resid(P, matrix(1, 3, 4), matrix(1, 9, 9), rep(1, 4)))
  expect_length(latpos_resid(P, matrix(1, 9, 9), matrix(1, 3, 4), rep(1, 4)), 12)
  # shapes are compared before the empty-range error of N = 0
  expect_null(latpos_resid(matrix(0, 0, 2), matrix(0, 0, 0), matrix(0, 0, 2), 1))
})

test_that("the first unusable argument in the order P, X, Y, w decides the error", {
  for (cs in adoption_order_cases()) {
    a <- cs[[2]]
    expect_kernel_error(latpos_resid(a[[1]], a[[2]], a[[3]], a[[4]]), cs[[3]][1], cs[[3]][2])
  }
})

test_that("M = 0 is an empty vector, N = 0 an empty-range error, a small Y index out of bounds", {
  # M = 0: an empty vector whatever N and Y are
  for (N in c(0, 3)) {
    expect_bits(latpos_resid(matrix(0, N, 0), matrix(0, 0, 0), matrix(0, N, 0),
                                  numeric(0)), numeric(0))
  }
  # N = 0 while M > 0, even with a Y that has every column
  expect_kernel_error(latpos_resid(matrix(0, 0, 2), matrix(0, 0, 2), matrix(0, 0, 2), c(1, 1)),
                      "std::range_error", "upper value must be greater than lower value")
  P <- matrix(0.5, 3, 4); X <- matrix(1, 3, 4); w <- rep(1, 4)
  for (Y in list(matrix(1, 3, 3), matrix(1, 9, 0), matrix(1, 2, 4), matrix(1, 0, 4),
                 matrix(1, 2, 9))) {
    expect_kernel_error(latpos_resid(P, Y, X, w), "Rcpp::index_out_of_bounds",
                        "index out of bounds")
  }
})

test_that("integer, logical and double arguments give the same result", {
  P <- matrix(c(1L, 2L, 0L, 1L), 2)
  Y <- matrix(c(TRUE, NA, FALSE, TRUE), 2)
  X <- matrix(c(3L, 1L, 2L, NA), 2)
  w <- c(2L, 1L)
  expect_bits(latpos_resid(P, Y, X, w), latpos_resid(P + 0, Y + 0, X + 0, w + 0))
  expect_bits(latpos_resid(P, Y, X, w), ref_latpos_resid(P, Y, X, w))
})
