# Count-matrix responses as units: read where they lie, integers as they
# are, their totals and their rows without counts.

ns <- asNamespace("scalora")

# Counts of two to four draws per observation at known positions.
counts_case <- local({
  s <- sim_latpos(N = 4, M = 150, known = TRUE, seed = 21)
  Y <- count_matrix(s$data$y)
  extra <- withr_seed(22, matrix(stats::rpois(150 * 4, 0.6), 150))
  list(Y = Y + extra, B = s$B, w = s$data$w)
})

test_that("a count matrix reaches the fit without a copy, and integer counts are the same fit", {
  Y <- counts_case$Y
  B <- counts_case$B
  if (capabilities("profmem")) {
    tracemem(Y)
    copies <- capture.output(fit <- latpos(Y ~ 1, positions = B))
    untracemem(Y)
    expect_identical(grep("tracemem", copies, value = TRUE), character(0))
  } else {
    fit <- latpos(Y ~ 1, positions = B)
  }
  expect_null(colnames(Y))
  expect_identical(fit$categories, paste0("y", 1:4))
  Yi <- Y
  storage.mode(Yi) <- "integer"
  by_int <- latpos(Yi ~ 1, positions = B)
  expect_identical(by_int$loglik, fit$loglik)
  expect_identical(coef(by_int), coef(fit))
  expect_identical(nobs(by_int), nobs(fit))
  expect_identical(nobs(fit), sum(Y))
  # a cbind() of expressions, which R leaves unnamed, is named by them
  y1 <- Y[, 1]; y2 <- Y[, 2]; y3 <- Y[, 3]; y4 <- Y[, 4]
  named <- latpos(cbind(y1 + 0, y2 + 0, 2 * y3 - y3, y4 + 0) ~ 1, positions = B)
  expect_identical(named$categories, c("y1 + 0", "y2 + 0", "2 * y3 - y3", "y4 + 0"))
  expect_equal(named$loglik, fit$loglik, tolerance = 1e-12)
})

test_that("weighted category totals over many rows are the plain sums", {
  # more rows than one block of the sum
  M <- 2^16 + 77
  Y <- withr_seed(23, matrix(1 + stats::rpois(M * 3, 1.2), M))
  w <- withr_seed(24, stats::runif(M, 0.5, 2))
  for (y in list(Y, Y + 0)) {
    u <- ns$make_units(y, matrix(0, M, 1), w, 3L)
    expect_equal(ns$observed_totals(u), colSums(Y * w), tolerance = 1e-13)
  }
})

test_that("rows without counts are refused by the engine, naming them", {
  Y <- counts_case$Y
  Y[c(3, 40), ] <- 0
  expect_error(latpos_fit(Y, positions = counts_case$B),
               "observation 3, 40 of the response has no counts", fixed = TRUE)
  Y[1:12, ] <- 0L
  expect_error(latpos_fit(Y, positions = counts_case$B),
               "observation 1, 2, 3, 4, 5 of the response has no counts", fixed = TRUE)
})
