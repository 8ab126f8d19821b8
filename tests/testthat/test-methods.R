# The methods of a fitted latent-position model: shapes, names and the
# conventions of glm() and multinom().

s_m <- sim_latpos(N = 6, M = 300, covariates = c("x1", "f"), seed = 21)
d_m <- s_m$data
d_m$x1[3] <- NA  # one row dropped by na.omit
fit_m <- latpos(y ~ x1 + f, data = d_m, weights = w, K = 2)
cats <- letters[1:6]

test_that("coef, vcov, confint and summary agree on the parameters and their names", {
  cf <- coef(fit_m)
  expect_identical(names(cf), c(sprintf("A[%s,%d]", rep(cats, 2), rep(1:2, each = 6)),
                                "Gamma[x1,1]", "Gamma[fq,1]", "Gamma[fr,1]",
                                "Gamma[fq,2]", "Gamma[fr,2]"))
  V <- vcov(fit_m)
  expect_identical(dimnames(V), list(names(cf), names(cf)))
  expect_true(isSymmetric(V))
  Vs <- vcov(fit_m, type = "sandwich")
  expect_identical(dim(Vs), dim(V))
  expect_false(isTRUE(all.equal(Vs, V)))
  ci <- confint(fit_m, c("A[a,1]", "Gamma[x1,1]"), level = 0.9)
  se <- sqrt(diag(V))[rownames(ci)]
  expect_equal(unname(ci[, 2] - ci[, 1]), unname(2 * qnorm(0.95) * se))
  expect_identical(colnames(ci), c("5 %", "95 %"))
  sm <- summary(fit_m)
  expect_s3_class(sm, "summary.latpos")
  expect_identical(colnames(sm$coefficients), c("Estimate", "Std. Error", "z value", "Pr(>|z|)"))
  expect_equal(sm$coefficients[, "Std. Error"], sqrt(diag(V)))
  # the summary's covariance is the one its standard errors come from
  expect_identical(vcov(sm), V)
  expect_identical(vcov(summary(fit_m, type = "sandwich")), Vs)
  out <- capture.output(print(sm))
  expect_true(any(grepl("Log-likelihood: .* on 17 df", out)))
  expect_true(any(grepl("Scoring converged after", out)))
  expect_true(any(grepl("rows 1..2 of Gamma lower triangular", out)))
  printed <- capture.output(print(fit_m))
  expect_true(any(grepl("Category positions (A):", printed, fixed = TRUE)))
  expect_true(any(grepl("Covariate loadings (Gamma):", printed, fixed = TRUE)))
})

test_that("logLik, AIC, BIC and nobs follow the convention of logLik objects", {
  ll <- logLik(fit_m)
  expect_s3_class(ll, "logLik")
  expect_identical(attr(ll, "df"), 17L)
  expect_identical(nobs(fit_m), 299)
  expect_equal(AIC(fit_m), -2 * fit_m$loglik + 2 * 17)
  expect_equal(BIC(fit_m), -2 * fit_m$loglik + log(299) * 17)
  expect_identical(deviance(fit_m), -2 * fit_m$loglik)
})

test_that("weights gives the fitted observations' prior weights, as for glm", {
  w <- d_m$w
  names(w) <- rownames(d_m)
  expect_identical(weights(fit_m), w[-3])
  fx <- suppressWarnings(update(fit_m, na.action = na.exclude))
  expect_identical(weights(fx), replace(w, 3, NA))
  f0 <- suppressWarnings(update(fit_m, weights = NULL, model = FALSE))
  expect_identical(weights(f0), stats::setNames(rep(1, 299), rownames(d_m)[-3]))
})

test_that("fitted, predict and residuals have one row per observation, named columns", {
  P <- fitted(fit_m)
  expect_identical(dim(P), c(299L, 6L))
  expect_identical(colnames(P), cats)
  expect_false("3" %in% rownames(P))
  expect_equal(unname(rowSums(P)), rep(1, 299))
  cls <- predict(fit_m, type = "class")
  expect_s3_class(cls, "factor")
  expect_identical(levels(cls), cats)
  expect_identical(as.character(cls), cats[max.col(P, "first")])
  nd <- d_m[c(1, 3, 10), ]
  pn <- predict(fit_m, newdata = nd)
  expect_identical(dim(pn), c(3L, 6L))
  expect_true(all(is.na(pn[2, ])))  # the row with a missing covariate
  expect_equal(pn[c(1, 3), ], P[c("1", "10"), ])
  B <- predict(fit_m, newdata = nd, type = "positions")
  expect_identical(dim(B), c(3L, 2L))
  expect_equal(B[c(1, 3), ], observation_positions(fit_m)[c("1", "10"), ])
  R <- residuals(fit_m)
  expect_identical(dim(R), dim(P))
  Y <- count_matrix(d_m$y[-3])
  expect_equal(unname(R), unname(Y - P))
  Rp <- residuals(fit_m, type = "pearson")
  expect_equal(unname(Rp), unname((Y - P) / sqrt(P * (1 - P))))
  # na.exclude pads the dropped row back
  fx <- update(fit_m, na.action = na.exclude)
  expect_identical(nrow(fitted(fx)), 300L)
  expect_true(all(is.na(fitted(fx)[3, ])))
  expect_identical(nrow(residuals(fx)), 300L)
})

