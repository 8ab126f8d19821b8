# latpos()'s default fit against the independent maximum of the same model
# (helper-optimum.R: plain-R likelihood, BFGS from 20 random starts, Newton
# steps; none of the package's code), on simulated problems over the
# dimensions the model identifies and on the data sets shipped with R: the
# log-likelihood, never below the maximum, the fitted and predicted
# probabilities, and converged = TRUE only at the maximum.

# The checks of a fit (from fit_quietly()) against the independent maximum
# ref, labelled:
#   the reported log-likelihood is the plain one at the fit's own point;
#   it is never above the maximum (the reference would be wrong), and
#   converged = TRUE only within 1e-8 relative (1e-6 absolute) of it,
#   whatever kind of point the maximum is; without convergence a warning
#   says so;
#   a maximum that exists is reached, however flat: a determined one with
#   converged = TRUE and the fitted probabilities within 1e-6, a flat one
#   (whose probabilities the data hardly determine) with convergence or a
#   warning; a supremum at infinity only bounds the fit.
expect_at_maximum <- function(got, ref, d, label) {
  if (!is.null(got$error)) return(fail(sprintf("%s: error %s", label, got$error)))
  fit <- got$fit
  tol <- max(1e-8 * abs(ref$loglik), 1e-6)
  own <- ref$model$ll(fit_point(fit, d)) * d$total
  expect(abs(fit$loglik - own) <= 1e-9 * abs(own),
         sprintf("%s: reported log-likelihood %.10g, at its own point %.10g", label,
                 fit$loglik, own))
  expect(fit$loglik <= ref$loglik + tol,
         sprintf("%s: fit %.10g above the independent maximum %.10g", label, fit$loglik,
                 ref$loglik))
  below <- ref$loglik - fit$loglik
  expect(!fit$converged || below <= tol,
         sprintf("%s: converged %.4g below the %s %.10g", label, below,
                 if (ref$finite) "maximum" else "supremum", ref$loglik))
  expect(fit$converged || length(got$warnings) > 0,
         sprintf("%s: not converged, and no warning", label))
  if (!ref$finite) return(invisible())
  expect(below <= tol, sprintf("%s: %.4g below the %s %.10g (converged = %s%s)", label, below,
                               if (ref$status == "flat") "flat maximum" else "maximum",
                               ref$loglik, fit$converged, warned(got)))
  if (ref$status != "maximum") return(invisible())
  expect(fit$converged, sprintf("%s: not converged at a maximum that exists%s", label,
                                warned(got)))
  if (below <= tol) {
    dP <- max(abs(unname(fitted(fit)) - ref$fitted))
    expect(dP <= 1e-6, sprintf("%s: fitted probabilities %.2g from the maximum's", label, dP))
  }
}

warned <- function(got)
  if (length(got$warnings)) paste0("; warned: ", substr(got$warnings[1L], 1L, 70L)) else ""

# Each problem of a named list fitted and checked against its maximum.
check_problems <- function(problems, starts = 20) {
  for (nm in names(problems)) {
    args <- problems[[nm]]
    d <- case_data(args)
    K <- if (is.null(args$K)) ncol(args$positions) else args$K
    ref <- independent_maximum(d, K, isTRUE(args$intercepts), starts)
    got <- fit_quietly(args)
    # a fit above the independent maximum: the reference is then the best of
    # its starts and of the fit's own point, which expect_at_maximum() checks
    # is where the fit's log-likelihood is
    # (a supremum at infinity stays one: the fit only went further towards it)
    if (is.null(got$error) && got$fit$loglik > ref$loglik + max(1e-8 * abs(ref$loglik), 1e-6)) {
      further <- independent_maximum(d, K, isTRUE(args$intercepts), starts,
                                     extra = list(fit_point(got$fit, d)))
      if (!ref$finite) further[c("finite", "status")] <- list(FALSE, "runs off")
      ref <- further
    }
    expect_at_maximum(got, ref, d, nm)
  }
}

# ---- the data sets shipped with R -------------------------------------------

