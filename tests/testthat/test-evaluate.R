# The sums a fit is built on: the score and the observed information against
# numerical derivatives of the log-likelihood, and the same sums chunk by
# chunk and with collapsed covariate rows against the whole (on a cluster:
# test-cluster.R).

ns <- asNamespace("scalora")

s_ev <- sim_latpos(N = 6, M = 240, covariates = c("x1", "f"), seed = 41)

test_that("score and observed information are the derivatives of the log-likelihood", {
  for (intercepts in c(FALSE, TRUE)) {
    e <- evaluator_for(s_ev$data, y ~ x1 + f, K = 2, intercepts, weights = s_ev$data$w)
    psi <- withr_seed(3, stats::rnorm(e$lay$q, sd = 0.4))
    cur <- e$ev$eval(psi, "score")
    h <- 1e-5
    num <- vapply(seq_along(psi), function(k) {
      d <- replace(numeric(length(psi)), k, h)
      c(ll = (e$ev$eval(psi + d, "ll")$ll - e$ev$eval(psi - d, "ll")$ll) / (2 * h),
        (e$ev$eval(psi + d, "score")$score - e$ev$eval(psi - d, "score")$score) / (2 * h))
    }, numeric(1 + length(psi)))
    expect_equal(cur$score, num[1, ], tolerance = 1e-7, label = paste("score", intercepts))
    observed <- cur$info - ns$curvature(e$lay, cur$rsum, cur$rz)
    expect_equal(observed, -t(unname(num[-1, ])), tolerance = 1e-6,
                 label = paste("observed information", intercepts))
  }
})

test_that("the working chart's null directions change no probability and are all that do", {
  # the expected information annihilates exactly the directions that leave
  # every probability unchanged: the rotations, or with intercepts the
  # invertible linear maps, K(K-1)/2 or K^2 of them
  for (cs in list(list(K = 1L, intercepts = TRUE), list(K = 2L, intercepts = FALSE),
                  list(K = 2L, intercepts = TRUE), list(K = 3L, intercepts = TRUE))) {
    e <- evaluator_for(s_ev$data, y ~ x1 + f, K = cs$K, cs$intercepts, weights = s_ev$data$w)
    lay <- ns$working_layout(e$lay, diag(e$lay$p))
    psi <- withr_seed(5, stats::rnorm(lay$q, sd = 0.4))
    V <- ns$null_directions(lay, psi)
    label <- paste("K =", cs$K, "intercepts", cs$intercepts)
    expect_equal(ncol(V), lay$free_dirs, label = label)
    expect_equal(qr(V)$rank, lay$free_dirs, label = label)
    info <- e$ev$eval(psi, "score", lay)$info
    ev <- eigen(info, symmetric = TRUE, only.values = TRUE)$values
    expect_lt(max(abs(info %*% V)) / max(abs(info)), 1e-12, label = label)
    expect_gt(ev[lay$q - lay$free_dirs] / ev[1L], 1e-8, label = label)
  }
})