test_that("Pearson residuals keep their precision where a fitted probability rounds to 1", {
  # setosa is separated from the other species: its fitted probabilities
  # round to 1, where 1 - p is 0 and its residual would be 0 / 0
  fs <- suppressWarnings(latpos(Species ~ Sepal.Width + Petal.Width, data = iris, K = 1))
  P <- fitted(fs)
  expect_true(any(P == 1))
  Y <- count_matrix(iris$Species)
  # 1 - p of each cell as the sum of the row's other probabilities, and the
  # residual of a one-hot row from it
  others <- vapply(seq_len(ncol(P)), function(j) rowSums(P[, -j, drop = FALSE]), numeric(nrow(P)))
  expected <- unname(ifelse(Y == 1, others, -P) / sqrt(P * others))
  Rp <- residuals(fs, type = "pearson")
  expect_false(anyNA(Rp))
  expect_equal(unname(Rp), expected, tolerance = 1e-12)

  # the limits where a variance underflows to zero: 0 where the count agrees,
  # infinite where it cannot
  pr <- asNamespace("scalora")$pearson_residuals
  cases <- list(
    list(Y = c(1, 0, 0), P = c(1, 0, 0), R = c(0, 0, 0)),
    list(Y = c(1, 0, 0), P = c(0, 1, 0), R = c(Inf, -Inf, 0)),
    list(Y = c(2, 1, 0), P = c(0.5, 0.3, 0.2),
         R = (c(2, 1, 0) - 3 * c(0.5, 0.3, 0.2)) / sqrt(3 * c(0.5, 0.3, 0.2) * c(0.5, 0.7, 0.8))),
    list(Y = c(3, 0, 0), P = c(1 - 3e-17, 1e-17, 2e-17),
         R = c(sqrt(3) * sqrt(3e-17), -sqrt(3) * sqrt(1e-17), -sqrt(3) * sqrt(2e-17))))
  for (cs in cases) {
    got <- pr(matrix(cs$Y, 1), sum(cs$Y), matrix(cs$P, 1))
    expect_equal(as.vector(got), cs$R, tolerance = 1e-12,
                 label = paste("Y =", paste(cs$Y, collapse = " "), "P =", paste(cs$P, collapse = " ")))
  }
})

test_that("extractAIC gives drop1, add1 and step the fit's AIC and likelihood-ratio tests", {
  # on complete rows: a refit without x1 would otherwise have the row that
  # lacks it, which drop1() refuses
  dc <- d_m[-3, ]
  f1 <- suppressWarnings(update(fit_m, K = 1, data = dc))
  expect_equal(extractAIC(f1), c(f1$df, AIC(f1)))
  expect_equal(extractAIC(f1, k = log(nobs(f1))), c(f1$df, BIC(f1)))
  quiet <- function(expr) suppressWarnings(expr)  # several maxima, which each refit finds
  refits <- quiet(list(x1 = update(f1, . ~ . - x1), f = update(f1, . ~ . - f)))
  dr <- quiet(drop1(f1, test = "Chisq"))
  expect_identical(rownames(dr), c("<none>", "x1", "f"))
  expect_equal(dr$AIC, c(AIC(f1), vapply(refits, AIC, 0)), ignore_attr = TRUE)
  expect_equal(dr$Df[-1], f1$df - vapply(refits, function(r) r$df, 0L), ignore_attr = TRUE)
  expect_equal(dr$LRT[-1], vapply(refits, function(r) anova(r, f1)$`LR stat.`[2], 0),
               ignore_attr = TRUE)
  ad <- quiet(add1(refits$f, ~ . + f, test = "Chisq"))
  expect_equal(ad$AIC, c(AIC(refits$f), AIC(f1)), ignore_attr = TRUE)
  expect_equal(ad$LRT[2], dr$LRT[3])
  # step() leaves out a covariate of noise, keeping the lower scope
  dz <- transform(dc, z = withr_seed(8, stats::rnorm(nrow(dc))))
  fz <- quiet(update(f1, . ~ . + z, data = dz))
  st <- quiet(step(fz, scope = list(lower = ~ x1), trace = 0))
  expect_s3_class(st, "latpos")
  expect_lte(AIC(st), AIC(fz))
  expect_false("z" %in% attr(terms(st), "term.labels"))
  for (bad in list(list(scale = 1, msg = "'scale' must be 0"),
                   list(k = -1, msg = "'k' must be a non-negative number"),
                   list(k = NA_real_, msg = "'k' must be a non-negative number")))
    expect_error(do.call(extractAIC, c(list(f1), bad[names(bad) != "msg"])), bad$msg,
                 fixed = TRUE)
})