real_data <- local({
  caith <- MASS::caith
  caith$eyes <- factor(rownames(caith), levels = rownames(caith))
  survey <- stats::na.omit(MASS::survey[, c("Smoke", "Exer", "Age", "Pulse", "Height", "Sex")])
  list(housing = MASS::housing, caith = caith, survey = survey, cars = MASS::Cars93,
       hec = as.data.frame(datasets::HairEyeColor),
       ucb = as.data.frame(datasets::UCBAdmissions), iris = datasets::iris)
})

# The formulas a user would write for each, at K = 1 and 2, with and without
# intercepts where the dimensions are identified.
real_problems <- local({
  f <- list(
    housing = list(Sat ~ Infl + Type + Cont, "housing", "Freq"),
    caith = list(cbind(fair, red, medium, dark, black) ~ eyes, "caith", NULL),
    smoke = list(Smoke ~ Age + Pulse + Height + Sex, "survey", NULL),
    exercise = list(Exer ~ Age + Pulse + Height + Sex + Smoke, "survey", NULL),
    cars = list(Type ~ Price + MPG.city + Horsepower + Weight + Origin, "cars", NULL),
    eyes = list(Eye ~ Hair + Sex, "hec", "Freq"),
    hair = list(Hair ~ Eye + Sex, "hec", "Freq"),
    departments = list(Dept ~ Admit + Gender, "ucb", "Freq"),
    iris = list(Species ~ Sepal.Length + Sepal.Width + Petal.Length + Petal.Width, "iris", NULL))
  out <- list()
  for (nm in names(f)) for (K in 1:2) for (int in c(FALSE, TRUE)) {
    d <- real_data[[f[[nm]][[2L]]]]
    y <- stats::model.response(stats::model.frame(f[[nm]][[1L]], d))
    N <- if (is.matrix(y)) ncol(y) else nlevels(factor(y))
    if (!identified(N, K, Inf, int)) next
    args <- list(formula = f[[nm]][[1L]], data = d, K = K, intercepts = int)
    args$weights <- f[[nm]][[3L]]
    out[[sprintf("%s K=%d%s", nm, K, if (int) " int" else "")]] <- args
  }
  out
})

test_that("the independent maximiser's likelihood and gradient are the model's", {
  # against the loop of helper-latpos.R over observations and dimensions, on
  # covariates with intercepts and weights, and known positions from a count
  # matrix
  s <- sim_latpos(N = 5, M = 60, covariates = c("x1", "x2"), seed = 3)
  Z <- as.matrix(s$data[, c("x1", "x2")])
  B <- s$B + 2
  Y <- count_matrix(s$data$y) * 2
  cases <- list(covariates = list(d = optimum_data(s$data$y, Z = Z, w = s$data$w), Z = Z,
                                  w = s$data$w, Y = count_matrix(s$data$y), int = TRUE),
                known = list(d = optimum_data(Y, B = B), B = B, w = rep(1, 60), Y = Y, int = FALSE))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    model <- optimum_model(cs$d, 2, cs$int)
    par <- withr_seed(5, random_start(model, cs$d))
    m <- model$parts(par)
    Bi <- if (is.null(cs$B)) scale(cs$Z, cs$d$centre, cs$d$spread) %*% m$G
          else sweep(cs$B, 2L, cs$d$centre)
    loop <- sum(cs$w * cs$Y * plain_logp(plain_eta(m$A, Bi, m$alpha)))
    expect_equal(model$ll(par) * cs$d$total, loop, tolerance = 1e-12, label = nm)
    h <- 1e-6
    num <- vapply(seq_along(par), function(k) {
      e <- replace(numeric(length(par)), k, h)
      (model$ll(par + e) - model$ll(par - e)) / (2 * h)
    }, 0)
    expect_lt(max(abs(num - model$grad(par))), 1e-7, label = paste(nm, "gradient"))
  }
})

test_that("small tables: the default fit is at the maximum", {
  check_problems(real_problems[c("caith K=1", "caith K=2 int", "hair K=1", "departments K=1 int")])
})

