# ll_p(P, Y, X, w): L(n, m) = ((w[m] * Y(n, m)) * X(n, m)) * log(P(n, m)).

# One cell per column: P, and the three factors whose product meets log(P).
cells <- function(p, y, x = rep(1, length(p)), w = rep(1, length(p))) {
  ll_p(matrix(p, 1), matrix(y, 1), matrix(x, 1), w)
}

test_that("a small worked example, and the order of the products", {
  P <- matrix(c(0.5, 0.25, 0.125, 1), 2)
  Y <- matrix(c(1, 2, 3, 4), 2)
  X <- matrix(c(2, 1, 0.5, 3), 2)
  w <- c(3, 0.1)
  expect_bits(ll_p(P, Y, X, w),
                   matrix(c(6 * log(0.5), 6 * log(0.25), (0.1 * 3) * 0.5 * log(0.125), 0), 2))
  # the grouping shows where products round differently: ((w*y)*x)*log p
  w <- 0.1; y <- 0.7; x <- 3; p <- 0.3
  expect_false(identical(((w * y) * x) * log(p), w * (y * (x * log(p)))))
  expect_bits(cells(p, y, x, w), matrix(((w * y) * x) * log(p), 1))
})

test_that("zero, negative, unit and infinite probabilities follow IEEE rules", {
  #        P     w*Y*X  expected
  cases <- list(
    list("zero, positive product", 0, 2, -Inf),
    list("zero, negative product", 0, -2, Inf),
    list("zero, zero product", 0, 0, NaN),
    list("negative zero", -0, 2, -Inf),
    list("negative probability", -0.5, 2, NaN),
    list("minus infinity", -Inf, 2, NaN),
    list("plus infinity", Inf, -2, -Inf),
    list("unit, infinite product", 1, Inf, NaN),
    list("unit, NaN product", 1, NaN, NaN)
  )
  for (cs in cases) {
    expect_bits(cells(cs[[2]], cs[[3]]), matrix(cs[[4]], 1), label = cs[[1]])
  }
  # P = 1: a zero signed like the product
  z <- cells(c(1, 1, 1), c(2, -2, 0), w = c(1, 1, -1))
  expect_bits(1 / z, matrix(c(Inf, -Inf, -Inf), 1))
})

test_that("NA and NaN in every factor come out as the plain R expression gives them", {
  # every combination of NA, NaN and ordinary values over the four factors,
  # so that which missing value survives a product is checked in each position
  v <- c(NA, NaN, -1, 0, 1, Inf, -Inf, 2)
  g <- expand.grid(p = v, y = v, x = v, w = v)
  P <- matrix(g$p, 8); Y <- matrix(g$y, 8); X <- matrix(g$x, 8)
  w <- g$w[seq(1, nrow(g), by = 8)]
  expected <- suppressWarnings(rep(w, each = 8) * Y * X * log(P))
  l <- ll_p(P, Y, X, w)
  expect_bits(l, expected)
})

test_that("agrees bit for bit with the plain R reference, Y larger than P", {
  set.seed(20261222)
  expect_cells_match(ll_p, ref_ll_p, c(NA, NaN, Inf, -Inf, 0, -0, 1, -1))
})

test_that("X or w of another shape gives NULL; Y is never compared with P", {
  P <- matrix(0.5, 3, 4)
  cases <- null_shape_cases()
  for (cs in cases) expect_null(ll_p(P, matrix(1, 9, 9), cs[[2]], cs[[3]]), label = cs[[1]])
  # Y and X are not interchangeable: only X must match exactly
  expect_null(ll_p(P, matrix(1, 3, 4), matrix(1, 9, 9), rep(1, 4)))
  expect_result_matrix(ll_p(P, matrix(1, 9, 9), matrix(1, 3, 4), rep(1, 4)), 3, 4)
})

test_that("the first unusable argument in the order P, X, Y, w decides the error", {
  for (cs in adoption_order_cases()) {
    a <- cs[[2]]
    expect_kernel_error(ll_p(a[[1]], a[[2]], a[[3]], a[[4]]), cs[[3]][1], cs[[3]][2])
  }
})

test_that("a Y too small for the N x M block is refused with index out of bounds", {
  P <- matrix(0.5, 3, 4); X <- matrix(1, 3, 4); w <- rep(1, 4)
  ioob <- function(Y, P, X, w) {
    expect_kernel_error(ll_p(P, Y, X, w), "Rcpp::index_out_of_bounds", "index out of bounds")
  }
  ioob(matrix(1, 2, 4), P, X, w)       # a row short
  ioob(matrix(1, 0, 4), P, X, w)
  ioob(matrix(1, 3, 3), P, X, w)       # a column short
  ioob(matrix(1, 2, 9), P, X, w)
  # M = 0: the row walk still takes every row of Y
  ioob(matrix(1, 2, 0), matrix(0, 3, 0), matrix(0, 3, 0), numeric(0))
  expect_result_matrix(ll_p(matrix(0, 3, 0), matrix(1, 3, 0), matrix(0, 3, 0), numeric(0)), 3, 0)
  # N = 0: no row is taken, so any Y will do
  expect_result_matrix(ll_p(matrix(0, 0, 4), matrix(0, 0, 0), matrix(0, 0, 4), w), 0, 4)
  expect_result_matrix(ll_p(matrix(0, 0, 0), matrix(0, 0, 0), matrix(0, 0, 0), numeric(0)), 0, 0)
})

test_that("integer, logical and double arguments give the same result", {
  P <- matrix(c(1L, 2L, 0L, 1L), 2)
  Y <- matrix(c(TRUE, NA, FALSE, TRUE), 2)
  X <- matrix(c(3L, 1L, 2L, NA), 2)
  w <- c(2L, 1L)
  expect_bits(ll_p(P, Y, X, w), ll_p(P + 0, Y + 0, X + 0, w + 0))
  expect_bits(ll_p(P, Y, X, w), ref_ll_p(P, Y, X, w))
})
