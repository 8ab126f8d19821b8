# Standard errors of predicted probabilities by the delta method, from the
# derivative of the probabilities with respect to psi (chunk.R's design) and
# a covariance of psi (methods.R's vcov()).

# The covariance of psi the standard errors use: vcov(object, type) for a
# name, or a q x q matrix given as it is (a cluster-robust one, say).
prediction_vcov <- function(object, vcov) {
  q <- object$layout$q
  if (is.character(vcov)) {
    if (length(vcov) != 1L || !vcov %in% c("model", "sandwich"))
      stop("'vcov' must be \"model\", \"sandwich\" or a covariance matrix of coef()",
           call. = FALSE)
    return(stats::vcov(object, vcov))
  }
  if (!is.numeric(vcov) || !identical(dim(vcov), c(q, q)))
    stop(sprintf("'vcov' must be \"model\", \"sandwich\" or a %d x %d covariance matrix of coef()",
                 q, q), call. = FALSE)
  unname(vcov)
}

# The standard errors of the probabilities of rows x (M x N, as
# probabilities_of() gives them), chunk by chunk. With X_i the N x q
# derivative of eta_i, d p_i / d psi = (diag(p_i) - p_i p_i') X_i, whose row
# j is p_ij (X_i[j, ] - p_i' X_i); the variance of p_ij is that row's
# quadratic form in V.
probability_se <- function(object, x, V) {
  if (is.list(x) && !is.matrix(x)) x <- do.call(cbind, x)
  ctx <- eval_context(object$layout, object$coefficients)
  N <- object$layout$N
  out <- matrix(NA_real_, nrow(x), N)
  for (b in seq_len(nrow(bounds <- chunk_bounds(nrow(x), object$chunk_size)))) {
    idx <- bounds[b, 1L]:bounds[b, 2L]
    xi <- x[idx, , drop = FALSE]
    idx <- idx[ok <- stats::complete.cases(xi)]
    if (!length(idx)) next
    xi <- xi[ok, , drop = FALSE]
    if (!object$known) xi <- sweep(xi, 2L, object$covariate_centre)
    m <- length(idx)
    B <- if (object$known) xi else xi %*% ctx$st$Gamma
    P <- probabilities(ctx$st$A, ctx$st$alpha, B)
    X <- design(ctx, B, xi, m)
    unit <- rep(seq_len(m), each = N)
    Dp <- (X - design_means(X, P, unit)[unit, , drop = FALSE]) * as.vector(P)
    out[idx, ] <- matrix(sqrt(pmax(rowSums((Dp %*% V) * Dp), 0)), m, N, byrow = TRUE)
  }
  out
}