test_that("the data sets shipped with R: the default fit is at the maximum", {
  skip_on_cran()
  check_problems(real_problems[setdiff(names(real_problems),
                                       c("caith K=1", "caith K=2 int", "hair K=1",
                                         "departments K=1 int"))])
})

# ---- simulated problems -------------------------------------------------------

# The corners of the grid: N = 3..12, K = 1..3, p = 1..6, with and without
# intercepts, weights and an outlying covariate value.
simulated_problems <- local({
  grid <- data.frame(
    N =          c(3, 3, 4, 5, 6, 7, 7, 8, 9, 10, 12, 12, 11, 4),
    K =          c(1, 2, 1, 2, 2, 1, 2, 3, 2,  3,  1,  3,  2, 3),
    p =          c(1, 2, 3, 3, 2, 1, 3, 4, 5,  6,  6,  3,  4, 5),
    intercepts = c(0, 1, 0, 1, 0, 1, 0, 1, 0,  0,  1,  1,  0, 1) == 1,
    weights =    c(0, 0, 1, 0, 0, 1, 0, 0, 1,  0,  0,  1,  0, 0) == 1,
    outlier =    c(0, 0, 0, 1, 0, 0, 1, 0, 0,  0,  1,  0,  0, 0) == 1)
  grid$seed <- 100 + seq_len(nrow(grid))
  specs <- lapply(seq_len(nrow(grid)), function(i) as.list(grid[i, ]))
  out <- lapply(specs, function(sp) do.call(simulated_problem, c(sp, list(M = 250))))
  names(out) <- vapply(specs, problem_label, "")
  out
})

test_that("simulated problems over the grid: the default fit is at the maximum", {
  skip_on_cran()
  check_problems(simulated_problems)
})

test_that("predicted probabilities on new rows are those of the maximum", {
  skip_on_cran()
  for (nm in c("N=7 K=2 p=3 outlier #107", "N=8 K=3 p=4 int #108")) {
    args <- simulated_problems[[nm]]
    ref <- case_maximum(args)
    got <- fit_quietly(args)
    nd <- args$data[1:30, ]
    nd$x1 <- nd$x1 * 1.5 + 0.5
    pred <- predict(got$fit, newdata = nd)
    expect_lt(max(abs(unname(pred) - ref$predict(case_covariates(args, newdata = nd)))), 1e-6,
              label = nm)
  }
})

# Problems of 6000 units, too few for a start's sample but enough for the
# starts to be refined with the information of a sample of them: with
# intercepts and weights, an outlying covariate value, one dimension.
refined_on_sample <- list(
  "N=8 K=2 p=3 int wt" = simulated_problem(8, 2, 3, intercepts = TRUE, weights = TRUE,
                                           M = 6000, seed = 11),
  "N=10 K=2 p=2 outlier" = simulated_problem(10, 2, 2, outlier = TRUE, M = 6000, seed = 12),
  "N=6 K=1 p=3" = simulated_problem(6, 1, 3, M = 6000, seed = 13))

