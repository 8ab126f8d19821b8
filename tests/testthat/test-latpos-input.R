# Bad input to latpos() and latpos_control(): a clear error naming what is
# wrong, before any work; the user's data are never modified.

s_in <- sim_latpos(N = 7, M = 200, covariates = c("x1", "x2"), seed = 31)
d_in <- s_in$data
B_in <- s_in$B

test_that("unusable data, models and settings are refused with a clear error", {
  d <- d_in
  Y <- count_matrix(d$y)
  colnames(Y) <- levels(d$y)
  d$Y <- Y
  d$Y0 <- Y
  d$Y0[2, ] <- 0
  d$Yneg <- Y
  d$Yneg[3, 1] <- -1
  d$Yinf <- Y
  d$Yinf[3, 1] <- Inf
  d$num <- as.numeric(d$y)
  d$yna <- d$y
  d$yna[4] <- NA
  d$xna <- d$x1
  d$xna[5] <- NA
  d$xinf <- d$x1
  d$xinf[5] <- Inf
  d$x3 <- d$x1 + d$x2
  d$const <- 1
  d$g <- d$f
  d$wneg <- d$w
  d$wneg[1] <- -1
  d$wna <- d$w
  d$wna[1] <- NA
  d$wnone <- 0 * d$w
  d$near <- d$x1 + withr_seed(3, rnorm(nrow(d), sd = 1e-7))
  d$allna <- NA_real_
  d$wz <- d$w
  d$wz[1:5] <- 0
  d$only_in_zero <- 0
  d$only_in_zero[1:5] <- 1:5
  d$Ydup <- Y
  colnames(d$Ydup)[2] <- "a"
  d$one <- factor(rep("a", nrow(d)))
  Bna <- B_in
  Bna[1, 1] <- Inf
  pass <- stats::na.pass
  cases <- list(
    list(quote(latpos(yna ~ x1, data = d, na.action = pass)), "the response has missing values"),
    list(quote(latpos(y ~ xna + x2, data = d, na.action = pass)), "covariate 'xna' has missing values"),
    list(quote(latpos(y ~ xinf + x2, data = d)), "covariate 'xinf' has non-finite values"),
    list(quote(latpos(Y0 ~ x1 + x2, data = d)), "observation 2 of the response has no counts"),
    list(quote(latpos(Yneg ~ x1 + x2, data = d)), "counts must be non-negative finite numbers"),
    list(quote(latpos(Yinf ~ x1 + x2, data = d)), "counts must be non-negative finite numbers"),
    list(quote(latpos(num ~ x1 + x2, data = d)), "must be a factor, a character or logical vector, or a count matrix"),
    list(quote(latpos(y ~ x1 + x2, data = d, weights = wneg)), "'weights' must be non-negative finite numbers"),
    list(quote(latpos(y ~ x1 + x2, data = d, weights = wna, na.action = pass)), "'weights' must be non-negative finite numbers"),
    list(quote(latpos(y ~ x1 + x2, data = d, weights = wnone)), "'weights' are all zero"),
    list(quote(latpos(Ydup ~ x1 + x2, data = d)), "need distinct names: 'a'"),
    list(quote(latpos(cbind(num, num) ~ x2, data = d)), "need distinct names: 'num'"),
    list(quote(latpos(y ~ x1 + x2 + near, data = d)), "covariate column 'near' is constant or (nearly) a linear combination"),
    list(quote(latpos(y ~ x1 + x2 + only_in_zero, data = d, weights = wz)), "covariate column 'only_in_zero' is constant"),
    list(quote(latpos(y ~ x1 + x2, data = d[0, ])), "there are no observations to fit"),
    list(quote(latpos(y ~ x1 + x2, data = d, subset = x1 > 100)), "there are no observations to fit"),
    list(quote(latpos(y ~ x1 + allna, data = d)), "there are no observations to fit"),
    list(quote(latpos(y ~ x1 + x2, data = d[1, ])), "there is only one observation"),
    list(quote(latpos(y ~ x1 + x2 + offset(100 * x1), data = d)), "an offset common to all categories"),
    list(quote(latpos(y ~ x1 + x2, data = d, offset = d$x1)), "latpos() takes no 'offset'"),
    list(quote(latpos(y ~ x1 + x2, data = d, family = d$x1)), "unknown argument 'family'"),
    list(quote(latpos(y ~ x1 + x2, data = d, maxit = 5, control = latpos_control())), "'maxit' given beside 'control'"),
    list(quote(latpos(y ~ x1 + x2, data = d, model = NA)), "'model' must be TRUE or FALSE"),
    list(quote(latpos(3, data = d)), "'formula' must be a formula"),
    list(quote(latpos(y ~ x1 + x2 + x3, data = d)), "covariate column 'x3' is constant or (nearly) a linear combination"),
    list(quote(latpos(y ~ x1 + x2 + const, data = d)), "covariate column 'const' is constant"),
    list(quote(latpos(y ~ x1 + f + g, data = d)), "covariate column 'gq', 'gr' is constant"),
    list(quote(latpos(y ~ 1, data = d)), "the right side of the formula has no covariates"),
    list(quote(latpos(~ x1, data = d)), "the formula needs a response"),
    list(quote(latpos(one ~ x1, data = d)), "at least two categories"),
    list(quote(latpos(y ~ 1, data = d, positions = B_in[-1, ])), "'positions' has 199 rows, but there are 200 observations"),
    list(quote(latpos(y ~ 1, data = d, positions = Bna)), "'positions' must be finite"),
    list(quote(latpos(y ~ 1, data = d, positions = letters)), "'positions' must be a numeric matrix"),
    list(quote(latpos(y ~ x1, data = d, positions = B_in)), "the right side of the formula must be 1"),
    list(quote(latpos(y ~ 1, data = d, positions = B_in, K = 3)), "'K' is 3 but 'positions' has 2 columns"),
    list(quote(latpos(y ~ x1 + x2, data = d, K = 0)), "'K' must be a positive whole number"),
    list(quote(latpos(y ~ x1 + x2, data = d, K = 1.5)), "'K' must be a positive whole number"),
    list(quote(latpos(y ~ x1 + x2, data = d, K = Inf)), "'K' must be a positive whole number"),
    list(quote(latpos(y ~ x1 + x2, data = d, K = 7, intercepts = TRUE)), "N categories span at most N - 1 = 6"),
    list(quote(latpos(y ~ x1, data = d, K = 2)), "span at most 1"),
    list(quote(latpos(y ~ x1 + x2, data = droplevels(d[d$y %in% c("a", "b", "c", "d"), ]), K = 2)),
         "need at least 6 categories (N - 1 >= K(K+3)/2), the response has 4"),
    list(quote(latpos(y ~ x1 + x2, data = d, intercepts = NA)), "'intercepts' must be TRUE or FALSE"),
    list(quote(latpos(y ~ x1 + x2, data = d, start = 1:3)), "'start' must be a fit of the same model, a list of A, Gamma, or 17 finite numbers"),
    list(quote(latpos(y ~ x1 + x2, data = d, start = list(A = diag(2)))), "'start$A' must be a 7 x 2 matrix"),
    list(quote(latpos(y ~ x1 + x2, data = d, start = list(A = matrix(c(1e4, rep(0, 13)), 7),
                                                          Gamma = diag(2)))),
         "the log-likelihood is not finite at 'start': observed categories have probabilities that underflow"),
    list(quote(latpos(y ~ x1 + x2, data = d, maxit = 0)), "'maxit' must be a whole number from 1 to"),
    list(quote(latpos_control(maxit = Inf)), "'maxit' must be a whole number from 1 to 2147483647"),
    list(quote(latpos_control(maxit = 2.5)), "'maxit' must be a whole number"),
    list(quote(latpos_control(max_halvings = Inf)), "'max_halvings' must be a whole number from 0 to"),
    list(quote(latpos_control(max_halvings = -1)), "'max_halvings' must be a whole number from 0 to"),
    list(quote(latpos_control(epsilon = -1)), "'epsilon' must be a positive number"),
    list(quote(latpos_control(epsilon = Inf)), "'epsilon' must be a positive number"),
    list(quote(latpos_control(chunk_size = 0)), "'chunk_size' must be NULL or a whole number from 1 to"),
    list(quote(latpos_control(chunk_size = 1e10)), "'chunk_size' must be NULL or a whole number from 1 to"),
    list(quote(latpos_control(chunk_size = NA)), "'chunk_size' must be NULL or a whole number"),
    list(quote(latpos_control(progress_after = "a")), "'progress_after' must be a non-negative number"),
    list(quote(latpos_control(progress_after = NA)), "'progress_after' must be a non-negative number"),
    list(quote(latpos_control(information = "fisher")), "'information' must be \"observed\" or \"expected\""),
    list(quote(latpos_control(cluster = 1)), "'cluster' must be NULL or a cluster"),
    list(quote(latpos_control(collapse = "yes")), "'collapse' must be NA, TRUE or FALSE"),
    list(quote(latpos_control(trace = NA)), "'trace' must be TRUE or FALSE")
  )
  keep <- d
  # a warning on the way (a coercion, a recycling) is a fault of its own
  strict <- function(expr) withCallingHandlers(expr, warning = function(w)
    stop("warning: ", conditionMessage(w), call. = FALSE))
  for (cs in cases) {
    expect_error(strict(eval(cs[[1]])), cs[[2]], fixed = TRUE, label = deparse(cs[[1]]))
    # short: an argument's value is never printed
    msg <- tryCatch(eval(cs[[1]]), error = conditionMessage)
    expect_lt(nchar(msg), 300, label = deparse(cs[[1]]))
  }
  expect_identical(d, keep)
  # one dimension has no smaller K to suggest
  d$two <- d$y %in% c("a", "b", "c")
  expect_error(latpos(two ~ x1 + x2, data = d, K = 1),
               "the response has 2: .* use intercepts = TRUE \\(the rank-K multinomial logit\\)$")
})

