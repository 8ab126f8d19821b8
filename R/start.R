# Starting values: the default start, made from a reduced-rank multinomial
# logit on a systematic sample of the units where they are many, and starts
# given by the user. Scoring (scoring.R) takes it from there.

# Many units are fitted with the help of systematic samples of them (every
# k-th unit): the default start is made on one of start_rows units, and
# with more than four times sample_rows units, Newton's steps take their
# information from one of sample_rows (see fisher_scoring()); the model is
# first fitted on each sample. From the maximum of 2^17 units two steps on all the
# data converge, each with a fraction of the work of a full evaluation.
start_rows <- 2^13
sample_rows <- 2^17

# Rows 1, 1 + k, 1 + 2k, ... of M, about `rows` of them; NULL unless M is at
# least `least` times that.
systematic_rows <- function(M, rows, least = 4) {
  if (M < least * rows) return(NULL)
  seq.int(1L, M, by = ceiling(M / rows))
}

information_sample <- function(M, rows = sample_rows) systematic_rows(M, rows)

# The units of the start's sample, or NULL where the units are too few for
# one or it misses a category the data have.
start_sample <- function(units, totals, rows = start_rows) {
  idx <- systematic_rows(units$M, rows)
  if (is.null(idx)) return(NULL)
  s <- units_rows(units, idx)
  if (covers(s, totals)) s
}

covers <- function(s, totals) all(observed_totals(s) > 0 | totals == 0)

# Sums for the regression of smoothed, centred empirical logits on (1, x)
# with weights w n (the start's reduced-rank approximation of a multinomial
# logit), and the weighted counts by covariate and category, sum_i w_i x_i
# Y(., i)', whose first row is the categories' totals (see
# residual_logit()).
start_sums <- function(ch) {
  N <- nrow(ch$Y)
  E <- log((ch$Y + 0.5) / rep(ch$n + 0.5 * N, each = N))
  E <- t(E) - colMeans(E)
  X1 <- cbind(1, ch$x)
  Xu <- X1 * (ch$w * ch$n)
  list(XtX = crossprod(Xu, X1), XtE = crossprod(Xu, E), XtY = crossprod(X1 * ch$w, t(ch$Y)))
}

# The right sides for the regression of the residuals from the categories'
# overall frequencies p0, divided by them, R(i, j) = (Y(j, i) / n_i - p0_j)
# / p0_j, on (1, x) with weights w n: X'W R = (XtY - XtX[, 1] p0') / p0,
# centred over the categories as the empirical logits are.
residual_logit <- function(moments) {
  p0 <- pmax(moments$XtY[1L, ], 0.5) / sum(moments$XtY[1L, ])
  R <- sweep(moments$XtY - outer(moments$XtX[, 1L], p0), 2L, p0, "/")
  R - rowMeans(R)
}

# eta(i, j) = alpha_j - 0.5 ||A_j||^2 + A_j' B_i + (constant over j) is a
# multinomial logit in B_i (known positions) or, with B = Z Gamma, a
# reduced-rank one in z_i, with intercepts b0_j = alpha_j - 0.5 ||A_j||^2.
# The start works in the model with intercepts, where that logit is all:
#   known positions  A = the slopes of the regression of empirical logits;
#   covariates       slopes ~ Gamma A' by the SVD in the metric of the
#                    covariates;
# then the best of a grid of scalings of the whole predictor (the empirical
# logits' scale is only rough). A model without intercepts then takes the
# fitted logit and ties its intercepts to the positions: a linear map T of
# the categories and a shift u (the shift alone for known positions), which
# move only terms constant over j besides the quadratic one, are fitted so
# that -0.5 ||T A_j + u||^2 follows b0_j (linear least squares in S = T'T and
# T'u; exact when N - 1 = K(K+3)/2).
default_start <- function(ev, lay, moments, control)
  logit_start(ev, lay, logit_parts(moments, lay), control, refit = TRUE)