test_that("the probabilities' configuration is the R code's, bit for bit, and gives the softmax", {
  softmax <- function(A, alpha, B) {
    d2 <- matrix(0, nrow(A), nrow(B))
    for (k in seq_len(ncol(A))) d2 <- d2 + outer(A[, k], B[, k], "-")^2
    eta <- matrix(alpha, nrow(A), nrow(B)) - 0.5 * d2
    e <- exp(eta - rep(apply(eta, 2, max), each = nrow(A)))
    e / rep(colSums(e), each = nrow(A))
  }
  draw <- function(seed, N, K, m, centre = 0, sd_b = 1, sd_a = 1, sd_alpha = 0)
    withr_seed(seed, list(A = matrix(stats::rnorm(N * K, sd = sd_a), N),
                          alpha = stats::rnorm(N, sd = sd_alpha),
                          B = matrix(stats::rnorm(m * K, centre, sd_b), m)))
  cases <- list(
    "small, K = 2" = draw(1, 6, 2, 93, sd_alpha = 1),
    "K = 1, two categories" = draw(2, 2, 1, 40),
    "K = 3, many categories" = draw(3, 50, 3, 300, sd_alpha = 2),
    "one observation" = draw(4, 4, 2, 1),
    "observations far from the origin" = draw(5, 5, 2, 60, centre = 1e8),
    "tiny spread" = draw(6, 5, 2, 60, sd_b = 1e-7, sd_a = 1e-6),
    "large spread, some far from every category" = draw(7, 5, 2, 200, sd_b = 80),
    "already centred" = list(A = rbind(c(1, 2), c(-1, -2)), alpha = c(0, 1),
                             B = rbind(c(3, 1), c(-3, -1))),
    "every observation at the categories' mean" = list(A = diag(2), alpha = c(0, 0.5),
                                                       B = matrix(0.5, 3, 2)))
  for (nm in names(cases)) {
    x <- cases[[nm]]
    got <- ns$latpos_configuration(x$A, x$alpha, x$B)
    want <- ref_configuration(x$A, x$alpha, x$B)
    expect_bits(got[[1]], want[[1]], label = paste(nm, "categories"))
    expect_bits(got[[2]], want[[2]], label = paste(nm, "observations"))
    expect_identical(got[[3]], want[[3]], label = paste(nm, "far"))
    expect_equal(ns$probabilities(x$A, x$alpha, x$B), softmax(x$A, x$alpha, x$B),
                 tolerance = 1e-12, label = nm)
  }
  expect_gt(length(ns$latpos_configuration(cases[[7]]$A, cases[[7]]$alpha, cases[[7]]$B)[[3]]), 0)
  # non-finite positions: no centring, and the rows they touch are not numbers
  x <- cases[[1]]
  x$B[3, 1] <- NaN
  got <- ns$latpos_configuration(x$A, x$alpha, x$B)
  want <- ref_configuration(x$A, x$alpha, x$B)
  expect_identical(lapply(got, is.na), lapply(want, is.na))
  expect_identical(got[[1]], want[[1]])
  # shapes that disagree are an error, not a read past an argument
  expect_error(ns$latpos_configuration(x$A, x$alpha[-1], x$B), "do not agree")
  expect_error(ns$latpos_configuration(x$A, x$alpha, x$B[, 1, drop = FALSE]), "do not agree")
  # the caller's matrices are left as they were
  A0 <- x$A + 0
  ns$latpos_configuration(x$A, x$alpha, x$B)
  expect_identical(x$A, A0)
})

test_that("the log-likelihood of a one-hot response over its observed cells is the kernel's, bit for bit", {
  N <- 5
  y <- withr_seed(11, sample.int(N, 60, replace = TRUE))
  x <- withr_seed(12, matrix(stats::rnorm(120), 60))
  w <- withr_seed(13, stats::rexp(60))
  A <- withr_seed(14, matrix(stats::rnorm(2 * N), N))
  chunk <- function(weights, wscale = NULL) {
    u <- ns$make_units(y, x, weights, N)
    u$wscale <- wscale
    ns$chunk_data(u, 1L, u$M, ns$chunk_constants(N, u$M))
  }
  P <- ns$probabilities(A, numeric(N), x)
  # an unobserved category whose probabilities underflow to zero, and one
  # observed where its probability is zero
  zero_away <- P
  zero_away[cbind(y %% N + 1L, seq_along(y))] <- 0
  zero_seen <- P
  zero_seen[cbind(y[7], 7)] <- 0
  cases <- list(
    "unit weights" = list(ch = chunk(NULL), P = P),
    "weights" = list(ch = chunk(w), P = P),
    "weights in units of their mean" = list(ch = chunk(w, 1 / mean(w)), P = P),
    "unobserved zeros" = list(ch = chunk(w), P = zero_away),
    "an observed zero" = list(ch = chunk(w), P = zero_seen))
  for (nm in names(cases)) {
    ch <- cases[[nm]]$ch
    expect_false(is.null(ch$obs))
    fast <- ns$chunk_loglik(ch, cases[[nm]]$P)
    ch$obs <- NULL
    expect_bits(fast, ns$chunk_loglik(ch, cases[[nm]]$P), label = nm)
  }
  expect_identical(ns$chunk_loglik(cases[["an observed zero"]]$ch, zero_seen), -Inf)
  # counts go through the kernel
  Y <- diag(N)[y, ] * 2
  expect_null(ns$chunk_data(ns$make_units(Y, x, NULL, N), 1L, 60L, ns$chunk_constants(N, 60L))$obs)
})

