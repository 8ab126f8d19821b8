# A fit that creeps along a direction the data hardly determine stops
# within a few iterations and names the cause.

# Seven categories on a circle, observations on a grid of three covariates
# with 300 draws each: without intercepts the scale of the positions is all
# but unidentified, since a circle's -0.5 ||A_j||^2 is the same for every
# category.
conic_table <- function() {
  withr_seed(2, {
    N <- 7
    ang <- 2 * pi * (0:(N - 1)) / N
    A <- 2.5 * cbind(cos(ang), sin(ang))
    g <- expand.grid(x1 = seq(-2, 2, length.out = 6), x2 = seq(-2, 2, length.out = 6),
                     x3 = seq(-2, 2, length.out = 6))
    B <- as.matrix(g) %*% matrix(c(1, 0.3, -0.4, 0, 0.8, 0.5), 3, 2)
    P <- exp(plain_logp(plain_eta(A, B, numeric(N))))
    Y <- t(apply(P, 1, function(p) stats::rmultinom(1, 300, p)))
    colnames(Y) <- letters[seq_len(N)]
    g$Y <- Y
    g
  })
}

test_that("categories close to a conic without intercepts stop the fit early, with the cause and its remedy", {
  g <- conic_table()
  expect_warning(fit <- latpos(Y ~ x1 + x2 + x3, data = g, K = 2),
                 paste("where the log-likelihood may still rise: the category positions lie",
                       "close to a conic: without intercepts the data hardly determine their",
                       "scale; use intercepts = TRUE or a smaller K"),
                 fixed = TRUE)
  expect_false(fit$converged)
  expect_lt(fit$iterations, 15L)
  expect_lt(scalora:::conic_closeness(fit$A), 1e-2)
  # the remedy: with intercepts the rank-2 logit is identified
  expect_no_warning(fi <- latpos(Y ~ x1 + x2 + x3, data = g, K = 2, intercepts = TRUE))
  expect_true(fi$converged)
  expect_gte(fi$loglik, fit$loglik)
})

test_that("in one dimension the conic is a pair of points, and the remedy has no smaller K", {
  # eleven categories without intercepts, whose scoring from the search's
  # best start splits them into two clusters that move apart
  args <- simulated_problem(11, 1, 2, M = 150, seed = 736851, spread = 0.50671402196058291)
  msgs <- character(0)
  fit <- withCallingHandlers(do.call(latpos, args), warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_false(fit$converged)
  expect_lt(scalora:::conic_closeness(fit$A), 1e-2)
  expect_true(any(grepl(paste("may still rise: the category positions lie close to two points:",
                              "without intercepts the data hardly determine their scale; use",
                              "intercepts = TRUE$"), msgs)), label = paste(msgs, collapse = " | "))
  expect_false(any(grepl("smaller K|conic", msgs)))
})

test_that("the conic closeness is zero on a conic and not near it elsewhere", {
  ang <- seq(0, 2 * pi, length.out = 8)[-8]
  ellipse <- cbind(3 * cos(ang) + 1, sin(ang) - 2) %*% matrix(c(1, 0.5, 0, 1), 2)
  expect_lt(scalora:::conic_closeness(ellipse), 1e-12)
  spread <- withr_seed(4, matrix(stats::rnorm(14), 7))
  expect_gt(scalora:::conic_closeness(spread), 1e-2)
})

test_that("a non-convergence is called a run-off only where the largest parameter grows as a run-off's does", {
  # the last six sizes of the largest parameter, in the fit's standardised
  # units, of a scoring that stopped without converging; nothing else (no
  # probability at 0 or 1, no parameter far beyond the rest, no final
  # information) points to a cause
  lay <- list(labels = c("A[a,1]", "A[b,1]", "Gamma[x,1]"))
  psi <- c(1.2, -0.8, 2.2)
  sc <- list(stalled = TRUE, history = data.frame(step = 0.5, damping = NA))
  fin <- list(ll = NA_real_, n_one = 0, n_zero = 0)
  cases <- list(
    # a steady climb of a few hundredths a step towards a finite maximum
    # (a fit of 40000 units stopped so at iteration 36)
    slow_climb = list(sizes = seq(2.10, 2.20, by = 0.02), runs_off = FALSE),
    # a run-off: the log-odds it drives grow by about one a step
    run_off = list(sizes = 35.5 + 0.24 * 0:5, runs_off = TRUE),
    # growth that slows, as converging steps do
    slowing = list(sizes = 30 + c(0, 2, 3, 3.5, 3.7, 3.8), runs_off = FALSE))
  for (nm in names(cases)) {
    why <- scalora:::nonconvergence_cause(sc, fin, lay, psi, cases[[nm]]$sizes)
    if (cases[[nm]]$runs_off) {
      expect_match(why, "the largest parameter grew from 35.5 to 36.7 without slowing: a position runs off",
                   fixed = TRUE, label = nm)
    } else {
      expect_false(isTRUE(grepl("runs off", why)), label = nm)
    }
  }
})
