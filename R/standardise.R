# The fit works on standardised data, which changes no probability: known
# positions centred at their mean, covariates centred and in units of their
# standard deviation, weights in units of their mean. Whatever changes no
# probability of the data (a shift of the positions, shifts and scales of
# the covariates, a common factor of the weights) then changes nothing that
# the fit computes but this map, and no start, step or tolerance depends on
# the units of the data. The chunks (chunk.R) standardise the units as they
# are read; report_fit() takes the results back to the data's units.

# The standardisation of units u (unstandardised; x their covariate or
# position rows, `known` for positions, `totals` the weighted count of each
# category): the centre (the mean row over all counts), the scale of each
# covariate column (its standard deviation, 1 for an indicator, which is
# already on the scale of a difference between groups) and the weights'
# factor: the fit's weights are w / factor, with factor the mean weight per
# observation, and wscale its inverse (NULL where it is 1). `scale` is
# covariate_scale(x), which the caller also reports (NULL for positions).
standardise <- function(u, x, known, totals, scale) {
  centre <- covariate_means(x, u)
  if (known) scale <- NULL
  else scale[!is.finite(scale) | scale <= 0] <- 1
  factor <- sum(totals) / u$M
  if (!is.finite(factor) || factor <= 0) factor <- 1
  list(centre = centre, scale = scale, factor = factor,
       wscale = if (factor != 1) 1 / factor)
}

# psi (in layout lay, of the standardised data) in the data's units:
# Gamma's rows divided by their covariate's scale (the covariate's centre is
# part of the model, B = (z - zbar) Gamma); known positions' centre c added
# to the categories' positions, and with intercepts the constraints made
# again (the categories centred against the intercepts: A_j + c - c against
# alpha_j - A_j'c, a constant dropped), without forming the large A_j + c
# whose rounding c A_j'c would magnify. A linear map of psi (up to the
# constant shift of the positions).
psi_to_data <- function(lay, psi, std) {
  m <- unpack(lay, psi)
  A <- m$A
  G <- m$Gamma
  alpha <- m$alpha
  if (!lay$known && !is.null(std$scale)) G <- G / std$scale
  if (lay$known) {
    if (lay$intercepts) {
      # A_j + c centred is A_j (already centred), against alpha_j - A_j'c
      alpha <- alpha - as.vector(A %*% std$centre)
      alpha <- alpha - alpha[1L]
    } else {
      A <- sweep(A, 2L, std$centre, "+")
    }
  }
  pack(lay, A, G, alpha)
}

# The inverse: the model's matrices given in the data's units (a start) in
# the standardised units.
matrices_from_data <- function(lay, m, std) {
  if (is.null(std)) return(m)
  if (!lay$known && !is.null(std$scale)) m$Gamma <- m$Gamma * std$scale
  if (lay$known) {
    if (lay$intercepts) {
      # A_j - c centred is A_j - abar, against alpha_j - (A_j - abar)'(abar - c),
      # formed without the large A_j - c
      abar <- colMeans(m$A)
      m$A <- sweep(m$A, 2L, abar)
      m$alpha <- m$alpha - as.vector(m$A %*% (abar - std$centre))
    } else {
      m$A <- sweep(m$A, 2L, std$centre)
    }
  }
  m
}

# The derivative of psi_to_data(), a linear map (up to the constant shift of
# known positions without intercepts), written down: with covariates, the
# free entries of Gamma divided by their covariate's scale; with known
# positions and intercepts, alpha_j - alpha_1 less (A_j - A_1)'c, A = C_A
# psi's A part; the identity otherwise.
data_jacobian <- function(lay, psi, std) {
  J <- diag(length(psi))
  if (!lay$known && !is.null(std$scale) && lay$nG)
    J[cbind(lay$iG, lay$iG)] <- 1 / std$scale[row(lay$gfree)[lay$gfree]]
  if (lay$known && lay$intercepts) {
    N <- lay$N
    # (A c)_j = sum_k c_k A(j, k): rows j of each column block of C_A
    Ac <- Reduce(`+`, lapply(seq_len(lay$K), function(k)
      std$centre[[k]] * lay$C_A[(k - 1L) * N + seq_len(N), , drop = FALSE]))
    J[lay$ialpha, lay$iA] <- -(Ac[-1L, , drop = FALSE] -
                                 rep(Ac[1L, ], each = N - 1L))
  }
  J
}

# The inverse of data_jacobian()'s J = D + E, D its diagonal and E the
# block of known positions with intercepts, in the alpha rows and the A
# columns, where D is 1: D E = E D^-1 = E and E^2 = 0 (its rows and columns
# are disjoint), so that J^-1 = D^-1 - E, exactly. solve() would refuse a
# J that is merely badly scaled (covariates in units 10^16 apart).
jacobian_inverse <- function(J) {
  d <- diag(J)
  diag(1 / d, nrow(J)) - (J - diag(d, nrow(J)))
}

# A fit (finish_fit()'s result, in the standardised units std) in the data's
# units: the coefficients and the model's matrices by psi_to_data(), the
# covariances carried by its derivative J (V -> J V J'), the score and the
# information by J^-T, and the log-likelihood, the score and the
# information times the weights' factor, against which the model-based
# covariance is divided (the sandwich does not change with a factor of the
# weights). The balanced form's metric becomes the data's covariates'.
report_fit <- function(res, std) {
  lay <- res$layout
  psi <- res$coefficients
  J <- data_jacobian(lay, psi, std)
  Jinv <- jacobian_inverse(J)
  f <- std$factor
  out <- psi_to_data(lay, psi, std)
  st <- unpack(lay, out)
  labels <- list(lay$labels, lay$labels)
  carry <- function(V) structure(J %*% V %*% t(J), dimnames = labels)
  res$coefficients <- stats::setNames(out, lay$labels)
  res$A <- st$A
  res$Gamma <- st$Gamma
  if (lay$intercepts) res$alpha <- st$alpha
  res$loglik <- f * res$loglik
  res$score <- stats::setNames(f * drop(crossprod(Jinv, res$score)), lay$labels)
  res$info <- structure(f * crossprod(Jinv, res$info %*% Jinv), dimnames = labels)
  res$vcov <- carry(res$vcov) / f
  res$vcov_sandwich <- carry(res$vcov_sandwich)
  if (!is.null(lay$Sz_half) && !is.null(std$scale)) {
    S <- lay$Sz_half %*% lay$Sz_half
    lay$Sz_half <- sqrt_sym(S * outer(std$scale, std$scale))
    res$layout <- lay
  }
  res
}