test_that("starts refined with a sample's information: the maximum, as with all the data's", {
  skip_on_cran()
  for (nm in names(refined_on_sample)) {
    args <- refined_on_sample[[nm]]
    sampled <- 0L
    refine <- get("refine_evaluator", asNamespace("scalora"))
    got <- with_package_function("refine_evaluator", function(...) {
      ev <- refine(...)
      sampled <<- sampled + !is.null(ev)
      ev
    }, fit_quietly(args))
    expect_identical(sampled, 1L, label = nm)
    expect_false(got$fit$search$sample, label = nm)
    d <- case_data(args)
    expect_at_maximum(got, case_maximum(args, starts = 5, extra = list(fit_point(got$fit, d))),
                      d, nm)
    # the same fit as from starts refined with all the data's information
    full <- with_package_function("refine_evaluator", function(...) NULL, fit_quietly(args))
    expect_equal(got$fit$loglik, full$fit$loglik, tolerance = 1e-10, label = nm)
    expect_lt(max(abs(fitted(got$fit) - fitted(full$fit))), 1e-6, label = nm)
    expect_identical(got$warnings, full$warnings, label = nm)
    # and the search's same conclusion: as many starts, refined as far, and
    # agreement on the best (one of further starts, far from the maximum,
    # may end otherwise on a sample's information: in the outlier's
    # problem, 9 of 20 starts reach the best with all the data's, 8 with
    # the sample's)
    parts <- c("starts", "refined", "settled")
    expect_identical(got$fit$search[parts], full$fit$search[parts], label = nm)
    expect_gte(min(got$fit$search$reached, full$fit$search$reached), 2L, label = nm)
  }
  # a common factor of the weights changes neither the sample's share of
  # them nor anything the search finds
  args <- refined_on_sample[["N=8 K=2 p=3 int wt"]]
  base <- fit_quietly(args)
  args$data$w <- args$data$w * 1e6
  scaled <- fit_quietly(args)
  expect_identical(scaled$fit$search[c("refined", "reached", "converged")],
                   base$fit$search[c("refined", "reached", "converged")])
  expect_equal(scaled$fit$search$values / 1e6, base$fit$search$values, tolerance = 1e-9)
  expect_equal(scaled$fit$loglik / 1e6, base$fit$loglik, tolerance = 1e-10)
  expect_equal(fitted(scaled$fit), fitted(base$fit), tolerance = 1e-8)
})

# ---- problems on which fits have gone wrong -----------------------------------

# Each kept small: a local maximum reported as converged (six categories on
# a line, one covariate; five categories in one dimension by six
# covariates, where four of the ten default starts agree on a maximum 0.033
# below the best and the other six fall behind, a search that did not
# settle and went no further, and one random start of the independent
# maximiser in forty reaches the best); no convergence where the maximum
# exists (seven categories by two numeric covariates and a factor at M =
# 1500, eleven categories in three dimensions, a mobility table in two, one
# covariate value of 30 where the rest are standard normal); a reported
# log-likelihood that is not that of the reported point (the glass types at
# full rank, whose observations lie far from every category).
troubled_problems <- local({
  s7 <- sim_latpos(N = 7, M = 1500, K = 2, seed = 1)
  # eleven categories at known positions without intercepts, and 60
  # observations, all gathered near the centre: the four starts the
  # screening ranks first converge to a maximum 0.087 below the best, which
  # every random start of the independent maximiser reaches
  near <- withr_seed(26, {
    B <- matrix(stats::rnorm(60 * 2, sd = 0.4), 60, 2)
    A <- matrix(stats::rnorm(11 * 2, sd = 0.4), 11, 2)
    eta <- plain_eta(A, B, numeric(11))
    P <- exp(eta - apply(eta, 1, max))
    y <- apply(P, 1, function(p) sample.int(11, 1, prob = p))
    list(y = factor(letters[y], levels = letters[1:11]), B = B)
  })
  mobility <- as.data.frame(datasets::occupationalStatus)
  fgl <- MASS::fgl
  list(
    "six categories on a line, K = 1" = simulated_problem(6, 1, 1, seed = 845368),
    "five categories by six covariates, K = 1" =
      simulated_problem(5, 1, 6, weights = TRUE, M = 200, seed = 486285, spread = 0.41),
    "eleven categories near the centre, known positions" =
      list(formula = y ~ 1, data = data.frame(y = near$y), positions = near$B),
    "seven categories, M = 1500, K = 2" = list(formula = y ~ x1 + x2 + f, data = s7$data, K = 2),
    "eleven categories, K = 3" = simulated_problem(11, 3, 6, seed = 813308),
    "an outlying covariate value, K = 2" = simulated_problem(11, 2, 2, intercepts = TRUE,
                                                            outlier = TRUE, seed = 10),
    "occupational mobility, K = 2" = list(formula = destination ~ origin,
                                          data = mobility[mobility$Freq > 0, ],
                                          weights = "Freq", K = 2),
    "glass types at full rank" = list(formula = type ~ RI + Na + Mg + Al + Si + K + Ca + Ba + Fe,
                                      data = fgl, K = 5, intercepts = TRUE))
})