test_that("a chunk's rows are the R code's, bit for bit, and bad rows are errors", {
  M <- 50
  y <- withr_seed(21, sample.int(4, M, replace = TRUE))
  X <- withr_seed(22, matrix(stats::rnorm(3 * M, 10, 3), M))
  cols <- list(a = X[, 1], b = withr_seed(23, sample(-5:5, M, replace = TRUE)),
               c = withr_seed(24, stats::runif(M) > 0.5))
  centre <- c(9.7, -0.3, 0.5)
  scale <- c(2.9, 3.1, 0.5)
  cases <- list(
    "a matrix, centred and scaled" = list(y, X, 1L, M, centre, scale),
    "a matrix, centred" = list(y, X, 11L, 30L, centre, NULL),
    "columns of three types" = list(y, cols, 2L, 49L, centre, scale),
    "columns, plain" = list(y, cols, 5L, 5L, NULL, NULL),
    "an integer matrix" = list(y, X > 10, 1L, 20L, NULL, scale),
    "counts: no one-hot response" = list(NULL, X, 3L, 40L, centre, scale),
    "a missing covariate value" = list(y, replace(X, 5, NA), 1L, 10L, centre, scale))
  for (nm in names(cases)) {
    a <- cases[[nm]]
    got <- do.call(ns$chunk_rows, c(a[1:4], list(4L), a[5:6]))
    want <- do.call(ref_chunk_rows, c(a[1:4], list(4L), a[5:6]))
    expect_bits(got[[1]], want[[1]], label = paste(nm, "covariates"))
    expect_identical(got[[2]], want[[2]], label = paste(nm, "response"))
    expect_identical(got[[3]], want[[3]], label = paste(nm, "cells"))
  }
  expect_error(ns$chunk_rows(y, X, 40L, M + 1L, 4L, NULL, NULL), "out of bounds")
  expect_error(ns$chunk_rows(y, cols[c(1, 1)][1:2], 1L, M, 4L, centre[1], NULL), "too few")
  expect_error(ns$chunk_rows(replace(y, 3, 5L), X, 1L, M, 4L, NULL, NULL), "not in 1..N")
  expect_error(ns$chunk_rows(replace(y, 3, NA), X, 1L, M, 4L, NULL, NULL), "not in 1..N")
  expect_error(ns$chunk_rows(y, list(letters), 1L, 2L, 4L, NULL, NULL), "not compatible")
  expect_error(ns$chunk_rows(y, X, 0L, 3L, 4L, NULL, NULL), "out of range")
})

test_that("evaluations chunk by chunk and over collapsed rows add up to the whole", {
  d <- s_ev$data
  whole <- evaluator_for(d, y ~ x1 + f, K = 2, weights = d$w)
  psi <- withr_seed(4, stats::rnorm(whole$lay$q, sd = 0.4))
  ref <- whole$ev$eval(psi, "final")
  same <- function(got, label) {
    for (nm in c("ll", "score", "info", "meat", "rsum", "rz"))
      expect_equal(got[[nm]], ref[[nm]], tolerance = 1e-12, label = paste(label, nm))
  }
  for (size in c(1, 7, 100)) {
    ev <- evaluator_for(d, y ~ x1 + f, K = 2, size = size, weights = d$w)$ev
    same(ev$eval(psi, "final"), paste("chunks of", size))
  }
  # rows repeat when only the factor places the observations
  fonly <- evaluator_for(d, y ~ f, K = 1, weights = d$w)
  coll <- evaluator_for(d, y ~ f, K = 1, collapse = TRUE, weights = d$w)
  expect_identical(coll$u$M, 3L)
  psi1 <- c(0.3, -0.2, 0.1, 0.4, -0.5, 0.2, 0.7, -0.3)
  a <- fonly$ev$eval(psi1, "final")
  b <- coll$ev$eval(psi1, "final")
  for (nm in c("ll", "score", "info", "meat"))
    expect_equal(b[[nm]], a[[nm]], tolerance = 1e-12, label = paste("collapsed", nm))
})