# A start of the model lay (a working chart) from a logit lg (its
# intercepts b0, A and Gamma): scaled by the best of the grid in the model
# with intercepts, and without intercepts tied to the positions. With
# `refit` the logit is fitted first (25 scoring steps) and both it and the
# crude one are tied (the crude one is the better when the logit runs off,
# as with separated data), besides the point of the model without
# intercepts nearest to the fitted logit in the metric of its information.
logit_start <- function(ev, lay, lg, control, refit = FALSE) {
  lay_i <- intercept_chart(lay)
  crude <- scale_start(ev, lay_i, lg$A, lg$Gamma, lg$b0, start_grid)
  if (is.null(crude$psi))
    stop("no finite log-likelihood near the logit start", call. = FALSE)
  if (lay$intercepts) return(crude$psi)
  fitted <- if (refit)
    fisher_scoring(ev, crude$psi, lay_i,
                   utils::modifyList(control, list(trace = FALSE, maxit = 25L,
                                                   epsilon = 1e-8)))$psi
  tied <- lapply(c(list(fitted), list(crude$psi)), function(psi) tie_positions(ev, lay, lay_i, psi))
  if (refit) {
    lay_a <- latpos_layout(lay$categories, lay$K, lay$covariates, TRUE)
    psi_a <- change_chart(lay_i, lay_a, fitted)
    near <- nearest_in(lay, lay_a, psi_a, ev$eval(psi_a, "score", lay_a)$info, tied[[1L]]$psi)
    if (!is.null(near)) tied[[3L]] <- list(ll = ev$eval(near, "ll", lay)$ll, psi = near)
  }
  tied <- Filter(function(t) is.finite(t$ll), tied)
  if (!length(tied)) stop("no finite log-likelihood near the logit start", call. = FALSE)
  tied[[which.max(vapply(tied, function(t) t$ll, 0))]]$psi
}

# The logit psi (in lay_i) tied to the positions of the model lay without
# intercepts (see default_start()), scaled by the best of the grid.
tie_positions <- function(ev, lay, lay_i, psi) {
  m <- unpack(lay_i, psi)
  qf <- quadratic_fit(m$A, m$alpha - 0.5 * rowSums(m$A^2), general = !lay$known)
  scale_start(ev, lay, qf$A, if (!lay$known) m$Gamma %*% qf$Tinv, NULL, start_grid)
}

# The scalings of a start's predictor that scale_start() tries.
start_grid <- 2^seq(-6, 4, by = 0.5)

# The working chart of the model with intercepts that a model lay (its
# working chart) is part of: the one the logit starts are made in.
intercept_chart <- function(lay) {
  if (lay$intercepts) return(lay)
  working_layout(latpos_layout(lay$categories, lay$K, lay$covariates, TRUE), lay$Sz_half)
}

# The reduced-rank logit of the start's sums: the regression of the
# empirical logits (or of the columns `XtE` of other sums) on (1, x), its
# intercepts b0 and slopes (p x N), and the slopes as Gamma A' by their SVD
# in the metric of the covariates, taking `dims` of its components (the
# first K by default); for known positions A is the slopes themselves.
logit_parts <- function(moments, lay, XtE = moments$XtE, dims = seq_len(lay$K)) {
  coef <- least_squares(moments$XtX, XtE)
  b0 <- coef[1L, ]
  slopes <- coef[-1L, , drop = FALSE]
  if (lay$known) return(list(b0 = b0, A = t(slopes), Gamma = NULL))
  sv <- svd(lay$Sz_half %*% slopes)
  if (max(dims) > length(sv$d)) return(NULL)
  d <- sqrt(pmax(sv$d[dims], 1e-8 * sv$d[1L]))
  K <- length(dims)
  list(b0 = b0, A = sv$v[, dims, drop = FALSE] %*% diag(d, K),
       Gamma = solve(lay$Sz_half, sv$u[, dims, drop = FALSE] %*% diag(d, K)))
}

# The part of start_sums() that covariance_of() reads.
covariate_sums <- function(ch) {
  X1 <- cbind(1, ch$x)
  list(XtX = crossprod(X1 * (ch$w * ch$n), X1))
}

# The covariance of the centred covariates, from the start's sums, and its
# symmetric square root.
covariance_of <- function(moments) {
  tot <- moments$XtX[1L, 1L]
  mu <- moments$XtX[1L, -1L] / tot
  moments$XtX[-1L, -1L, drop = FALSE] / tot - tcrossprod(mu)
}

