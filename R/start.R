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
# least four times that.
systematic_rows <- function(M, rows) {
  if (M < 4 * rows) return(NULL)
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

# The default start in the working chart lay, made on the evaluator ev_s of
# the start's sample (where the moments were made too) or on all the units,
# then fitted on the evaluator's sample where it has one with every category.
sampled_start <- function(units, ev_s, totals, moments, ev, lay, control) {
  inner <- utils::modifyList(control, list(trace = FALSE, maxit = 25L, epsilon = 1e-8))
  if (!is.null(ev_s)) {
    psi <- fisher_scoring(ev_s, default_start(ev_s, lay, moments, control), lay, inner)$psi
  } else {
    psi <- default_start(ev, lay, moments, control)
  }
  if (!is.null(ev$sample) && covers(response_rows(units, ev$sample), totals))
    psi <- fisher_scoring(on_sample(ev), psi, lay, inner)$psi
  psi
}

# Sums for the regression of smoothed, centred empirical logits on (1, x)
# with weights w n: the start's reduced-rank approximation of a multinomial
# logit.
start_sums <- function(ch) {
  N <- nrow(ch$Y)
  E <- log((ch$Y + 0.5) / rep(ch$n + 0.5 * N, each = N))
  E <- t(E) - colMeans(E)
  X1 <- cbind(1, ch$x)
  Xu <- X1 * (ch$w * ch$n)
  list(XtX = crossprod(Xu, X1), XtE = crossprod(Xu, E))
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
default_start <- function(ev, lay, moments, control) {
  lay_i <- if (lay$intercepts) lay
           else working_layout(latpos_layout(lay$categories, lay$K, lay$covariates, TRUE),
                               lay$Sz_half)
  coef <- qr.solve(moments$XtX, moments$XtE, tol = 1e-10)
  b0 <- coef[1L, ]
  slopes <- coef[-1L, , drop = FALSE]
  K <- lay$K
  Gamma <- NULL
  if (lay$known) {
    A <- t(slopes)
  } else {
    sv <- svd(lay$Sz_half %*% slopes, nu = K, nv = K)
    d <- sqrt(pmax(sv$d[seq_len(K)], 1e-8 * sv$d[1L]))
    Gamma <- solve(lay$Sz_half, sv$u %*% diag(d, K))
    A <- sv$v %*% diag(d, K)
  }
  grid <- 2^seq(-6, 4, by = 0.5)
  crude <- scale_start(ev, lay_i, A, Gamma, b0, grid)
  if (is.null(crude$psi))
    stop("no finite log-likelihood near the default start; give 'start'", call. = FALSE)
  if (lay$intercepts) return(crude$psi)
  pre <- fisher_scoring(ev, crude$psi, lay_i,
                    utils::modifyList(control, list(trace = FALSE, maxit = 25L, epsilon = 1e-8)))
  # the fitted logit tied to the positions, and the crude one (the better
  # when the logit runs off, as with separated data)
  tied <- lapply(list(unpack(lay_i, pre$psi), unpack(lay_i, crude$psi)), function(m) {
    qf <- quadratic_fit(m$A, m$alpha - 0.5 * rowSums(m$A^2), general = !lay$known)
    scale_start(ev, lay, qf$A, if (!lay$known) m$Gamma %*% qf$Tinv, NULL, grid)
  })
  # and the point of the model without intercepts nearest to the fitted
  # logit in the metric of its information
  lay_a <- latpos_layout(lay$categories, lay$K, lay$covariates, TRUE)
  psi_a <- change_chart(lay_i, lay_a, pre$psi)
  near <- nearest_in(lay, lay_a, psi_a, ev$eval(psi_a, "score", lay_a)$info, tied[[1L]]$psi)
  if (!is.null(near)) tied[[3L]] <- list(ll = ev$eval(near, "ll", lay)$ll, psi = near)
  tied <- Filter(function(t) is.finite(t$ll), tied)
  if (!length(tied))
    stop("no finite log-likelihood near the default start; give 'start'", call. = FALSE)
  tied[[which.max(vapply(tied, function(t) t$ll, 0))]]$psi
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
    h <- 1e-6 * pmax(abs(psi), 1)
    J <- vapply(seq_along(psi), function(k) {
      e <- replace(numeric(length(psi)), k, h[k])
      (embed(psi + e) - embed(psi - e)) / (2 * h[k])
    }, numeric(length(r)))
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
# constant over j; psi in the layout lay.
#
# Where eta itself is linear in s, the log-likelihood sum_ij Y(j, i) eta_ij
# - n_i log sum_j exp(eta_ij) is concave in s, so that over the increasing
# grid it rises to its first maximum and then never rises again: the first
# grid point not below the next is that maximum, found by bisection. That is
# every case but known positions without intercepts, where eta = -0.5
# ||s A_j - B_i||^2 is quadratic in s and the whole grid is evaluated. Equal
# neighbours off the -Inf tail are both maxima of a concave function; a pair
# of non-finite ones says nothing, and the rest of the grid is evaluated.
scale_start <- function(ev, lay, A, Gamma, b0, grid) {
  at <- function(s) {
    f <- if (lay$known) s else sqrt(s)
    As <- A * f
    alpha <- if (lay$intercepts) b0 * s + 0.5 * rowSums(As^2)
    cand <- normalise(lay, As, if (!is.null(Gamma)) Gamma * f, alpha)
    psi <- balance(lay, pack(lay, cand$A, cand$Gamma, cand$alpha))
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
  if (is.null(best)) list(ll = -Inf, psi = NULL) else best
}

# A start given by the user: psi itself (a numeric vector in the order of
# coef(), names optional), or a list of A, Gamma and alpha brought into the
# layout's constraints.
start_values <- function(start, lay) {
  if (is.list(start)) {
    if (is.null(start$A) || !is.matrix(start$A) || !identical(dim(start$A), c(lay$N, lay$K)))
      stop(sprintf("'start$A' must be a %d x %d matrix", lay$N, lay$K), call. = FALSE)
    if (!lay$known && (is.null(start$Gamma) || !identical(dim(as.matrix(start$Gamma)),
                                                          c(lay$p, lay$K))))
      stop(sprintf("'start$Gamma' must be a %d x %d matrix", lay$p, lay$K), call. = FALSE)
    if (lay$intercepts && !is.null(start$alpha) && length(start$alpha) != lay$N)
      stop(sprintf("'start$alpha' must have %d elements", lay$N), call. = FALSE)
    cand <- normalise(lay, start$A, if (!lay$known) as.matrix(start$Gamma),
                      if (lay$intercepts) if (is.null(start$alpha)) numeric(lay$N) else start$alpha)
    start <- pack(lay, cand$A, cand$Gamma, cand$alpha)
  }
  if (!is.numeric(start) || length(start) != lay$q || !all(is.finite(start)))
    stop(sprintf("'start' must be %d finite numbers (the order of coef()) or a list of A%s",
                 lay$q, if (lay$known) "" else ", Gamma"), call. = FALSE)
  stats::setNames(as.double(start), lay$labels)
}