test_that("chunks kept with small units give the sums of chunks made afresh", {
  d <- s_ev$data
  e <- evaluator_for(d, y ~ x1 + f, K = 2, weights = d$w)
  psi <- withr_seed(6, stats::rnorm(e$lay$q, sd = 0.4))
  for (size in c(7, 10^6)) {
    ev <- ns$local_evaluator(e$u, e$lay, size)
    kept <- environment(ev$eval)$u
    expect_length(kept$chunks, ceiling(240 / min(size, 240)))
    for (what in c("ll", "gradient", "final"))
      expect_identical(ev$eval(psi, what), ns$eval_units(e$u, size, psi, e$lay, what),
                       label = paste(what, "in chunks of", size))
    # chunks kept for one size are not read for another
    expect_identical(ns$eval_units(kept, 13, psi, e$lay, "final"),
                     ns$eval_units(e$u, 13, psi, e$lay, "final"))
  }
  big <- e$u
  big$M <- 2^18
  expect_null(ns$keep_chunks(big, 100)$chunks)
})

test_that("the information alone is the information of the whole evaluation, bit for bit", {
  d <- s_ev$data
  sam <- ns$systematic_rows(240, 30)
  cases <- list(
    "weights, chunks of 7" = list(f = y ~ x1 + f, K = 2, w = d$w, size = 7),
    "intercepts, one chunk" = list(f = y ~ x1 + f, K = 2, int = TRUE, size = 10^6),
    "collapsed rows" = list(f = y ~ f, K = 1, w = d$w, size = 10^6, collapse = TRUE))
  for (label in names(cases)) {
    cs <- cases[[label]]
    e <- evaluator_for(d, cs$f, K = cs$K, intercepts = isTRUE(cs$int), size = cs$size,
                       collapse = isTRUE(cs$collapse), weights = cs$w)
    psi <- withr_seed(8, stats::rnorm(e$lay$q, sd = 0.4))
    ev <- ns$local_evaluator(e$u, e$lay, cs$size, if (e$u$M > 60) sam)
    alone <- ev$eval(psi, "info")
    expect_identical(names(alone), "info", label = label)
    expect_identical(alone$info, ev$eval(psi, "score")$info, label = label)
    if (e$u$M > 60)
      expect_identical(ev$eval(psi, "info", sample = TRUE)$info,
                       ev$eval(psi, "score", sample = TRUE)$info, label = label)
  }
})

test_that("the start's scale is the grid's first best point, bisected where that is exact", {
  grid <- 2^seq(-6, 4, by = 0.5)
  # a log-likelihood of every point alone, and the first of the best
  check <- function(ev, lay, A, Gamma, b0, grid, label) {
    n <- 0L
    counted <- ev
    counted$eval <- function(...) {
      n <<- n + 1L
      ev$eval(...)
    }
    got <- ns$scale_start(counted, lay, A, Gamma, b0, grid)
    each <- lapply(grid, function(s) ns$scale_start(ev, lay, A, Gamma, b0, s))
    ll <- vapply(each, function(t) t$ll, 0)
    expect_true(any(is.finite(ll)), label = label)
    expect_identical(got, each[[which.max(replace(ll, !is.finite(ll), -Inf))]], label = label)
    list(n = n, ll = ll)
  }
  d <- s_ev$data
  A <- withr_seed(7, matrix(stats::rnorm(12), 6))
  Gamma <- withr_seed(8, matrix(stats::rnorm(6), 3))
  b0 <- withr_seed(9, stats::rnorm(6))
  for (intercepts in c(FALSE, TRUE)) {
    e <- evaluator_for(d, y ~ x1 + f, K = 2, intercepts)
    b <- if (intercepts) b0
    expect_lt(check(e$ev, e$lay, A, Gamma, b, grid, paste("covariates", intercepts))$n,
              length(grid) / 2)
    # far out the probabilities of observed categories underflow: a tail of
    # -Inf, and the bisection still finds the maximum
    far <- check(e$ev, e$lay, A, Gamma, b, 2^seq(-6, 60, by = 2), paste("tail", intercepts))
    expect_true(all(far$ll[length(far$ll) - 0:3] == -Inf))
  }
  # known positions without intercepts: eta is quadratic in the scale, and
  # every point of the grid is tried
  B <- withr_seed(10, matrix(stats::rnorm(480, sd = 1.2), 240))
  y <- s_ev$data$y
  for (intercepts in c(FALSE, TRUE)) {
    lay <- ns$latpos_layout(levels(y), 2L, NULL, intercepts)
    ev <- ns$local_evaluator(ns$make_units(as.integer(y), B, NULL, 6L), lay, 10^6)
    n <- check(ev, lay, A, NULL, if (intercepts) b0, grid, paste("known", intercepts))$n
    if (intercepts) expect_lt(n, length(grid) / 2) else expect_identical(n, length(grid))
  }
})