sqrt_sym <- function(S) {
  e <- eigen(S, symmetric = TRUE)
  v <- pmax(e$values, 1e-12 * max(e$values))
  e$vectors %*% diag(sqrt(v), length(v)) %*% t(e$vectors)
}

# The model without intercepts (layout lay) is a part of the one with them
# (lay_i, in its constraints, where its parameters are unique): psi maps to
# embed(psi) there. Near the latter's maximum psi_i, twice its fall in
# log-likelihood is (embed(psi) - psi_i)' I (embed(psi) - psi_i), I its
# information, which Gauss-Newton minimises over psi from psi0 without
# touching the data. NULL when it does not get anywhere.
nearest_in <- function(lay, lay_i, psi_i, I, psi0) {
  if (is.null(psi0) || is.null(I) || anyNA(I)) return(NULL)
  embed <- function(psi) change_chart(lay, lay_i, psi) - psi_i
  I <- (I + t(I)) / 2
  dist2 <- function(r) sum(r * (I %*% r))
  psi <- psi0
  r <- embed(psi)
  d0 <- dist2(r)
  for (it in seq_len(30L)) {
    J <- embed_jacobian(lay, lay_i, psi)
    JI <- crossprod(J, I)
    G <- JI %*% J
    d <- tryCatch(-solve(G + diag(1e-10 * max(abs(diag(G))), nrow(G)), JI %*% r),
                  error = function(e) NULL)
    if (is.null(d)) break
    step <- 1
    repeat {
      r_new <- embed(psi + step * as.vector(d))
      if (all(is.finite(r_new)) && dist2(r_new) < dist2(r)) break
      step <- step / 2
      if (step < 1e-4) return(if (dist2(r) < d0) psi else NULL)
    }
    psi <- psi + step * as.vector(d)
    change <- dist2(r) - dist2(r_new)
    r <- r_new
    if (change < 1e-10 * (1 + dist2(r))) break
  }
  if (dist2(r) < d0) psi else NULL
}

# d embed(psi) / d psi for nearest_in(): the Jacobian of change_chart(lay,
# lay_i, .) from the model without intercepts (alpha = 0) into the chart
# with intercepts, in closed form. With covariates normalise() takes A to
# A~ = A G1' and Gamma to Gamma H, G1 = rows 1..K of Gamma and H = G1^-1,
# with alpha_j = 0.5 ||A~_j||^2 - 0.5 ||A_j||^2; for known positions G1 = I.
# It then centres A~ at abar = colMeans(A~) against alpha_j - A~_j' abar,
# and sets alpha_1 = 0. Differentiating:
#   A_jk           the rows of A~ in e_j G1[, k]', centred: G1 (x) (I - 11'/N),
#                  all but the last row; alpha_i by
#                  [i = j] (A~_j' G1[, k] - A_jk - abar' G1[, k]) - A~_i' G1[, k] / N;
#   Gamma_rk       Gamma H by (e_r - [r <= K] (Gamma H)[, r]) H[k, ]: the block
#                  t(H) (x) (I - [Gamma H, 0]); for r <= K also column r of A~
#                  by A[, k] (centred) and alpha_i by
#                  (A~_ir - abar_r) A_ik - A~_ir mean(A[, k]);
# and alpha_1's row taken from the others'.
embed_jacobian <- function(lay, lay_i, psi) {
  m <- unpack(lay, psi, named = FALSE)
  A <- m$A
  N <- lay$N
  K <- lay$K
  G1 <- if (lay$known) diag(K) else m$Gamma[seq_len(K), , drop = FALSE]
  At <- A %*% t(G1)
  abar <- colMeans(At)
  V <- At %*% G1
  JA <- kronecker(G1, (diag(N) - 1 / N)[-N, , drop = FALSE])
  Ja <- -V[, rep(seq_len(K), each = N), drop = FALSE] / N
  at <- cbind(rep(seq_len(N), K), seq_len(N * K))
  Ja[at] <- Ja[at] + V - A - rep(as.vector(abar %*% G1), each = N)
  if (!lay$known) {
    p <- lay$p
    H <- solve(G1)
    Mg <- diag(p)
    Mg[, seq_len(K)] <- Mg[, seq_len(K)] - m$Gamma %*% H
    JG <- kronecker(t(H), Mg)[lay_i$gfree, lay$gfree, drop = FALSE]
    AG <- matrix(0, (N - 1L) * K, p * K)
    aG <- matrix(0, N, p * K)
    Ac <- A - rep(colMeans(A), each = N)
    for (k in seq_len(K)) for (r in seq_len(K)) {
      col <- (k - 1L) * p + r
      AG[(r - 1L) * (N - 1L) + seq_len(N - 1L), col] <- Ac[-N, k]
      aG[, col] <- (At[, r] - abar[r]) * A[, k] - At[, r] * mean(A[, k])
    }
    JA <- rbind(cbind(JA, AG[, lay$gfree, drop = FALSE]),
                cbind(matrix(0, nrow(JG), N * K), JG))
    Ja <- cbind(Ja, aG[, lay$gfree, drop = FALSE])
  }
  unname(rbind(JA, Ja[-1L, , drop = FALSE] - rep(Ja[1L, ], each = N - 1L)))
}

