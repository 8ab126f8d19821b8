# tidy(), glance() and augment(): data frames of the estimates, the fit's
# statistics and the observations' fitted probabilities, agreeing with the
# methods they are made from.

s_td <- sim_latpos(N = 6, M = 200, covariates = c("x1", "f"), seed = 23)
d_td <- s_td$data
d_td$x1[5] <- NA
fit_td <- latpos(y ~ x1 + f, data = d_td, weights = w, K = 2, na.action = na.exclude)

test_that("tidy gives the coefficient table, with intervals on either covariance", {
  skip_if_not_installed("generics")
  for (type in c("model", "sandwich")) {
    td <- generics::tidy(fit_td, conf.int = TRUE, conf.level = 0.9, type = type)
    expect_identical(names(td), c("term", "estimate", "std.error", "statistic", "p.value",
                                  "conf.low", "conf.high"))
    expect_identical(td$term, names(coef(fit_td)))
    expect_equal(td$std.error, unname(sqrt(diag(vcov(fit_td, type)))))
    expect_equal(td$p.value, 2 * pnorm(-abs(td$estimate / td$std.error)))
    expect_equal(unname(cbind(td$conf.low, td$conf.high)),
                 unname(confint(fit_td, level = 0.9, type = type)))
  }
  expect_identical(ncol(generics::tidy(fit_td)), 5L)
})

test_that("glance gives one row of the fit's statistics", {
  skip_if_not_installed("generics")
  g <- generics::glance(fit_td)
  expect_identical(nrow(g), 1L)
  expect_equal(unlist(g[c("logLik", "AIC", "BIC", "df", "nobs")]),
               c(logLik = fit_td$loglik, AIC = AIC(fit_td), BIC = BIC(fit_td), df = 17,
                 nobs = 199))
  expect_true(g$converged)
})

test_that("augment adds the fitted class and probabilities to the data or new data", {
  skip_if_not_installed("generics")
  P <- fitted(fit_td)
  cols <- c(".fitted", paste0(".prob_", letters[1:6]))
  # the model frame, the data with the row dropped for its missing value
  # (NA there), and new data
  a <- generics::augment(fit_td)
  expect_identical(nrow(a), 199L)
  expect_identical(names(a), c(names(model.frame(fit_td)), cols))
  expect_equal(unname(as.matrix(a[cols[-1]])), unname(P[-5, ]))
  expect_identical(a$.fitted, predict(fit_td, type = "class")[-5], ignore_attr = TRUE)
  ad <- generics::augment(fit_td, data = d_td, se_fit = TRUE)
  expect_identical(nrow(ad), 200L)
  expect_true(all(is.na(ad[5, c(cols, ".se_a")])))
  expect_equal(unname(as.matrix(ad[paste0(".se_", letters[1:6])])),
               unname(predict(fit_td, se.fit = TRUE)$se.fit))
  an <- generics::augment(fit_td, newdata = d_td[1:3, ])
  expect_equal(unname(as.matrix(an[cols[-1]])), unname(P[1:3, ]))
  expect_error(generics::augment(fit_td, data = d_td[1:10, ]),
               "'data' must have a row for each of the 199 fitted observations", fixed = TRUE)
})
