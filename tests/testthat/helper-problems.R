# The problems the fits are checked on, each the list of arguments of a
# call to latpos(): simulated ones over the dimensions the model
# identifies, how the data of any such call are read by the independent
# maximiser, and the fit of a call with its warnings kept aside. Relies on
# withr_seed() of helper-latpos.R and on helper-optimum.R; test-optimum.R,
# test-invariance.R and bench/optimum.R use it.

# Whether K dimensions are identified from N categories and p covariates:
# K <= N - 1 and K <= p, and without intercepts N - 1 >= K(K+3)/2 (the
# squared distances must pin the quadratic part of the predictor).
identified <- function(N, K, p, intercepts)
  K <= N - 1 && K <= p && (intercepts || N - 1 >= K * (K + 3) / 2)

# A simulated problem: M observations with p standard normal covariates
# (one value of the first replaced by 30 with `outlier`), placed at B = Z
# Gamma with the rows of Gamma drawn so that B has about unit variance per
# dimension and scale `spread`, N categories scattered over the same
# region (and intercepts around zero), a category drawn for each
# observation from the model, and with `weights` positive weights from 0.5
# to 2. Draws again (a new seed) until every category is seen at least
# three times, since an unseen category has no finite position.
simulated_problem <- function(N, K, p, intercepts = FALSE, weights = FALSE, outlier = FALSE,
                              M = 300, seed = 1, spread = 1.5) {
  stopifnot(identified(N, K, p, intercepts))
  for (attempt in 0:50) {
    s <- withr_seed(seed + 1000 * attempt, {
      Z <- matrix(stats::rnorm(M * p), M, p, dimnames = list(NULL, paste0("x", seq_len(p))))
      if (outlier) Z[1L, 1L] <- 30
      Gamma <- matrix(stats::rnorm(p * K, sd = spread / sqrt(p)), p, K)
      A <- matrix(stats::rnorm(N * K, sd = spread), N, K)
      alpha <- if (intercepts) stats::rnorm(N, sd = 0.5) else numeric(N)
      B <- Z %*% Gamma
      eta <- B %*% t(A) + rep(alpha - 0.5 * rowSums(A^2), each = M)
      P <- exp(eta - apply(eta, 1L, max))
      y <- apply(P, 1L, function(pr) sample.int(N, 1L, prob = pr))
      w <- if (weights) stats::runif(M, 0.5, 2)
      list(Z = Z, y = y, w = w)
    })
    if (min(tabulate(s$y, N)) >= 3L) break
  }
  d <- data.frame(s$Z)
  d$y <- factor(sprintf("c%02d", s$y), levels = sprintf("c%02d", seq_len(N)))
  if (weights) d$w <- s$w
  args <- list(formula = stats::reformulate(colnames(s$Z), "y"), data = d, K = K,
               intercepts = intercepts)
  if (weights) args$weights <- "w"
  args
}

# Finite maxima with fitted probabilities at 0 or 1 that are not run-offs
# (test-latpos-input.R and test-invariance.R): a category far out, its
# intercept (about -39, the other parameters about 2.5) matching its
# distance, far beyond the others yet determined to within an eighth of its
# size; and a direction the data hardly determine relative to the others,
# along which the information still holds the fit.
far_category_problem <- function()
  simulated_problem(13, 1, 1, intercepts = TRUE, weights = TRUE, M = 200, seed = 943563,
                    spread = 3.763098703020237)

flat_direction_problem <- function()
  simulated_problem(3, 1, 4, intercepts = TRUE, weights = TRUE, outlier = TRUE, M = 200,
                    seed = 847320, spread = 3.1754806464735621)

