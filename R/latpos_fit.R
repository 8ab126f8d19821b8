# The engine: a latent-position model fitted by Fisher scoring on matrices.
# latpos() builds the model frame and calls latpos_fit(), as glm() calls
# glm.fit(); latpos_fit() knows nothing of formulas.

latpos_fit <- function(y, x = NULL, weights = NULL, K = 2, positions = NULL,
                       intercepts = FALSE, start = NULL, control = latpos_control()) {
  check_fit_args(y, x, weights, positions, intercepts, start, control)
  control <- do.call(latpos_control, control)
  known <- !is.null(positions)
  # a factor stays as it is: its codes are read chunk by chunk, which spares
  # a copy of them
  if (is.factor(y)) {
    categories <- levels(y)
  } else {
    y <- as.matrix(y)
    categories <- colnames(y)
    if (is.null(categories)) categories <- paste0("y", seq_len(ncol(y)))
  }
  N <- length(categories)
  if (known) {
    x <- positions
    K <- check_dimensions(if (missing(K)) ncol(positions) else K, N, NULL, intercepts)
    if (K != ncol(positions))
      stop(sprintf("'K' is %d but 'positions' has %d columns", K, ncol(positions)),
           call. = FALSE)
    covariates <- NULL
  } else {
    covariates <- if (is.matrix(x)) colnames(x) else names(x)
    if (is.null(covariates))
      covariates <- paste0("x", seq_len(if (is.matrix(x)) ncol(x) else length(x)))
    K <- check_dimensions(K, N, length(covariates), intercepts)
  }
  lay <- latpos_layout(categories, K, covariates, intercepts)
  units <- make_units(y, x, weights, N)
  collecting <- collect_garbage(large_units(units))
  on.exit(collect_garbage(collecting), add = TRUE)
  fingerprint <- data_fingerprint(units)
  totals <- observed_totals(units)
  # the covariates' scales, reported with the fit (for pictures) and, where
  # positive and finite, their units in the fit
  scale <- if (!known) covariate_scale(units$x)
  std <- standardise(units, units$x, known, totals, scale)
  units[c("centre", "scale", "wscale")] <- std[c("centre", "scale", "wscale")]
  if (any(totals == 0)) {
    unseen <- paste(sQuote(categories[totals == 0], FALSE), collapse = ", ")
    warning(if (sum(totals == 0) == 1L)
              sprintf(paste("category %s is never observed: its position runs off towards",
                            "infinity, and its estimates mean nothing"), unseen)
            else sprintf(paste("categories %s are never observed: their positions run off",
                               "towards infinity, and their estimates mean nothing"), unseen),
            call. = FALSE)
  }
  collapsed <- FALSE
  if (isTRUE(control$collapse) || (is.na(control$collapse) && worth_collapsing(units))) {
    cu <- collapse_units(units)
    if (!is.null(cu)) {
      units <- cu
      collapsed <- TRUE
    }
  }
  size <- if (is.null(control$chunk_size)) default_chunk_size(lay) else control$chunk_size
  sample <- information_sample(units$M)
  # the evaluator is closed however the fit ends, an interrupt as soon as it
  # exists included
  ev <- NULL
  on.exit(if (!is.null(ev)) ev$close(), add = TRUE)
  ev <- if (is.null(control$cluster)) local_evaluator(units, lay, size, sample)
        else cluster_evaluator(control$cluster, units, lay, size, sample)
  t0 <- proc.time()[["elapsed"]]
  res <- fit_units(units, totals / std$factor, ev, lay, size, start, control, std = std)
  res <- report_fit(res, std)
  res$seconds <- proc.time()[["elapsed"]] - t0
  c(res, list(categories = categories, K = K, intercepts = intercepts,
              known = known, units = units$M, observations = NROW(y), collapsed = collapsed,
              covariate_scale = scale, covariate_centre = if (!known) std$centre,
              chunk_size = size, workers = ev$workers, evaluation_time = ev$timing(),
              fingerprint = fingerprint))
}

# The start (unless given) and the fit on the evaluator ev of the units, in
# the standardised units std (standardise.R), with the categories' weighted
# totals in those units. The covariates' moments, for the working chart and
# the start, come from the start's sample (of `rows` units) where the units
# are many.
fit_units <- function(units, totals, ev, lay, size, start, control, rows = start_rows,
                      std = NULL) {
  ev <- weighed(ev, sum(totals), std)
  first <- start_sample(units, totals, rows)
  ev_s <- if (!is.null(first)) weighed(local_evaluator(first, lay, size), scaled_weight(first), std)
  # its units, for refinements on the workers of a cluster (search.R)
  if (!is.null(ev_s)) ev_s$units <- first
  moments <- (if (is.null(first)) ev else ev_s)$reduce(start_sums)
  # the balanced form reported with covariates and intercepts is made in the
  # metric of all the units' covariates, whatever the start was made on
  Sz <- if (!lay$known)
    covariance_of(if (lay$intercepts && !is.null(first)) ev$reduce(covariate_sums) else moments)
  lay_w <- working_layout(lay, if (!lay$known) sqrt_sym(Sz))
  search <- again <- NULL
  if (is.null(start)) {
    search <- global_search(units, ev_s, totals, moments, ev, lay_w, control, size)
    psi <- search$psi
    search$psi <- NULL
    # the search made again on all the units, for a sample's best that
    # does not converge on them (finish_fit())
    if (!is.null(ev_s)) again <- function() global_search(units, NULL, totals, moments, ev, lay_w,
                                                            control, size)
  } else {
    psi <- start_values(start, lay, lay_w, std)
    if (!is.finite(ev$eval(psi, "ll", lay_w)$ll))
      stop(paste("the log-likelihood is not finite at 'start': observed categories have",
                 "probabilities that underflow to zero there; give a start nearer the data,",
                 "or none (the search for the maximum starts from the data)"), call. = FALSE)
  }
  finish_fit(ev, psi, lay, lay_w, control, search, again)
}

# The evaluator ev with the data's total weight W (in the fit's units) and
# the factor that takes log-likelihoods back to the data's units, which
# scoring's criterion and history read.
weighed <- function(ev, W, std = NULL) {
  ev$weight <- W
  ev$factor <- if (is.null(std)) 1 else std$factor
  ev
}