test_that("predict's standard errors have the shape of its probabilities", {
  p <- predict(fit_m, se.fit = TRUE, vcov = "sandwich")
  expect_named(p, c("fit", "se.fit"))
  expect_identical(p$fit, fitted(fit_m))
  expect_identical(dimnames(p$se.fit), dimnames(p$fit))
  expect_true(all(p$se.fit > 0))
  nd <- d_m[c(1, 3, 10), ]
  pn <- predict(fit_m, nd, se.fit = TRUE, vcov = vcov(fit_m, "sandwich"))
  expect_true(all(is.na(pn$se.fit[2, ])))
  expect_equal(pn$se.fit[c(1, 3), ], p$se.fit[c("1", "10"), ])
  expect_false(isTRUE(all.equal(predict(fit_m, nd, se.fit = TRUE)$se.fit, pn$se.fit)))
  fx <- update(fit_m, na.action = na.exclude)
  expect_identical(dim(predict(fx, se.fit = TRUE)$se.fit), c(300L, 6L))
  cases <- list(
    list(quote(predict(fit_m, type = "class", se.fit = TRUE)),
         "'se.fit' is available for type = \"probs\" alone"),
    list(quote(predict(fit_m, se.fit = NA)), "'se.fit' must be TRUE or FALSE"),
    list(quote(predict(fit_m, se.fit = TRUE, vcov = "robust")),
         "'vcov' must be \"model\", \"sandwich\" or a covariance matrix of coef()"),
    list(quote(predict(fit_m, se.fit = TRUE, vcov = diag(3))),
         "'vcov' must be \"model\", \"sandwich\" or a 17 x 17 covariance matrix of coef()"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
})

test_that("accessors give A, B and Gamma in the fitted orientation", {
  A <- category_positions(fit_m)
  expect_identical(dimnames(A), list(cats, c("1", "2")))
  G <- covariate_loadings(fit_m)
  expect_identical(rownames(G), c("x1", "fq", "fr"))
  B <- observation_positions(fit_m)
  Z <- model.matrix(~ x1 + f, model.frame(fit_m))[, -1]
  expect_equal(unname(B), unname(sweep(Z, 2, fit_m$covariate_centre) %*% G))
  expect_identical(unname(category_intercepts(fit_m)), numeric(6))
  # the probabilities are the softmax of -0.5 ||A_j - B_i||^2
  eta <- plain_eta(A, B, numeric(6))
  expect_equal(unname(fitted(fit_m)), unname(exp(plain_logp(eta))), tolerance = 1e-12)
})

test_that("update and anova compare nested fits by the likelihood-ratio test", {
  f1 <- update(fit_m, K = 1)
  expect_identical(f1$K, 1L)
  expect_identical(f1$call$K, 1)
  a <- anova(f1, fit_m)
  expect_s3_class(a, "anova")
  expect_identical(a$Df, c(f1$df, fit_m$df))
  expect_equal(a$`LR stat.`[2], 2 * (fit_m$loglik - f1$loglik))
  expect_equal(a$`Pr(>Chi)`[2], pchisq(a$`LR stat.`[2], fit_m$df - f1$df, lower.tail = FALSE))
  # given in either order, the smaller model comes first
  expect_identical(anova(fit_m, f1)$Df, a$Df)
  expect_error(anova(fit_m), "two or more", fixed = TRUE)
})

test_that("anova refuses fits of other data and warns of fits that are not nested", {
  f1 <- update(fit_m, K = 1)
  changed <- function(v, value) replace(d_m, v, list(value))
  cases <- list(
    list(d_m[-(1:10), ], "model 2 has 290 observations, model 1 299"),
    list(changed("y", d_m$y[c(2:300, 1)]), "the response of model 2 differs from that of model 1"),
    list(changed("w", rev(d_m$w)), "the weights of model 2 differ from those of model 1"),
    list(changed("x1", d_m$x1 * 1.01), "'x1' of model 2 differs from that of model 1"),
    list(changed("y", factor(d_m$y, levels = rev(cats))),
         "the categories of model 2 differ from those of model 1"))
  for (cs in cases)
    expect_error(anova(f1, suppressWarnings(update(fit_m, data = cs[[1]]))),
                 paste("the models were not fitted to the same data:", cs[[2]]), fixed = TRUE)
  # the same data in another call: the same fingerprint
  same <- update(fit_m, data = d_m[seq_len(300), ], weights = w * 1)
  expect_identical(anova(f1, same)$Df, c(f1$df, fit_m$df))
  # intercepts, and covariates added, nest; another covariate does not
  ints <- update(f1, intercepts = TRUE)
  expect_silent(a <- anova(f1, ints))
  expect_gt(a$`Pr(>Chi)`[2], 0)
  other <- update(f1, . ~ x2, data = d_m[-3, ])
  expect_warning(a <- anova(other, f1),
                 "models 1 and 2 are not nested (the larger does not contain the smaller)",
                 fixed = TRUE)
  expect_true(is.na(a$`Pr(>Chi)`[2]))
  expect_false(is.na(a$`LR stat.`[2]))
  expect_silent(anova(update(f1, . ~ x1), f1, fit_m))
})

test_that("the picture draws the categories, their ellipses and the covariate arrows", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  r <- plot(fit_m)
  expect_identical(length(r$ellipses), 6L)
  expect_identical(rownames(r$arrows), c("x1", "fq", "fr"))
  expect_error(plot(fit_m, dims = c(1, 3)), "'dims' must be two of the dimensions 1..2",
               fixed = TRUE)
  r1 <- plot(update(fit_m, K = 1))
  expect_identical(length(r1$half_width), 6L)
  # without the observations, in one dimension and two
  expect_null(plot(fit_m, observations = FALSE)$observations)
  expect_identical(length(plot(update(fit_m, K = 1), observations = FALSE)$A), 6L)
  expect_error(plot(fit_m, labels = c("a", "b")),
               "'labels' must be TRUE, FALSE or 299 strings, one per fitted observation",
               fixed = TRUE)
})

# Whether any two of the boxes (centres x, y, widths and heights) overlap.
boxes_overlap <- function(b) {
  ox <- outer(b$width, b$width, "+") / 2 - abs(outer(b$x, b$x, "-"))
  oy <- outer(b$height, b$height, "+") / 2 - abs(outer(b$y, b$y, "-"))
  hit <- ox > 1e-9 & oy > 1e-9
  diag(hit) <- FALSE
  any(hit)
}

test_that("labels do not overlap, observations are labelled by what places them", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  he <- as.data.frame(HairEyeColor)
  fit <- latpos(Eye ~ Hair, data = he, weights = Freq, K = 2, intercepts = TRUE)
  # 32 rows at four positions: points, and with labels = TRUE the hair colours
  r <- plot(fit)
  expect_identical(nrow(r$observations), 4L)
  expect_identical(attr(r$observations, "count"), rep(8L, 4))
  expect_identical(r$labels$text, c(levels(he$Eye), "HairBrown", "HairRed", "HairBlond"))
  r <- plot(fit, labels = TRUE)
  expect_identical(r$labels$text[8:11], c("Black", "Brown", "Red", "Blond"))
  expect_false(boxes_overlap(r$labels))
  expect_false(boxes_overlap(plot(fit_m)$labels))
  # a crowd of labels that all start at one point
  ns <- asNamespace("scalora")
  xy <- ns$place_labels(matrix(0, 12, 2), rep(0.3, 12), rep(0.1, 12), matrix(0, 1, 2),
                        c(-1, 1, -1, 1), 0.01)
  expect_false(boxes_overlap(data.frame(x = xy[, 1], y = xy[, 2], width = 0.3, height = 0.1)))
  expect_true(all(abs(xy[, 1]) <= 0.85 & abs(xy[, 2]) <= 0.95))
})

