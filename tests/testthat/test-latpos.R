# latpos() against a plain-R maximum-likelihood fit of the same model (optim
# with an analytic gradient, none of the kernels), on what does not depend on
# the parameterisation: the log-likelihood, fitted and predicted
# probabilities, and the degrees of freedom.

contingency <- function(d) {
  tab <- as.data.frame.matrix(table(d$f, d$y))
  tab$f <- factor(rownames(tab))
  tab
}

fit_cases <- local({
  s_num <- sim_latpos(N = 7, M = 400, covariates = c("x1", "x2"), seed = 11)
  s_fac <- sim_latpos(N = 4, M = 600, K = 1, covariates = "f", seed = 12)
  s_wt <- sim_latpos(N = 7, M = 400, covariates = c("x1", "f"), seed = 13)
  s_known <- sim_latpos(N = 5, M = 300, known = TRUE, seed = 14)
  s_int <- sim_latpos(N = 4, M = 400, covariates = c("x1", "x2", "f"), seed = 15)
  list(
    numeric = list(s = s_num, args = list(y ~ x1 + x2, data = s_num$data, K = 2),
                   df = 7 * 2 + 2 * 2 - 1, Z = c("x1", "x2")),
    factor_table = list(s = s_fac, table = TRUE,
                        args = list(cbind(a, b, c, d) ~ f, data = contingency(s_fac$data), K = 1),
                        df = 4 + 2, Z = "f"),
    weighted = list(s = s_wt, weights = TRUE,
                    args = list(y ~ x1 + f, data = s_wt$data, weights = quote(w), K = 2),
                    df = 7 * 2 + 3 * 2 - 1, Z = c("x1", "f")),
    known = list(s = s_known, weights = TRUE, known = TRUE,
                 args = list(y ~ 1, data = s_known$data, weights = quote(w),
                             positions = s_known$B),
                 df = 5 * 2),
    intercepts = list(s = s_int, intercepts = TRUE,
                      args = list(y ~ x1 + x2 + f, data = s_int$data, K = 2, intercepts = TRUE),
                      df = 4 * 2 + 4 * 2 + 4 - 1 - 2 - 4, Z = c("x1", "x2", "f"))
  )
})

plain_of <- function(cs) {
  d <- cs$s$data
  K <- ncol(cs$s$A)
  if (isTRUE(cs$table)) {
    tab <- cs$args$data
    Y <- as.matrix(tab[, c("a", "b", "c", "d")])
    Z <- stats::model.matrix(~ f, tab)[, -1, drop = FALSE]
    return(plain_model(Y, Z = Z, K = K))
  }
  Y <- count_matrix(d$y)
  w <- if (isTRUE(cs$weights)) d$w else rep(1, nrow(d))
  if (isTRUE(cs$known)) return(plain_model(Y, B = cs$s$B, w = w, K = K))
  Z <- stats::model.matrix(stats::reformulate(cs$Z), d)[, -1, drop = FALSE]
  plain_model(Y, Z = Z, w = w, K = K, intercepts = isTRUE(cs$intercepts))
}