test_that("problems on which fits have gone wrong: the default fit is at the maximum", {
  skip_on_cran()
  check_problems(troubled_problems)
})

test_that("starts agreeing at a lower maximum, while almost as many went where the search cannot tell, end no search", {
  skip_on_cran()
  # twelve categories in three dimensions: of the first six refined starts
  # three converge at -24518.42 and three fall behind or run out of steps;
  # the tenth reaches the maximum, -24500.7709 (the best of ten random
  # starts of the independent maximiser, two of which reached it)
  args <- simulated_problem(12, 3, 3, M = 20000, seed = 998556)
  got <- fit_quietly(args)
  expect_null(got$error)
  expect_true(got$fit$converged)
  expect_equal(got$fit$loglik, -24500.7709, tolerance = 1e-8)
  expect_match(got$warnings, "converged to lower maxima|several maxima", all = FALSE)
  expect_gt(got$fit$search$refined, 6L)
})

test_that("searches that end before their starts have met each maximum twice go on, and say a better maximum may exist", {
  skip_on_cran()
  # eight categories on a line, placed by one covariate with an outlier: the
  # orderings of the categories make many maxima, and the best has a basin
  # few starts find (of the independent maximiser's starts, 9 of 41 and 5
  # of 22). In #493238 the ten default starts reach a maximum 7.8 below the
  # best, two of them, while three stop short and the rest converge lower;
  # in #8502 the first three refined reach two maxima 4.6 below the best,
  # two of them the higher, the third the other, alone. Refining on until
  # every lower maximum is met twice, then ten more starts, find the best;
  # the agreement on it is weak, and the warning says so rather than that
  # the likelihood merely has several maxima.
  cases <- list("#493238" = list(seed = 493238, best = -15124.31221),
                "#8502" = list(seed = 8502, best = -14820.16570))
  for (nm in names(cases)) {
    k <- cases[[nm]]
    args <- simulated_problem(8, 1, 1, outlier = TRUE, M = 10000, seed = k$seed)
    got <- fit_quietly(args)
    expect_null(got$error, label = nm)
    expect_equal(got$fit$loglik, k$best, tolerance = 1e-8, label = nm)
    expect_identical(got$fit$search$starts, 20L, label = nm)
    expect_false(got$fit$search$settled, label = nm)
    expect_match(got$warnings, "the likelihood may have a better maximum elsewhere",
                 fixed = TRUE, all = FALSE, label = nm)
  }
})

test_that("searches in one dimension refine every start before agreement ends them, and further starts bear a best out only where it is well met", {
  skip_on_cran()
  # categories on a line placed by one covariate with an outlier, as above.
  # In #9117 (eight categories) the first two refined agree on a maximum
  # 0.68 below the best, which 11 of the independent maximiser's 22 starts
  # reach; in #9110 (six) the first two run off together along a ridge that
  # rises 7.5 below the best (3 of 22). Refining four already finds the
  # best. In #9118 (nine) twenty starts reach no higher than a maximum 3.6
  # below the best (2 of 22), two of them while fourteen stop where their
  # maximum is not known: the search does not settle there, and says so (a
  # search that finds the best instead may say what it likes). In #437262 (twelve
  # categories, three covariates) and #188602 (fifteen, two, no outlier) the
  # first four refined were three that agree on a maximum 9.97 (0.44) below
  # the best and one stopped short: the best has a basin of a few starts in
  # a hundred, and every start refined, with the further round they call
  # for, finds it.
  line <- function(N, seed) simulated_problem(N, 1, 1, outlier = TRUE, M = 10000, seed = seed)
  cases <- list("#9117" = list(args = line(8, 9117), best = -19561.04239, must_reach = TRUE),
                "#9110" = list(args = line(6, 9110), best = -16407.01262, must_reach = TRUE),
                "#9118" = list(args = line(9, 9118), best = -18395.42857, must_reach = FALSE),
                "#437262" = list(args = simulated_problem(12, 1, 3, outlier = TRUE, M = 10000,
                                                          seed = 437262,
                                                          spread = 0.39287699324719116),
                                 best = -24709.88272, must_reach = TRUE),
                "#188602" = list(args = simulated_problem(15, 1, 2, M = 10000, seed = 188602,
                                                          spread = 0.38083693421515769),
                                 best = -27016.60355, must_reach = TRUE))
  for (nm in names(cases)) {
    k <- cases[[nm]]
    got <- fit_quietly(k$args)
    expect_null(got$error, label = nm)
    expect_true(got$fit$converged, label = nm)
    expect_gte(got$fit$search$refined, got$fit$search$starts, label = nm)
    at_best <- isTRUE(all.equal(got$fit$loglik, k$best, tolerance = 1e-8))
    if (k$must_reach) expect_true(at_best, label = nm)
    if (!at_best) {
      expect_false(got$fit$search$settled, label = nm)
      expect_match(got$warnings, "the likelihood may have a better maximum elsewhere",
                   fixed = TRUE, all = FALSE, label = nm)
    }
  }
})

