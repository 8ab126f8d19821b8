# Plain-R routes to a fit's observation scores, expected information and
# delta-method standard errors: numerical derivatives of plain_logp()
# (helper-latpos.R) in the unconstrained parameters theta = (vec A,
# vec Gamma, alpha) of plain_model(), none of the kernels.

# theta of a fit: all of A, all of Gamma (covariates) and alpha (intercepts).
plain_theta <- function(fit)
  c(category_positions(fit), covariate_loadings(fit),
    if (fit$intercepts) category_intercepts(fit))

# log p (M x N) at theta, for covariates Z centred as in the fit or known
# positions B.
plain_logp_at <- function(theta, N, K, Z = NULL, B = NULL, intercepts = FALSE) {
  A <- matrix(theta[seq_len(N * K)], N, K)
  p <- if (is.null(Z)) 0L else ncol(Z)
  if (p) B <- Z %*% matrix(theta[N * K + seq_len(p * K)], p, K)
  alpha <- if (intercepts) theta[N * K + p * K + seq_len(N)] else numeric(N)
  plain_logp(plain_eta(A, B, alpha))
}

# d f / d theta by central differences: one row per element of f(theta).
num_jacobian <- function(f, theta, h = 1e-6) {
  vapply(seq_along(theta), function(k) {
    e <- replace(numeric(length(theta)), k, h)
    as.vector(f(theta + e) - f(theta - e)) / (2 * h)
  }, numeric(length(f(theta))))
}

# Pseudo-inverse of a symmetric matrix whose null space has `null` dimensions.
pinv_sym <- function(I, null) {
  e <- eigen(I, symmetric = TRUE)
  keep <- seq_len(ncol(I) - null)
  e$vectors[, keep, drop = FALSE] %*% (t(e$vectors[, keep, drop = FALSE]) / e$values[keep])
}

# The plain-R pieces of a fit to counts Y (M x N) with weights w, each count
# an observation of its row's weight: g_ij = d log p_ij / d theta; the rows'
# scores sum_j w_i Y_ij g_ij; the expected information sum_ij w_i n_i p_ij
# g_ij g_ij'; the meat sum_ij w_i^2 Y_ij g_ij g_ij'; the model-based and the
# sandwich covariances of theta (on the identified directions: `null` of
# theta's directions change no probability).
plain_scores <- function(fit, Y, Z = NULL, B = NULL, w = rep(1, nrow(Y)), null = 0L) {
  N <- ncol(Y)
  K <- fit$K
  theta <- plain_theta(fit)
  f <- function(th) plain_logp_at(th, N, K, Z, B, fit$intercepts)
  G <- num_jacobian(f, theta)
  P <- exp(f(theta))
  M <- nrow(Y)
  rows <- rowsum(G * as.vector(w * Y), rep(seq_len(M), N), reorder = FALSE)
  info <- crossprod(G * sqrt(as.vector(w * rowSums(Y) * P)))
  meat <- crossprod(G * sqrt(as.vector(w^2 * Y)))
  Iinv <- pinv_sym(info, null)
  list(theta = theta, rows = unname(rows), model = Iinv, sandwich = Iinv %*% meat %*% Iinv,
       logp = f)
}

# Delta-method standard errors (m x N) of the probabilities at new rows
# (Znew or Bnew) from a covariance V of theta.
plain_prob_se <- function(fit, V, Znew = NULL, Bnew = NULL) {
  N <- length(fit$categories)
  f <- function(th) exp(plain_logp_at(th, N, fit$K, Znew, Bnew, fit$intercepts))
  D <- num_jacobian(f, plain_theta(fit))
  matrix(sqrt(rowSums((D %*% V) * D)), nrow(f(plain_theta(fit))), N)
}