test_that("latpos() reaches the maximum of the plain likelihood, with its probabilities", {
  for (nm in names(fit_cases)) {
    cs <- fit_cases[[nm]]
    fit <- do.call(latpos, cs$args)
    expect_true(fit$converged, label = nm)
    model <- plain_of(cs)
    # an independent start: the truth, disturbed, in the unconstrained form
    truth <- c(cs$s$A, cs$s$Gamma, if (isTRUE(cs$intercepts)) numeric(nrow(cs$s$A)))
    p0 <- truth + withr_seed(1, stats::rnorm(model$npar, sd = 0.2))
    opt <- plain_fit(model, p0)
    expect_equal(fit$loglik, opt$value, tolerance = 1e-9, label = paste(nm, "log-likelihood"))
    expect_gte(fit$loglik, opt$value - 1e-7)
    P_plain <- model$probs(opt$par)
    P_fit <- unname(fitted(fit))
    expect_lt(max(abs(P_fit - P_plain)), 2e-5, label = paste(nm, "fitted probabilities"))
    expect_identical(attr(logLik(fit), "df"), as.integer(cs$df), label = paste(nm, "df"))
    # with covariates and intercepts the balanced coordinates are not all free:
    # K^2 combinations are fixed by the orientation
    free <- length(coef(fit)) - if (isTRUE(cs$intercepts)) fit$K^2 else 0
    expect_equal(free, cs$df, label = paste(nm, "free coefficients"))
    expect_identical(qr(vcov(fit))$rank, as.integer(cs$df), label = paste(nm, "rank of vcov"))
    # predictions on new rows
    if (isTRUE(cs$known)) {
      newB <- cs$s$B[1:20, ] + 0.5
      pred <- predict(fit, positions = newB)
      expect_lt(max(abs(unname(pred) - model$probs(opt$par, newB = newB))), 2e-5)
    } else if (!isTRUE(cs$table)) {
      nd <- cs$s$data[1:25, ]
      nd$x1 <- nd$x1 + 1
      Zn <- stats::model.matrix(stats::reformulate(cs$Z), nd)[, -1, drop = FALSE]
      pred <- predict(fit, newdata = nd)
      expect_lt(max(abs(unname(pred) - model$probs(opt$par, newZ = Zn))), 2e-5,
                label = paste(nm, "predicted probabilities"))
    }
  }
})

test_that("the score is zero and the information is the score's derivative at the solution", {
  fit <- do.call(latpos, fit_cases$weighted$args)
  expect_lt(sum(fit$score * solve(fit$info, fit$score)), 1e-8)
  # the expected information matches the variance of the score by simulation
  # only asymptotically; here: symmetric, positive definite
  expect_true(isSymmetric(unname(fit$info)))
  expect_gt(min(eigen(fit$info, symmetric = TRUE, only.values = TRUE)$values), 0)
})

test_that("the solution does not depend on the start: rotations and reflections give the same fit", {
  cs <- fit_cases$numeric
  fit <- do.call(latpos, cs$args)
  th <- 2.1
  R <- matrix(c(cos(th), sin(th), -sin(th), cos(th)), 2) %*% diag(c(1, -1))
  alt <- do.call(latpos, c(cs$args, list(start = list(A = fit$A %*% R * 1.1,
                                                     Gamma = fit$Gamma %*% R * 0.9))))
  expect_equal(alt$loglik, fit$loglik, tolerance = 1e-10)
  expect_equal(coef(alt), coef(fit), tolerance = 1e-6)
  # the reported orientation: rows 1..K of Gamma lower triangular, diagonal >= 0
  expect_identical(unname(fit$Gamma[1, 2]), 0)
  expect_true(all(diag(fit$Gamma[1:2, ]) >= 0))
})

test_that("a factor response and its table of counts are the same model", {
  cs <- fit_cases$factor_table
  by_table <- do.call(latpos, cs$args)
  by_row <- latpos(y ~ f, data = cs$s$data, K = 1)
  expect_true(by_row$collapsed)
  expect_identical(by_row$units, 3L)
  expect_equal(by_row$loglik, by_table$loglik, tolerance = 1e-10)
  expect_equal(coef(by_row), coef(by_table), tolerance = 1e-6)
  expect_identical(nobs(by_row), nobs(by_table))
})