# Draws N, K, p, a data seed and whether there are intercepts, weights and
# an outlier, from `seed`, until n identified combinations are found, and
# simulates each; every problem is named by what was drawn for it.
simulated_suite <- function(n, seed = 1, M = 300) {
  withr_seed(seed, {
    specs <- list()
    while (length(specs) < n) {
      sp <- list(N = sample(3:12, 1L), K = sample(1:3, 1L), p = sample(1:6, 1L),
                 intercepts = stats::runif(1) < 0.5, weights = stats::runif(1) < 0.25,
                 outlier = stats::runif(1) < 0.25, seed = sample.int(1e6, 1L))
      if (identified(sp$N, sp$K, sp$p, sp$intercepts)) specs[[length(specs) + 1L]] <- sp
    }
  })
  names(specs) <- vapply(specs, problem_label, "")
  lapply(specs, function(sp) do.call(simulated_problem, c(sp, list(M = M))))
}

problem_label <- function(sp)
  sprintf("N=%d K=%d p=%d%s%s%s #%d", sp$N, sp$K, sp$p, if (sp$intercepts) " int" else "",
          if (sp$weights) " wt" else "", if (sp$outlier) " outlier" else "", sp$seed)

# The data of a call to latpos(), given as the list of its arguments
# (formula, data, and where used weights, a column name or a vector, and
# positions), read by model.frame() and model.matrix() as a user would.
case_data <- function(args) {
  mf <- stats::model.frame(args$formula, args$data, drop.unused.levels = TRUE)
  Y <- stats::model.response(mf)
  if (is.character(Y) || is.logical(Y)) Y <- factor(Y)
  # a category of the response that no observation has stays a category, as
  # in the fit (whose supremum then lies at infinity); the frame drops the
  # unused levels of every factor, the response's too
  y0 <- eval(args$formula[[2L]], args$data, environment(args$formula))
  if (is.factor(Y) && is.factor(y0)) Y <- factor(Y, levels = levels(y0))
  w <- args$weights
  if (is.name(w) || is.character(w)) w <- args$data[[as.character(w)]]
  if (!is.null(args$positions)) return(optimum_data(Y, B = args$positions, w = w))
  optimum_data(Y, Z = case_covariates(args, mf), w = w)
}

# The covariates of the call's formula on the rows of newdata (by default
# its own data's): the model matrix without its intercept column.
case_covariates <- function(args, mf = NULL, newdata = args$data) {
  if (is.null(mf)) mf <- stats::model.frame(args$formula, args$data, drop.unused.levels = TRUE)
  tt <- stats::delete.response(stats::terms(mf))
  nf <- stats::model.frame(tt, newdata, xlev = stats::.getXlevels(tt, mf))
  Z <- stats::model.matrix(tt, nf)
  Z[, colnames(Z) != "(Intercept)", drop = FALSE]
}

# The independent maximum of the model of the call args (see case_data()).
case_maximum <- function(args, starts = 20, seed = 1, extra = list()) {
  K <- if (!is.null(args$positions)) ncol(args$positions) else if (is.null(args$K)) 2 else args$K
  independent_maximum(case_data(args), K, isTRUE(args$intercepts), starts, seed, extra)
}

# The call of a problem (see simulated_problem()) to latpos(), with more
# arguments (control, start) where given.
fit_problem <- function(args, ...) {
  call <- list(args$formula, data = args$data, intercepts = isTRUE(args$intercepts), ...)
  if (!is.null(args$K)) call$K <- args$K
  if (!is.null(args$weights)) call$weights <- as.name(args$weights)
  if (!is.null(args$positions)) call$positions <- args$positions
  do.call(latpos, call)
}

# The fit of fit_problem() with its warnings kept aside rather than
# signalled, and an error kept as its message: list(fit (NULL after an
# error), warnings, error, seconds).
fit_quietly <- function(args, ...) {
  warn <- character(0)
  t0 <- proc.time()[["elapsed"]]
  fit <- tryCatch(withCallingHandlers(fit_problem(args, ...), warning = function(w) {
    warn <<- c(warn, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) e)
  failed <- inherits(fit, "error")
  list(fit = if (!failed) fit, warnings = warn, error = if (failed) conditionMessage(fit),
       seconds = proc.time()[["elapsed"]] - t0)
}