# The map A_j -> T A_j + u (T = I for known positions) that best matches
# -0.5 ||T A_j + u||^2 to b0_j + c: b0_j = c - 0.5 A_j' S A_j - v' A_j with
# S = T'T (made positive definite; T its symmetric root) and v = T u. With
# B = Z Gamma, Gamma T^-1 keeps A_j' Gamma' z_i.
quadratic_fit <- function(A, b0, general) {
  N <- nrow(A)
  K <- ncol(A)
  if (!general) {
    # b0_j + 0.5 ||A_j||^2 = -c - u'A_j
    cf <- qr.coef(qr(cbind(1, -A), tol = 1e-10), b0 + 0.5 * rowSums(A^2))
    cf[is.na(cf)] <- 0
    return(list(A = A + matrix(cf[-1L], N, K, byrow = TRUE)))
  }
  pairs <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
  Q <- vapply(seq_len(nrow(pairs)), function(r) {
    k <- pairs[r, 1L]
    l <- pairs[r, 2L]
    (if (k == l) -0.5 else -1) * A[, k] * A[, l]
  }, numeric(N))
  cf <- qr.coef(qr(cbind(1, matrix(Q, N), -A), tol = 1e-10), b0)
  cf[is.na(cf)] <- 0
  S <- matrix(0, K, K)
  S[pairs] <- cf[1L + seq_len(nrow(pairs))]
  S[lower.tri(S)] <- t(S)[lower.tri(S)]
  e <- eigen(S, symmetric = TRUE)
  top <- max(e$values)
  ev <- if (top > 0) pmax(e$values, 1e-2 * top) else rep(1, K)
  Tm <- e$vectors %*% diag(sqrt(ev), K) %*% t(e$vectors)
  u <- solve(Tm, cf[1L + nrow(pairs) + seq_len(K)])
  list(A = A %*% Tm + matrix(u, N, K, byrow = TRUE), Tinv = solve(Tm))
}

# The best of a start scaled by s over a grid: the logit's intercepts b0 by
# s (with intercepts; alpha follows from them), A by s for known positions,
# A and Gamma by sqrt(s) with covariates, which scales eta by s up to terms
# constant over j; psi in the layout lay. With scale_b0 = FALSE the
# intercepts stay b0 (a random start's log frequencies) and the rest is
# scaled.
#
# Where eta itself is linear (or affine) in s, the log-likelihood sum_ij Y(j, i) eta_ij
# - n_i log sum_j exp(eta_ij) is concave in s, so that over the increasing
# grid it rises to its first maximum and then never rises again: the first
# grid point not below the next is that maximum, found by bisection. That is
# every case but known positions without intercepts, where eta = -0.5
# ||s A_j - B_i||^2 is quadratic in s and the whole grid is evaluated. Equal
# neighbours off the -Inf tail are both maxima of a concave function; a pair
# of non-finite ones says nothing, and the rest of the grid is evaluated.
scale_start <- function(ev, lay, A, Gamma, b0, grid, scale_b0 = TRUE) {
  at <- function(s) {
    f <- if (lay$known) s else sqrt(s)
    As <- A * f
    alpha <- if (lay$intercepts) b0 * (if (scale_b0) s else 1) + 0.5 * rowSums(As^2)
    cand <- normalise(lay, As, if (!is.null(Gamma)) Gamma * f, alpha)
    psi <- pack(lay, cand$A, cand$Gamma, cand$alpha)
    list(ll = ev$eval(psi, "ll", lay)$ll, psi = psi)
  }
  tried <- vector("list", length(grid))
  ll_at <- function(k) {
    if (is.null(tried[[k]])) tried[[k]] <<- at(grid[k])
    ll <- tried[[k]]$ll
    if (is.finite(ll)) ll else -Inf
  }
  lo <- 1L
  hi <- length(grid)
  if (lay$intercepts || !lay$known) {
    # the first maximum lies in lo..hi
    while (lo < hi) {
      mid <- (lo + hi) %/% 2L
      a <- ll_at(mid)
      b <- ll_at(mid + 1L)
      if (a == -Inf && b == -Inf) break
      if (a >= b) hi <- mid else lo <- mid + 1L
    }
  }
  for (k in lo:hi) ll_at(k)
  best <- NULL
  for (t in tried)
    if (!is.null(t) && is.finite(t$ll) && (is.null(best) || t$ll > best$ll)) best <- t
  if (is.null(best)) return(list(ll = -Inf, psi = NULL))
  # in balanced form, which changes no probability: only the best
  best$psi <- balance(lay, best$psi)
  best
}

