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

test_that("the compiled fingerprint of a factor response is R's sums, bit for bit", {
  # blocks of 7 rows over 1 .. 60 of them: one block, a partial last block,
  # and categories missing from some blocks
  N <- 5L
  cases <- expand.grid(M = c(1, 7, 60), weights = c(FALSE, TRUE), by = c("matrix", "list"),
                       stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    M <- cs$M
    y <- withr_seed(30 + r, factor(sample(c(1:3, 5), M, TRUE), levels = 1:N))
    x <- withr_seed(50 + r, matrix(stats::rnorm(3 * M) * c(1e-3, 1, 1e5), M, 3,
                                   dimnames = list(NULL, c("a", "b", "c"))))
    w <- if (cs$weights) withr_seed(70 + r, stats::rexp(M) * 3.7)
    u <- ns$make_units(y, if (cs$by == "matrix") x else as.list(as.data.frame(x)), w, N)
    expect_true(ns$fingerprint_compiled(u))
    got <- ns$data_fingerprint(u, block = 7)
    want <- ns$fingerprint_sums(u, 3L, block = 7)
    label <- paste(M, "rows,", if (cs$weights) "weights," else "", cs$by)
    expect_identical(got$response, want$response, label = label)
    expect_identical(got$weights, want$weights, label = label)
    expect_identical(unname(got$x), want$x, label = label)
    expect_identical(colnames(got$x), c("a", "b", "c"))
  }
  # integer columns and counts take R's sums; codes outside 1..N are refused
  u <- ns$make_units(factor(1:3), list(v = 1:3), NULL, 3L)
  expect_false(ns$fingerprint_compiled(u))
  expect_identical(ns$data_fingerprint(u)$x[, "v"], c(6, sum((1:3 * 0.6180339887498949) %% 1 * 1:3)))
  expect_error(.Call(ns$C_latpos_fingerprint, c(1L, 4L), NULL, matrix(0, 2, 1), 3, 7),
               "not in 1..N")
  expect_error(.Call(ns$C_latpos_fingerprint, 1:2, NULL, matrix(0, 3, 1), 3, 7),
               "a row for every unit")
})