test_that("the axes follow the positions when ellipses run off", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  d <- withr_seed(3, data.frame(x = rnorm(60), z = rnorm(60)))
  d$y <- cut(d$x, c(-Inf, -0.8, 0, 0.8, Inf), labels = c("p", "q", "r", "s"))
  fit <- suppressWarnings(latpos(y ~ x + z, data = d, K = 2, intercepts = TRUE))
  # standard errors without bound, or none at all
  se <- sqrt(diag(vcov(fit)))
  expect_true(!all(is.finite(se)) || max(se) > 1e5)
  r <- plot(fit)
  top <- max(abs(rbind(r$A, r$observations, r$arrows)))
  expect_lt(max(abs(graphics::par("usr"))), 2 * top)
})

test_that("known positions: predict takes new positions", {
  s <- sim_latpos(N = 4, M = 200, known = TRUE, seed = 22)
  B <- s$B
  fk <- latpos(y ~ 1, data = s$data, positions = B)
  expect_identical(fk$K, 2L)
  expect_null(covariate_loadings(fk))
  Bn <- B[1:5, ] * 2
  expect_equal(predict(fk, positions = Bn),
               exp(plain_logp(plain_eta(fk$A, Bn, numeric(4)))), tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_equal(unname(observation_positions(fk)), B)
  expect_error(predict(fk, positions = B[, 1, drop = FALSE]), "2 columns", fixed = TRUE)
})