# The solution of the normal equations XtX b = XtE by pivoted QR, with the
# coefficients of columns that are (nearly) linear combinations of the
# others set to zero: a start never fails on a singular system.
least_squares <- function(XtX, XtE) {
  qx <- qr(XtX, tol = 1e-10)
  b <- qr.coef(qx, XtE)
  b[is.na(b)] <- 0
  b
}

# A start given by the user, in the data's units: a fit of the same model
# (its A, Gamma and alpha), a list of A, Gamma and alpha, or a numeric vector
# in the order of coef() of such a fit (names optional): the constrained
# coordinates, or with covariates and intercepts the balanced ones that
# coef() reports. Brought into the standardised units std and into the
# working chart lay_w.
start_values <- function(start, lay, lay_w, std = NULL) {
  if (inherits(start, "latpos")) start <- start[c("A", "Gamma", "alpha")]
  if (is.list(start)) {
    if (is.null(start$A) || !is.numeric(start$A) ||
        !identical(dim(as.matrix(start$A)), c(lay$N, lay$K)))
      stop(sprintf("'start$A' must be a %d x %d matrix", lay$N, lay$K), call. = FALSE)
    if (!lay$known && (is.null(start$Gamma) || !is.numeric(start$Gamma) ||
                       !identical(dim(as.matrix(start$Gamma)), c(lay$p, lay$K))))
      stop(sprintf("'start$Gamma' must be a %d x %d matrix", lay$p, lay$K), call. = FALSE)
    if (lay$intercepts && !is.null(start$alpha) &&
        (!is.numeric(start$alpha) || length(start$alpha) != lay$N))
      stop(sprintf("'start$alpha' must have %d elements", lay$N), call. = FALSE)
    m <- list(A = unname(as.matrix(start$A)),
              Gamma = if (!lay$known) unname(as.matrix(start$Gamma)),
              alpha = if (lay$intercepts && !is.null(start$alpha)) as.vector(start$alpha)
                      else numeric(lay$N))
  } else {
    # coef() reports the balanced coordinates of covariates with intercepts
    charts <- if (lay_w$free && lay_w$intercepts) list(lay, lay_w) else list(lay)
    fits <- vapply(charts, function(l) is.numeric(start) && length(start) == l$q, NA)
    if (!any(fits))
      stop(sprintf(paste("'start' must be a fit of the same model, a list of A%s, or %s",
                         "finite numbers (the order of coef())"),
                   if (lay$known) "" else ", Gamma",
                   paste(unique(vapply(charts, function(l) l$q, 0L)), collapse = " or ")),
           call. = FALSE)
    m <- unpack(charts[[which(fits)[1L]]], as.double(start))
  }
  if (!all(is.finite(unlist(m))))
    stop("'start' must be finite", call. = FALSE)
  m <- matrices_from_data(lay, m, std)
  cand <- normalise(lay_w, m$A, m$Gamma, m$alpha)
  balance(lay_w, pack(lay_w, cand$A, cand$Gamma, cand$alpha))
}
