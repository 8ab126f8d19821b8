# Transformations of the data that change no probability of the model give
# the same fit: shifts of known positions (a shift of every category
# absorbs them), shifts and scales of covariates (Gamma absorbs them),
# weights or counts scaled by a common factor (the log-likelihood scales by
# it and its maximum does not move). The fitted probabilities must agree to
# 1e-8 and the log-likelihood to 1e-8 relative after dividing by the factor,
# and the fit must converge as the untransformed one does. And a fit on
# known positions of any scale never ends below equal probabilities for
# every category, which A = 0 gives. Relies on sim_latpos() of
# helper-latpos.R.

# The untransformed problems, each converged at its maximum: covariates
# with and without intercepts, known positions with and without them (all
# weighted), and a table of counts.
invariance_bases <- local({
  s_cov <- sim_latpos(N = 7, M = 400, covariates = c("x1", "x2"), seed = 11)
  s_int <- sim_latpos(N = 5, M = 400, covariates = c("x1", "x2"), seed = 15)
  s_known <- sim_latpos(N = 5, M = 300, known = TRUE, seed = 14)
  s_tab <- sim_latpos(N = 4, M = 600, K = 1, covariates = "f", seed = 12)
  tab <- as.data.frame.matrix(table(s_tab$data$f, s_tab$data$y))
  tab$f <- factor(rownames(tab))
  list(
    covariates = list(formula = y ~ x1 + x2, data = s_cov$data, K = 2, weights = "w"),
    intercepts = list(formula = y ~ x1 + x2, data = s_int$data, K = 2, intercepts = TRUE,
                      weights = "w"),
    known = list(formula = y ~ 1, data = s_known$data, positions = s_known$B, weights = "w"),
    known_intercepts = list(formula = y ~ 1, data = s_known$data, positions = s_known$B,
                            intercepts = TRUE, weights = "w"),
    table = list(formula = cbind(a, b, c, d) ~ f, data = tab, K = 1))
})

# Each transformation: the bases it applies to, the change to the call's
# arguments and the factor of the log-likelihood.
scale_columns <- function(args, cols, by) {
  for (v in cols) args$data[[v]] <- args$data[[v]] * by
  args
}
shift_columns <- function(args, cols, by) {
  for (v in cols) args$data[[v]] <- args$data[[v]] + by
  args
}
scale_weights <- function(args, by) {
  if (!is.null(args$weights)) {
    args$data[[args$weights]] <- args$data[[args$weights]] * by
  } else {
    for (v in c("a", "b", "c", "d")) args$data[[v]] <- args$data[[v]] * by
  }
  args
}
covariate_bases <- c("covariates", "intercepts")
known_bases <- c("known", "known_intercepts")
transformations <- c(
  lapply(c(1e-8, 1e-4, 1e4, 1e8), function(by) list(
    name = sprintf("covariates x %g", by), bases = covariate_bases,
    apply = function(a) scale_columns(a, c("x1", "x2"), by), factor = 1)),
  lapply(c(1e6, 1e8, 1e10), function(by) list(
    name = sprintf("covariates x %g and x %g", by, 1 / by), bases = covariate_bases,
    apply = function(a) scale_columns(scale_columns(a, "x1", by), "x2", 1 / by),
    factor = 1)),
  lapply(c(1e4, 1e8), function(by) list(
    name = sprintf("covariates + %g", by), bases = covariate_bases,
    apply = function(a) shift_columns(a, c("x1", "x2"), by), factor = 1)),
  lapply(c(500, 1e4), function(by) list(
    name = sprintf("positions + %g", by), bases = known_bases,
    apply = function(a) {
      a$positions <- a$positions + by
      a
    }, factor = 1)),
  lapply(c(1e-12, 1e-6, 1e6, 1e12), function(by) list(
    name = sprintf("weights or counts x %g", by), bases = names(invariance_bases),
    apply = function(a) scale_weights(a, by), factor = by)))
