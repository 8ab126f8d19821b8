# Robust covariances of a fit: the observations' scores from its data
# (chunk.R's pieces of one chunk, methods.R's rows of the fitted data), the
# cluster-robust sandwich, and the estfun() and bread() methods through
# which the sandwich package's sandwich() and vcovCL() reach the same
# matrices. The sandwich without clusters is made by the fit itself
# (finish.R), from the final evaluation's outer products of the scores.

# The fitted observations as units (units.R), one per row of the data as
# the fit was given them, from the model frame (kept, or made again from
# the call).
fitted_units <- function(object, what) {
  rows <- tryCatch(fitted_rows(object), error = function(e)
    stop(sprintf(paste("%s needs the data the model was fitted to: the fit keeps no",
                       "model frame (model = FALSE) and making it again failed: %s"),
                 what, conditionMessage(e)), call. = FALSE))
  y <- latpos_response(rows$mf, object$terms)$y
  u <- make_units(y, rows$x, object$prior.weights, object$layout$N, object$covariate_centre)
  if (u$M != object$observations)
    stop(sprintf("%s: the data now have %d observations, the fit had %d", what, u$M,
                 object$observations), call. = FALSE)
  u$names <- rows$names
  u
}

# The score of each unit of a chunk, X_i' r_i with r_i its weighted
# residuals w_i (Y_i - n_i p_i): one row per unit (m x q).
chunk_scores <- function(ch, ctx) {
  lay <- ctx$lay
  B <- if (lay$known) ch$x else ch$x %*% ctx$st$Gamma
  P <- probabilities(ctx$st$A, ctx$st$alpha, B)
  r <- latpos_resid(P, ch$Yn, ch$nn, ch$w)
  X <- design(ctx, B, ch$x, ch$m)
  rowsum(X * r, rep(seq_len(ch$m), each = lay$N), reorder = FALSE)
}

# f(S, idx) for the scores S of the fitted observations idx, a chunk at a
# time, so that no more than a chunk of the design is ever held; gives the
# observations' names.
for_score_chunks <- function(object, f, what) {
  u <- fitted_units(object, what)
  ctx <- eval_context(object$layout, object$coefficients)
  bounds <- chunk_bounds(u$M, object$chunk_size)
  fixed <- chunk_constants(u$N, bounds[1L, 2L])
  for (b in seq_len(nrow(bounds))) {
    idx <- bounds[b, 1L]:bounds[b, 2L]
    f(chunk_scores(chunk_data(u, bounds[b, 1L], bounds[b, 2L], fixed), ctx), idx)
  }
  invisible(u$names)
}

# The observations' scores with respect to coef(x), one row per row of the
# data (for a count matrix, the sum of the scores of the row's counts).
estfun.latpos <- function(x, ...) {
  S <- matrix(0, x$observations, x$layout$q)
  rows <- for_score_chunks(x, function(s, idx) S[idx, ] <<- s, "estfun()")
  dimnames(S) <- list(rows, x$layout$labels)
  S
}

# The bread as the sandwich package takes it: n times the covariance the fit
# uses, n the rows of estfun(), so that its sandwich() is V (S'S) V.
bread.latpos <- function(x, ...) x$observations * x$vcov

# The cluster of each fitted observation: a formula's one variable taken
# from the data of the fit (as sandwich::vcovCL takes it), or a vector with
# a value for each fitted observation or for each row of the data before
# missing values were dropped.
cluster_of <- function(object, cluster) {
  n <- object$observations
  if (inherits(cluster, "formula")) {
    mf <- tryCatch(stats::expand.model.frame(object, cluster, na.expand = FALSE),
                   error = function(e)
                     stop(sprintf("'cluster' cannot be found in the data of the fit: %s",
                                  conditionMessage(e)), call. = FALSE))
    vars <- stats::model.frame(cluster, mf, na.action = stats::na.pass)
    if (ncol(vars) != 1L) stop("'cluster' must be a formula of one variable, ~ id",
                               call. = FALSE)
    cluster <- vars[[1L]]
  }
  if (!is.null(dim(cluster)) || !is.atomic(cluster))
    stop("'cluster' must be a formula ~ id or a vector", call. = FALSE)
  dropped <- object$na.action
  if (length(cluster) != n && length(dropped) && length(cluster) == n + length(dropped))
    cluster <- cluster[-dropped]
  if (length(cluster) != n)
    stop(sprintf(paste("'cluster' must have one value for each of the %d observations,",
                       "not %d (a formula's variable missing where the fit's are not?)"),
                 n, length(cluster)), call. = FALSE)
  if (anyNA(cluster)) stop("'cluster' has missing values", call. = FALSE)
  g <- match(cluster, unique(cluster))
  if (max(g) < 2L) stop("'cluster' must have at least two clusters", call. = FALSE)
  g
}

# The cluster-robust sandwich G / (G - 1) V (sum_g S_g S_g') V, S_g the sum
# of the scores of cluster g's observations: sandwich::vcovCL's default
# (HC0 with its adjustment for G clusters).
cluster_vcov <- function(object, cluster) {
  g <- cluster_of(object, cluster)
  G <- max(g)
  Sg <- matrix(0, G, object$layout$q)
  for_score_chunks(object, function(s, idx) {
    part <- rowsum(s, g[idx])
    at <- as.integer(rownames(part))
    Sg[at, ] <<- Sg[at, ] + part
  }, "vcov(cluster = )")
  V <- object$vcov
  out <- G / (G - 1) * (V %*% crossprod(Sg) %*% V)
  dimnames(out) <- dimnames(V)
  out
}