test_that("on many observations, iterations that still gain a tenth of a unit a step along a direction the data hardly determine go on to the maximum", {
  skip_on_cran()
  # eleven categories in two dimensions, without intercepts, placed by three
  # covariates with an outlier, 10^5 observations: from the search's best
  # start the steps are damped and gain 0.1 to 0.5 a step along a direction
  # the information hardly sees. Five of them gained less than 10^-5 of the
  # weight, a unit of log-likelihood, and the fit stopped there, 3.9 below
  # the maximum (probabilities up to 0.03 apart) that the independent
  # maximiser reaches from where it stopped (its own 20 random starts reach
  # no higher than -205347.57), and that 27 more steps reach too.
  args <- simulated_problem(11, 2, 3, outlier = TRUE, M = 1e5, seed = 858081,
                            spread = 0.90536474857792082)
  got <- fit_quietly(args)
  expect_null(got$error)
  expect_true(got$fit$converged)
  expect_equal(got$fit$loglik, -205344.40047, tolerance = 1e-8)
  expect_no_match(got$warnings, "did not converge|without converging")
})

# Expected counts of seven categories exactly on a circle about the mean
# observation, placed by two covariates on a grid: the maximum is the
# truth, and without intercepts it is not unique, since A -> A T, Gamma ->
# Gamma T^-T keeps every probability wherever A T stays on a circle (x'Sx =
# const) about the origin.
conic_table <- function(N = 7, n = 100) {
  th <- 2 * pi * (seq_len(N) - 1) / N + 0.3 * sin(seq_len(N))
  A <- cbind(2 * cos(th), 2 * sin(th))
  grid <- expand.grid(x1 = seq(-2, 2, by = 0.5), x2 = seq(-2, 2, by = 0.5))
  B <- scale(as.matrix(grid), scale = FALSE) %*% matrix(c(1.2, 0.3, -0.4, 1.1), 2)
  eta <- B %*% t(A) + rep(-0.5 * rowSums(A^2), each = nrow(B))
  P <- exp(eta - apply(eta, 1L, max))
  Y <- n * P / rowSums(P)
  colnames(Y) <- sprintf("c%d", seq_len(N))
  cbind(grid, Y)
}

test_that("categories on a conic without intercepts: the fit says so, and quickly", {
  d <- conic_table()
  f <- cbind(c1, c2, c3, c4, c5, c6, c7) ~ x1 + x2
  seconds <- system.time(got <- fit_quietly(list(formula = f, data = d, K = 2)))[["elapsed"]]
  expect_lt(seconds, 10)
  expect(any(grepl("conic", got$warnings)),
         sprintf("no warning names the conic; warned: %s",
                 paste(got$warnings, collapse = " | ")))
  skip_on_cran()
  args <- list(formula = f, data = d, K = 2)
  ref <- case_maximum(args)
  expect_lte(abs(got$fit$loglik - ref$loglik), 1e-8 * abs(ref$loglik))
})