names(transformations) <- vapply(transformations, function(t) t$name, "")

# The transformation applied to each base it concerns, and the fit
# compared with the base's fit.
check_transformation <- function(tr, base_fits) {
  for (b in tr$bases) {
    label <- sprintf("%s, %s", b, tr$name)
    base <- base_fits[[b]]
    got <- fit_quietly(tr$apply(invariance_bases[[b]]))
    if (!is.null(got$error)) {
      fail(sprintf("%s: error %s", label, got$error))
      next
    }
    fit <- got$fit
    rel <- abs(fit$loglik / tr$factor - base$loglik) / abs(base$loglik)
    expect(rel <= 1e-8, sprintf("%s: log-likelihood %.10g / %g, untransformed %.10g%s", label,
                                fit$loglik, tr$factor, base$loglik,
                                if (fit$converged) "" else " (not converged)"))
    dP <- max(abs(unname(fitted(fit)) - unname(fitted(base))))
    expect(dP <= 1e-8, sprintf("%s: fitted probabilities %.2g from the untransformed fit's",
                               label, dP))
    expect(identical(fit$converged, base$converged),
           sprintf("%s: converged = %s, untransformed %s%s", label, fit$converged,
                   base$converged, if (length(got$warnings))
                     paste0("; warned: ", substr(got$warnings[1L], 1L, 60L)) else ""))
  }
}

base_fits <- lapply(invariance_bases, fit_problem)

test_that("the untransformed fits converge at the maximum", {
  skip_on_cran()
  for (b in names(invariance_bases)) {
    args <- invariance_bases[[b]]
    expect_true(base_fits[[b]]$converged, label = b)
    ref <- case_maximum(args, starts = 10)
    expect_equal(base_fits[[b]]$loglik, ref$loglik, tolerance = 1e-9, label = b)
  }
})

test_that("tiny weights, covariates near zero and far-shifted positions give the same fit", {
  for (nm in c("weights or counts x 1e-12", "covariates x 1e-08", "positions + 500"))
    check_transformation(transformations[[nm]], base_fits)
})

test_that("every shift and scale of covariates, positions, weights and counts gives the same fit", {
  skip_on_cran()
  for (nm in setdiff(names(transformations),
                     c("weights or counts x 1e-12", "covariates x 1e-08", "positions + 500")))
    check_transformation(transformations[[nm]], base_fits)
})

# Orderings that change no probability either: the rows (and the known
# positions with them), the categories of the response (the columns of a
# table of counts), the covariates in the formula and the baseline of a
# factor among them (its dummies change by a linear map and a shift, which
# Gamma and the centring absorb). Each is a permutation `rows` of the rows
# (NULL for none) and a change of the call; fitted probabilities are
# compared by row and by category name.
reorder_rows <- function(args, rows) {
  args$data <- args$data[rows, , drop = FALSE]
  if (!is.null(args$positions)) args$positions <- args$positions[rows, , drop = FALSE]
  args
}
reorder_categories <- function(args) {
  if (is.factor(args$data$y)) {
    args$data$y <- factor(as.character(args$data$y), levels = rev(levels(args$data$y)))
  } else {
    args$formula <- cbind(c, a, d, b) ~ f
  }
  args
}
reorder_covariates <- function(args) {
  if (is.null(args$positions) && identical(all.vars(args$formula)[-1L], c("x1", "x2"))) {
    args$formula <- y ~ x2 + x1
  } else if ("f" %in% names(args$data)) {
    args$data$f <- stats::relevel(args$data$f, ref = "r")
  }
  args
}
row_permutation <- function(args) withr_seed(21, sample.int(nrow(args$data)))

