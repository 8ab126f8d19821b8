# Responses drawn from a fit's probabilities, for the parametric bootstrap:
# simulate() with the random-number conventions of stats::simulate.lm, from
# methods.R's rows and probabilities of the fitted data.

# The category of each row of probabilities P (M x N) for uniform draws u:
# the first j whose cumulative probability reaches u. Rows of NA stay NA.
draw_categories <- function(P, u) {
  C <- P
  for (j in seq_len(ncol(P))[-1L]) C[, j] <- C[, j - 1L] + P[, j]
  1L + as.integer(rowSums(u > C[, -ncol(P), drop = FALSE]))
}

# Counts for row totals n drawn from the multinomial with probabilities P
# (M x N), category by category: the count of j is binomial in what is left
# of n, with j's share of the probability that is left.
draw_counts <- function(P, n) {
  Y <- matrix(0, nrow(P), ncol(P), dimnames = dimnames(P))
  left <- n
  rest <- rep(1, nrow(P))
  for (j in seq_len(ncol(P) - 1L)) {
    share <- ifelse(rest > 0, pmin(1, pmax(0, P[, j] / rest)), 0)
    Y[, j] <- stats::rbinom(nrow(P), left, share)
    left <- left - Y[, j]
    rest <- rest - P[, j]
  }
  Y[, ncol(P)] <- left
  Y
}

# nsim responses of the fitted observations: for a factor response a data
# frame of nsim factors (rows dropped for missing values NA under
# na.exclude), for a count matrix a list of nsim count matrices with the
# data's row totals; the weights are the fit's, not drawn. The attribute
# "seed" is the state the draws started from, as for simulate.lm().
simulate.latpos <- function(object, nsim = 1, seed = NULL, ...) {
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 1 ||
      nsim != round(nsim))
    stop("'nsim' must be a positive whole number", call. = FALSE)
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    state <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    old <- get(".Random.seed", envir = .GlobalEnv)
    on.exit(assign(".Random.seed", old, envir = .GlobalEnv))
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
  }
  rows <- fitted_rows(object)
  P <- probabilities_of(object, rows$x)
  dimnames(P) <- list(rows$names, object$categories)
  sims <- paste0("sim_", seq_len(nsim))
  if (object$response_type == "counts") {
    n <- rowSums(latpos_response(rows$mf, object$terms)$y)
    if (any(n != round(n)))
      stop("simulate() draws whole counts: the response's row totals must be whole numbers",
           call. = FALSE)
    val <- stats::setNames(lapply(sims, function(s) draw_counts(P, n)), sims)
  } else {
    u <- matrix(stats::runif(nrow(P) * nsim), nrow(P))
    val <- lapply(seq_len(nsim), function(s) {
      y <- factor(object$categories[draw_categories(P, u[, s])], levels = object$categories)
      stats::napredict(object$na.action, y)
    })
    padded <- length(val[[1L]]) != length(rows$names)
    val <- as.data.frame(stats::setNames(val, sims),
                         row.names = if (!padded) rows$names)
  }
  attr(val, "seed") <- state
  val
}