test_that("chunked and collapsed fits are the plain fit", {
  d <- s_ev$data
  plain <- latpos(y ~ x1 + f, data = d, weights = w, chunk_size = 10^6)
  chunked <- latpos(y ~ x1 + f, data = d, weights = w, chunk_size = 13)
  expect_equal(chunked$loglik, plain$loglik, tolerance = 1e-12)
  expect_equal(coef(chunked), coef(plain), tolerance = 1e-9)
  expect_equal(vcov(chunked), vcov(plain), tolerance = 1e-9)
  f_all <- latpos(y ~ f, data = d, weights = w, K = 1, collapse = FALSE)
  f_col <- latpos(y ~ f, data = d, weights = w, K = 1)
  expect_false(f_all$collapsed)
  expect_true(f_col$collapsed)
  expect_equal(f_col$loglik, f_all$loglik, tolerance = 1e-12)
  expect_equal(coef(f_col), coef(f_all), tolerance = 1e-9)
  expect_equal(vcov(f_col, "sandwich"), vcov(f_all, "sandwich"), tolerance = 1e-9)
  expect_equal(fitted(f_col), fitted(f_all), tolerance = 1e-8)
})

test_that("starts and Newton steps made with samples of the units reach the same fit", {
  d <- s_ev$data
  ctl <- latpos_control()
  for (intercepts in c(FALSE, TRUE)) {
    e <- evaluator_for(d, y ~ x1 + f, K = 2, intercepts, weights = d$w)
    totals <- ns$observed_totals(e$u)
    # every 4th unit for the start and for the information
    ev <- ns$local_evaluator(e$u, e$lay, 10^6, sample = ns$systematic_rows(240, 60))
    expect_false(is.null(ns$start_sample(e$u, totals, 60)))
    fit <- ns$fit_units(e$u, totals, ev, e$lay, 10^6, NULL, ctl, rows = 60)
    ref <- latpos(y ~ x1 + f, data = d, weights = w, K = 2, intercepts = intercepts)
    expect_true(fit$converged)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10, label = paste("loglik", intercepts))
    # both within the convergence criterion, the last step of one from the
    # information of 60 units: the same probabilities to about 1e-5, and
    # coefficients within about 1e-4 of each other (this model of six
    # categories without intercepts has a direction the data hardly
    # determine, along which the criterion leaves them freer)
    st <- ns$unpack(fit$layout, fit$coefficients)
    P <- ns$probabilities(st$A, st$alpha, sweep(e$u$x, 2, e$u$centre) %*% st$Gamma)
    expect_lt(max(abs(t(P) - unname(fitted(ref)))), 1e-5)
    expect_equal(unname(fit$coefficients), unname(coef(ref)), tolerance = 1e-4)
    expect_equal(unname(fit$vcov), unname(vcov(ref)), tolerance = 1e-4)
    if (!intercepts) plain <- list(e = e, ev = ev, ref = ref, totals = totals)
  }
  # steps far too short, as from a sample whose information is wrong, stop
  # early; the data's own information at the end sees it and scoring goes on
  short <- plain$ev
  short$ratio <- short$ratio * 1e4
  ref <- plain$ref
  near <- coef(ref) + withr_seed(5, stats::rnorm(length(coef(ref)), sd = 1e-5))
  fit <- ns$fit_units(plain$e$u, plain$totals, short, plain$e$lay, 10^6, near, ctl)
  expect_true(fit$converged)
  expect_gt(fit$iterations, 0L)
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10)
  expect_equal(unname(fit$coefficients), unname(coef(ref)), tolerance = 1e-6)
  # a category seen only in row 2, which no sample of every 4th row has: no
  # start on that sample
  d$y[d$y == "f"] <- "a"
  d$y[2] <- "f"
  e <- evaluator_for(d, y ~ x1 + f, K = 2)
  expect_null(ns$start_sample(e$u, ns$observed_totals(e$u), 60))
})