check_reordering <- function(name, change, base_fits, permute = FALSE) {
  for (b in names(invariance_bases)) {
    label <- sprintf("%s, %s", b, name)
    args <- invariance_bases[[b]]
    rows <- if (permute) row_permutation(args)
    changed <- change(if (is.null(rows)) args else reorder_rows(args, rows))
    if (identical(changed, args)) next
    got <- fit_quietly(changed)
    if (!is.null(got$error)) {
      fail(sprintf("%s: error %s", label, got$error))
      next
    }
    base <- base_fits[[b]]
    P <- fitted(got$fit)
    if (!is.null(rows)) P[rows, ] <- P
    P0 <- fitted(base)
    expect_setequal(colnames(P), colnames(P0))
    rel <- abs(got$fit$loglik - base$loglik) / abs(base$loglik)
    expect(rel <= 1e-8, sprintf("%s: log-likelihood %.10g, as given %.10g", label,
                                got$fit$loglik, base$loglik))
    dP <- max(abs(unname(P[, colnames(P0), drop = FALSE]) - unname(P0)))
    expect(dP <= 1e-8, sprintf("%s: fitted probabilities %.2g from those as given", label, dP))
    expect_identical(got$fit$converged, base$converged, label = label)
  }
}

test_that("the order of the rows, of the categories and of the covariates gives the same fit", {
  skip_on_cran()
  check_reordering("rows permuted", identity, base_fits, permute = TRUE)
  check_reordering("categories reversed", reorder_categories, base_fits)
  check_reordering("covariates reordered", reorder_covariates, base_fits)
  check_reordering("all at once", function(a) reorder_covariates(reorder_categories(a)),
                   base_fits, permute = TRUE)
})

test_that("positions shifted far beyond their spread give the same fit, to their digits", {
  # 10^8 + B keeps about 8 of the positions' 16 digits
  args <- invariance_bases$known_intercepts
  args$positions <- args$positions + 1e8
  got <- fit_quietly(args)
  expect_null(got$error)
  expect_equal(unname(fitted(got$fit)), unname(fitted(base_fits$known_intercepts)),
               tolerance = 1e-6)
})

test_that("a fit on known positions of any scale ends above equal probabilities", {
  skip_on_cran()
  for (b in known_bases) for (by in c(1e-3, 1e-2, 1e2, 1e3)) {
    args <- invariance_bases[[b]]
    args$positions <- args$positions * by
    label <- sprintf("%s, positions x %g", b, by)
    got <- fit_quietly(args)
    if (!is.null(got$error)) {
      fail(sprintf("%s: error %s", label, got$error))
      next
    }
    d <- args$data
    equal <- -sum(d$w) * log(nlevels(d$y))
    expect(got$fit$loglik >= equal - 1e-8 * abs(equal),
           sprintf("%s: log-likelihood %.6g below %.6g of equal probabilities", label,
                   got$fit$loglik, equal))
  }
})

test_that("what a fit says of probabilities at 0 or 1 changes with no transformation", {
  skip_on_cran()
  # finite maxima with probabilities at 0 or 1 (helper-problems.R): a
  # category far out, and a direction the data hardly determine; what
  # tells them from a run-off (the information against the gain at which
  # the steps stop) must follow the data through their units
  bases <- list(far = far_category_problem(), flat = flat_direction_problem())
  for (b in names(bases)) {
    args <- bases[[b]]
    xs <- all.vars(args$formula)[-1L]
    base <- fit_quietly(args)
    expect_match(base$warnings, "numerically 0 or 1 occurred at a finite maximum", fixed = TRUE,
                 all = FALSE, label = b)
    for (tr in list(list(name = "weights x 1e-6", a = scale_weights(args, 1e-6)),
                    list(name = "weights x 1e6", a = scale_weights(args, 1e6)),
                    list(name = "covariates x 1e4", a = scale_columns(args, xs, 1e4)),
                    list(name = "covariates + 1e4", a = shift_columns(args, xs, 1e4)))) {
      got <- fit_quietly(tr$a)
      expect_identical(got$warnings, base$warnings, label = sprintf("%s, %s", b, tr$name))
    }
  }
})