test_that("factors of the response keep their levels and order; character and logical responses work", {
  d <- d_in
  d$y <- factor(d$y, levels = rev(levels(d$y)))
  fit <- latpos(y ~ x1 + x2, data = d)
  expect_identical(fit$categories, rev(letters[1:7]))
  expect_identical(colnames(fitted(fit)), rev(letters[1:7]))
  d$ch <- as.character(d_in$y)
  expect_identical(latpos(ch ~ x1 + x2, data = d)$categories, letters[1:7])
  d$lg <- d_in$y %in% c("a", "b", "c")
  fl <- latpos(lg ~ x1 + x2, data = d, K = 1, intercepts = TRUE)
  expect_identical(fl$categories, c("FALSE", "TRUE"))
  # binary response with intercepts: the logistic regression
  lr <- glm(lg ~ x1 + x2, family = binomial, data = d)
  expect_equal(fl$loglik, as.numeric(logLik(lr)), tolerance = 1e-8)
  expect_identical(fl$df, 3L)
})

test_that("fits that run off towards infinity or stop early say so", {
  d <- d_in
  d$y6 <- factor(d$y, levels = c(levels(d$y), "never"))
  ws <- character()
  collect <- function(expr) withCallingHandlers(expr, warning = function(w) {
    ws <<- c(ws, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  collect(latpos(y6 ~ x1 + x2, data = d, K = 1))
  expect_match(ws, "category 'never' is never observed", fixed = TRUE, all = FALSE)
  expect_match(ws, "off towards infinity", fixed = TRUE, all = FALSE)
  ws <- character()
  start <- 0.5 * coef(latpos(y ~ x1 + x2, data = d))
  collect(latpos(y ~ x1 + x2, data = d, maxit = 1, start = start))
  expect_length(ws, 1L)
  expect_match(ws, "the fit did not converge in 1 iterations: the steps were still converging",
               fixed = TRUE)
  # a covariate level in which only one category occurs: separated
  d$g <- factor(ifelse(seq_len(nrow(d)) <= 15, "solo", "rest"))
  d$ys <- d$y
  d$ys[d$g == "solo"] <- "a"
  ws <- character()
  collect(latpos(ys ~ x1 + g, data = d, K = 1))
  expect_match(ws, "Gamma[gsolo,1] is -", fixed = TRUE, all = FALSE)
  expect_match(ws, "runs off towards infinity (separated data", fixed = TRUE, all = FALSE)
})

test_that("probabilities at 0 or 1 are called a run-off only where the fit runs off", {
  collect <- function(expr) {
    ws <- character()
    fit <- withCallingHandlers(expr, warning = function(w) {
      ws <<- c(ws, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    list(fit = fit, warnings = ws)
  }
  # at finite maxima, which the independent maximiser reaches: one
  # observation far out in its covariate, where the categories'
  # probabilities are 0 and 1; a category far out, and a direction the
  # data hardly determine relative to the others (a warning of its own),
  # along which the information still holds the fit (helper-problems.R)
  finite <- list(
    outlier = list(args = simulated_problem(5, 2, 2, intercepts = TRUE, outlier = TRUE,
                                            M = 200, seed = 1), starts = 20),
    far = list(args = far_category_problem(), starts = 8),
    flat = list(args = flat_direction_problem(), starts = 8))
  fits <- list()
  for (nm in names(finite)) {
    out <- collect(fit_problem(finite[[nm]]$args))
    ref <- case_maximum(finite[[nm]]$args, starts = finite[[nm]]$starts)
    expect_true(out$fit$converged, label = nm)
    expect_true(ref$finite, label = nm)
    expect_equal(out$fit$loglik, ref$loglik, tolerance = 1e-8, label = nm)
    expect_equal(unname(fitted(out$fit)), ref$fitted, tolerance = 1e-6, label = nm)
    expect_match(out$warnings, "numerically 0 or 1 occurred at a finite maximum", fixed = TRUE,
                 all = FALSE, label = nm)
    expect_no_match(out$warnings, "runs off", fixed = TRUE, label = nm)
    fits[[nm]] <- out
  }
  expect_match(fits$flat$warnings, "the fit converged, but the information is nearly singular",
               fixed = TRUE, all = FALSE)
  cf <- abs(coef(fits$far$fit))
  expect_gt(max(cf), 10 * stats::median(cf))
  # the same point with the far parameter's information a million times
  # smaller, as one running off has it: not a maximum the data determine
  # (or with another parameter, not the largest, as far out and its
  # information as small)
  fit <- fits$far$fit
  determined <- function(info, psi = coef(fit))
    scalora:::determined_maximum(list(ll = fit$loglik, info = info), fit$layout, psi,
                                 1e-10 * 200)
  fading <- function(k) {
    info <- fit$info
    info[k, ] <- info[k, ] * 1e-3
    info[, k] <- info[, k] * 1e-3
    info
  }
  big <- which.max(cf)
  second <- order(-cf)[2L]
  further <- replace(coef(fit), second, 0.9 * coef(fit)[big])
  expect_true(determined(fit$info))
  expect_true(determined(fit$info, further))
  expect_false(determined(fading(big)))
  expect_false(determined(fading(second), further))
  # categories cut from one covariate: the fit heads for the supremum at
  # infinity, along a direction the data no longer determine, which is
  # never called a finite maximum; where the steps converge there (they do
  # on this fixture in an ordinary build, while sums in long double taken
  # as double, as under valgrind, leave them unconfirmed), the run-off is
  # named
  d <- withr_seed(1, data.frame(x = stats::rnorm(300), z = stats::rnorm(300)))
  d$y <- cut(d$x, c(-Inf, -0.5, 0.5, Inf), labels = c("a", "b", "c"))
  out <- collect(latpos(y ~ x + z, data = d, K = 1, intercepts = TRUE))
  expect_no_match(out$warnings, "finite maximum", fixed = TRUE)
  if (out$fit$converged)
    expect_match(out$warnings, "numerically 0 or 1 occurred: the fit runs off towards infinity",
                 fixed = TRUE, all = FALSE)
})

test_that("subset, contrasts and a formula without intercept change the coding, not the fit", {
  d <- d_in
  d$g <- factor(withr_seed(1, sample(c("u", "v", "w"), nrow(d), TRUE)))
  keep <- d$x1 > -1
  by_subset <- latpos(y ~ x1 + x2 + g, data = d, subset = x1 > -1)
  by_rows <- latpos(y ~ x1 + x2 + g, data = d[keep, ])
  expect_equal(by_subset$loglik, by_rows$loglik, tolerance = 1e-12)
  expect_identical(nobs(by_subset), as.numeric(sum(keep)))
  sum_coded <- latpos(y ~ x1 + x2 + g, data = d, contrasts = list(g = "contr.sum"))
  plain <- latpos(y ~ x1 + x2 + g, data = d)
  expect_equal(sum_coded$loglik, plain$loglik, tolerance = 1e-10)
  expect_true("Gamma[g1,1]" %in% names(coef(sum_coded)))
  expect_equal(fitted(sum_coded), fitted(plain), tolerance = 1e-7)
  # "- 1" would give g a full set of indicators, which span a common shift
  no_int <- latpos(y ~ x1 + x2 + g - 1, data = d)
  expect_equal(no_int$loglik, plain$loglik, tolerance = 1e-12)
  expect_identical(names(coef(no_int)), names(coef(plain)))
})

test_that("latpos_fit() checks its own arguments, with latpos()'s messages", {
  y <- d_in$y
  x <- cbind(x1 = d_in$x1, x2 = d_in$x2)
  M <- length(y)
  Y <- count_matrix(y)
  colnames(Y) <- levels(y)
  yna <- y
  yna[3] <- NA
  Yneg <- Y
  Yneg[1, 1] <- -1
  xna <- x
  xna[4, 2] <- NA
  xinf <- x
  xinf[4, 1] <- -Inf
  Bna <- B_in
  Bna[2, 2] <- NA
  cases <- list(
    list(quote(latpos_fit(y, x, weights = rep(-1, M))), "'weights' must be non-negative finite numbers"),
    list(quote(latpos_fit(y, x, weights = rep(1, 3))), "'weights' has 3 elements, but there are 200 observations"),
    list(quote(latpos_fit(y, x, weights = rep("1", M))), "'weights' must be a numeric vector"),
    list(quote(latpos_fit(as.character(y), x)), "'y' must be a factor or a numeric count matrix"),
    list(quote(latpos_fit(yna, x)), "the response has missing values"),
    list(quote(latpos_fit(Yneg, x)), "the response counts must be non-negative finite numbers"),
    list(quote(latpos_fit(y[0], x[0, ])), "there are no observations to fit"),
    list(quote(latpos_fit(y, x[-1, ])), "'x' must have one row per observation (200)"),
    list(quote(latpos_fit(y, list(x1 = d_in$x1, x2 = d_in$x2[-1]))), "'x' must have one row per observation"),
    list(quote(latpos_fit(y, d_in$x1)), "'x' must be a numeric matrix, or a list of numeric columns"),
    list(quote(latpos_fit(y, list(x1 = d_in$x1, f = d_in$f))), "'x' must be a numeric matrix, or a list"),
    list(quote(latpos_fit(y, cbind(a = d_in$x1, a = d_in$x2))), "'x' has duplicated column names: 'a'"),
    list(quote(latpos_fit(y, xna)), "covariate 'x2' has missing values"),
    list(quote(latpos_fit(y, xinf)), "covariate 'x1' has non-finite values"),
    list(quote(latpos_fit(y, cbind(x, x3 = x[, 1] - x[, 2]))), "covariate column 'x3' is constant"),
    list(quote(latpos_fit(y)), "give either covariates 'x' or known 'positions'"),
    list(quote(latpos_fit(y, x, positions = B_in)), "give either covariates 'x' or known 'positions'"),
    list(quote(latpos_fit(y, positions = Bna)), "'positions' must be finite"),
    list(quote(latpos_fit(y, positions = B_in[-1, ])), "'positions' has 199 rows, but there are 200 observations"),
    list(quote(latpos_fit(y, positions = as.data.frame(B_in))), "'positions' must be a numeric matrix"),
    list(quote(latpos_fit(y, x, intercepts = "yes")), "'intercepts' must be TRUE or FALSE"),
    list(quote(latpos_fit(y, x, K = Inf)), "'K' must be a positive whole number"),
    list(quote(latpos_fit(y, x, start = "a")), "'start' must be NULL, a numeric vector or a list"),
    list(quote(latpos_fit(y, x, control = 1)), "'control' must be a list of settings"),
    list(quote(latpos_fit(y, x, control = list(maxiter = 3))), "'control' must be a list of settings"),
    list(quote(latpos_fit(y, x, control = list(maxit = -1))), "'maxit' must be a whole number")
  )
  kept <- list(y, x, Y, B_in)
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, label = deparse(cs[[1]]))
  expect_identical(list(y, x, Y, B_in), kept)
})

test_that("a formula given as a string and a response inside I() are read as glm() reads them", {
  d <- d_in
  plain <- latpos(y ~ x1 + x2, data = d)
  # the string is read in the caller's environment, as a formula written there
  local({
    z <- d$x2
    from_string <- latpos("y ~ x1 + z", data = d)
    expect_equal(from_string$loglik, plain$loglik, tolerance = 1e-10)
    expect_equal(unname(fitted(from_string)), unname(fitted(plain)), tolerance = 1e-8)
    again <- update(from_string, intercepts = TRUE)
    expect_true(again$intercepts)
    expect_equal(again$loglik, latpos(y ~ x1 + x2, data = d, intercepts = TRUE)$loglik,
                 tolerance = 1e-10)
  })
  as_is <- latpos(I(y) ~ x1 + x2, data = d)
  expect_identical(as_is$categories, levels(d$y))
  expect_equal(as_is$loglik, plain$loglik, tolerance = 1e-10)
})

test_that("a column that varies only where a sample of the rows does not look is no constant", {
  M <- 3e5
  skipped <- setdiff(seq_len(M), round(seq(1, M, length.out = 2e5)))
  rare <- numeric(M)
  rare[skipped[c(10, 5000)]] <- 1
  x <- list(x1 = withr_seed(5, rnorm(M)), rare = rare)
  expect_silent(scalora:::check_covariates(x, M, NULL))
  x$twin <- 2 * rare
  expect_error(scalora:::check_covariates(x, M, NULL), "covariate column 'twin' is constant or",
               fixed = TRUE)
})