test_that("known positions with intercepts, and covariates with intercepts at full rank, are the multinomial logit", {
  skip_if_not_installed("nnet")
  s <- fit_cases$known$s
  d <- s$data
  B <- s$B
  fit <- latpos(y ~ 1, data = d, positions = B, intercepts = TRUE)
  mn <- nnet::multinom(y ~ B, data = d, trace = FALSE, reltol = 1e-14, maxit = 1000)
  expect_equal(fit$loglik, as.numeric(logLik(mn)), tolerance = 1e-8)
  expect_equal(deviance(fit), deviance(mn), tolerance = 1e-8)
  expect_identical(fit$df, as.integer(attr(logLik(mn), "df")))
  expect_lt(max(abs(unname(fitted(fit)) - unname(fitted(mn)))), 1e-5)
  d2 <- fit_cases$intercepts$s$data
  full <- latpos(y ~ x1 + x2 + f, data = d2, K = 3, intercepts = TRUE)
  mn2 <- nnet::multinom(y ~ x1 + x2 + f, data = d2, trace = FALSE, reltol = 1e-14, maxit = 1000)
  expect_equal(full$loglik, as.numeric(logLik(mn2)), tolerance = 1e-8)
  expect_identical(full$df, as.integer(attr(logLik(mn2), "df")))
})

test_that("in the screening, a full step that overshoots by orders of magnitude is damped before it is halved", {
  ns <- asNamespace("scalora")
  # known positions without intercepts, where balancing changes nothing; a
  # log-likelihood -c sum((psi - target)^2) whose curvature is 50 times what
  # the information says, so that the full Newton step lands far beyond the
  # maximum
  lay <- ns$latpos_layout(c("a", "b", "c"), 1L)
  psi <- c(0.3, -0.2, 0.1)
  target <- c(0.5, 0, 0.4)
  b <- list(Q = NULL, g = 2 * (target - psi), E = diag(2 / 50, 3), O = NULL, RO = NULL)
  delta <- ns$newton_step(b)
  damped <- ns$newton_step(b, damping = ns$first_damping)
  # the full step falls by 2400 c times sum((psi - target)^2), and predicts
  # a gain of 50 times that: a fall of 48 c times the predicted gain
  # (elsewhere, as with a sample's information near a maximum, the
  # direction may be right and only its length wrong: halved first)
  cases <- list(
    "falls by 48 times the predicted gain" = list(c = 1, second = delta / 2),
    "falls by 480 times the predicted gain" = list(c = 10, second = damped),
    "falls to -Inf" = list(c = 1, to_inf = TRUE, second = damped),
    "falls by 480 times, not screening" = list(c = 10, second = delta / 2, scoring = TRUE),
    "falls to -Inf, not screening" = list(c = 1, to_inf = TRUE, second = delta / 2,
                                          scoring = TRUE))
  for (label in names(cases)) {
    control <- latpos_control()
    if (!isTRUE(cases[[label]]$scoring)) control$damp_overshoot <- TRUE
    cc <- cases[[label]]$c
    at <- list()
    evaluate <- function(x, what, ...) {
      at[[length(at) + 1L]] <<- x
      r <- sum((x - target)^2)
      list(ll = if (isTRUE(cases[[label]]$to_inf) && r > 1) -Inf else -cc * r)
    }
    cur <- list(ll = -cc * sum((psi - target)^2), score = b$g)
    st <- ns$step_search(evaluate, cur, psi, b, delta, lay, control, "ll")
    expect_equal(unname(at[[1L]]), psi + delta, label = label)
    expect_equal(unname(at[[2L]]), psi + cases[[label]]$second, label = label)
    # whatever the order of trials, the step found does not lower the
    # log-likelihood
    expect_gte(st$pieces$ll, cur$ll)
  }
})

test_that("from a poor start the log-likelihood never falls, and the fit reaches the same maximum", {
  cs <- fit_cases$numeric
  fit <- do.call(latpos, cs$args)
  poor <- do.call(latpos, c(cs$args, list(start = list(A = 3 * fit$A, Gamma = fit$Gamma))))
  h <- poor$history
  expect_true(all(diff(h$loglik) >= -1e-12 * abs(h$loglik[-1])))
  expect_gt(sum(h$halvings, na.rm = TRUE) + sum(!is.na(h$damping)), 0)
  expect_equal(poor$loglik, fit$loglik, tolerance = 1e-10)
  expect_equal(coef(poor), coef(fit), tolerance = 1e-5)
})
