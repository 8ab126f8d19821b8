# The engine: a latent-position model fitted by Fisher scoring on matrices.
# latpos() builds the model frame and calls latpos_fit(), as glm() calls
# glm.fit(); latpos_fit() knows nothing of formulas.

latpos_fit <- function(y, x = NULL, weights = NULL, K = 2, positions = NULL,
                       intercepts = FALSE, start = NULL, control = latpos_control()) {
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
    if (is.null(covariates)) covariates <- paste0("x", seq_len(if (is.matrix(x)) ncol(x) else length(x)))
    K <- check_dimensions(K, N, length(covariates), intercepts)
  }
  lay <- latpos_layout(categories, K, covariates, intercepts)
  # covariates are centred at their means, so that the origin of the latent
  # space is the average observation and the kernels' unnormalised weights
  # exp(-0.5 d^2) stay away from underflow whatever the covariates' location
  units <- make_units(y, x, weights, N)
  collecting <- collect_garbage(large_units(units))
  on.exit(collect_garbage(collecting), add = TRUE)
  centre <- if (!known) covariate_means(x, units)
  units$centre <- centre
  M <- units$M
  scale <- if (!known) covariate_scale(x)
  totals <- observed_totals(units)
  if (any(totals == 0))
    warning(sprintf(paste("category %s is never observed: its position runs off towards",
                          "infinity, and its estimates mean nothing"),
                    paste(sQuote(categories[totals == 0], FALSE), collapse = ", ")),
            call. = FALSE)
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
  ev <- if (is.null(control$cluster)) local_evaluator(units, lay, size, sample)
        else cluster_evaluator(control$cluster, units, lay, size, sample)
  on.exit(ev$close(), add = TRUE)
  t0 <- proc.time()[["elapsed"]]
  res <- fit_units(units, totals, ev, lay, size, start, control)
  res$seconds <- proc.time()[["elapsed"]] - t0
  c(res, list(categories = categories, K = K, intercepts = intercepts,
              known = known, units = units$M, observations = M, collapsed = collapsed,
              covariate_scale = scale, covariate_centre = centre,
              chunk_size = size, workers = ev$workers, evaluation_time = ev$timing()))
}

# Collapsing pays when covariate rows repeat: judged on the first 10^4 rows,
# where fewer than half distinct rows make it worth a sort of all of them.
worth_collapsing <- function(u) {
  m <- min(u$M, 10000L)
  if (m < 2L) return(FALSE)
  first <- units_rows(u, seq_len(m))
  max(row_groups(first$x)) < m / 2
}

# The mean covariate row over all counts (each observation weighted by w n),
# so that a table of counts and its observations one by one agree. None of
# the routes copies a column or makes a vector as long as one.
covariate_means <- function(x, u) {
  nw <- u$n
  if (!is.null(u$w)) nw <- if (is.null(nw)) u$w else nw * u$w
  mu <- if (is.null(nw)) {
    if (is.matrix(x)) colSums(x) / nrow(x) else vapply(x, function(v) sum(v) / length(v), 0)
  } else {
    (if (is.matrix(x)) drop(crossprod(x, nw)) else vapply(x, function(v) crossprod(v, nw)[1L], 0)) /
      sum(nw)
  }
  stats::setNames(mu, if (is.matrix(x)) colnames(x) else names(x))
}

# The unit of each covariate column in pictures: 1 for an indicator, else its
# standard deviation. A column of a matrix is a copy, and only one is kept
# at a time: a large one is collected before the next is taken.
covariate_scale <- function(x) {
  matrix_x <- is.matrix(x)
  scale_of <- function(k) {
    v <- if (matrix_x) x[, k] else x[[k]]
    s <- if (indicator(v)) 1 else stats::sd(v)
    if (matrix_x && length(v) >= 2^20) {
      rm(v)
      gc(FALSE, full = FALSE)
    }
    s
  }
  stats::setNames(vapply(seq_len(if (matrix_x) ncol(x) else length(x)), scale_of, 0),
                  if (matrix_x) colnames(x) else names(x))
}

# Whether v takes only the values 0 and 1: within [0, 1], v^2 <= v with
# equality at 0 and 1 alone, and the two sums of a 0/1 column are exact. Its
# first values settle it for most columns that are not, without four passes
# over all of them.
indicator <- function(v) {
  first <- v[seq_len(min(length(v), 1000L))]
  all(first == 0 | first == 1) && min(v) >= 0 && max(v) <= 1 && sum(v) == crossprod(v)[1L]
}

# The weighted count of each category over all observations.
observed_totals <- function(u) {
  if (!is.null(dim(u$y))) return(if (is.null(u$w)) colSums(u$y) else colSums(u$y * u$w))
  if (is.null(u$w)) return(as.numeric(tabulate(u$y, u$N)))
  tot <- numeric(u$N)
  s <- rowsum(u$w, as.integer(u$y))
  tot[as.integer(rownames(s))] <- s
  tot
}

# ---- starting values ------------------------------------------------------

# Many units are fitted with the help of systematic samples of them (every
# k-th unit): the default start is made on one of start_rows units, and
# with more than four times sample_rows units, Newton's steps take their
# information from one of sample_rows (see score_loop()); the model is first
# fitted on each sample. From the maximum of 2^17 units two steps on all the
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

# The start (unless given) and the fit on the evaluator ev of the units. The
# covariates' moments, for the working chart and the start, come from the
# start's sample (of `rows` units) where the units are many.
fit_units <- function(units, totals, ev, lay, size, start, control, rows = start_rows) {
  first <- start_sample(units, totals, rows)
  ev_s <- if (!is.null(first)) local_evaluator(first, lay, size)
  moments <- (if (is.null(first)) ev else ev_s)$reduce(start_sums)
  # the balanced form reported with covariates and intercepts is made in the
  # metric of all the units' covariates, whatever the start was made on
  Sz <- if (!lay$known)
    covariance_of(if (lay$intercepts && !is.null(first)) ev$reduce(covariate_sums) else moments)
  lay_w <- working_layout(lay, if (!lay$known) sqrt_sym(Sz))
  psi <- if (is.null(start)) sampled_start(units, ev_s, totals, moments, ev, lay_w, control)
         else start_values(start, lay)
  fisher_scoring(ev, psi, lay, lay_w, control)
}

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
    psi <- score_loop(ev_s, default_start(ev_s, lay, moments, control), lay, inner)$psi
  } else {
    psi <- default_start(ev, lay, moments, control)
  }
  if (!is.null(ev$sample) && covers(response_rows(units, ev$sample), totals))
    psi <- score_loop(on_sample(ev), psi, lay, inner)$psi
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
  pre <- score_loop(ev, crude$psi, lay_i,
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

# ---- Fisher scoring with step halving -------------------------------------

# What the observed information adds to the expected one: minus the sum of
# r_ij d2 eta(i, j) / d psi2, r the residuals of the score. Of
#   eta = alpha_j - 0.5 ||A_j||^2 + A_j' Gamma' z_i - 0.5 ||Gamma' z_i||^2
# only d2 / dA_j dA_j' = -I and d2 / dA(j,k) dGamma(p,l) = z_ip [k = l] survive
# the sum over j (sum_j r_ij = 0 removes what is constant over j), so the
# residuals by category, rsum_j = sum_i r_ij, and rz = sum_i r_ij z_i are all
# it takes. Returns the matrix sum_ij r_ij d2 eta / d psi2.
curvature <- function(lay, rsum, rz) {
  H <- matrix(0, lay$q, lay$q)
  CA <- lay$C_A
  H[lay$iA, lay$iA] <- -crossprod(CA, rep(rsum, lay$K) * CA)
  if (!lay$known && lay$nG) {
    F <- kronecker(diag(lay$K), rz)[, which(lay$gfree), drop = FALSE]
    HAG <- crossprod(CA, F)
    H[lay$iA, lay$iG] <- HAG
    H[lay$iG, lay$iA] <- t(HAG)
  }
  H
}

# The step: Newton's, from the observed information, where that is positive
# definite; Fisher scoring's, from the expected information, otherwise (or
# always, with information = "expected"). In a chart with directions that
# change no probability (the working chart), the step is taken in their
# orthogonal complement, where the information is non-singular.
newton_step <- function(cur, lay, control, psi, damping = 0) {
  Q <- NULL
  if (lay$free_dirs > 0L) {
    qn <- qr(null_directions(lay, psi))
    Q <- qr.Q(qn, complete = TRUE)[, -seq_len(qn$rank), drop = FALSE]
  }
  within <- function(H) if (is.null(Q)) H else crossprod(Q, H %*% Q)
  score <- if (is.null(Q)) cur$score else as.vector(crossprod(Q, cur$score))
  d <- NULL
  if (damping > 0) {
    # Levenberg-Marquardt: the expected information plus damping times its
    # average diagonal, which turns the step towards the score (and shortens
    # it) as damping grows
    I <- within(cur$info)
    I <- (I + t(I)) / 2
    d <- scoring_step(I + diag(damping * mean(diag(I)), nrow(I)), score)
  } else if (control$information == "observed") {
    obs <- within(cur$info - curvature(lay, cur$rsum, cur$rz))
    obs <- (obs + t(obs)) / 2
    R <- tryCatch(chol(obs), error = function(e) NULL)
    if (!is.null(R) && min(diag(R)) > sqrt(max(abs(diag(obs)))) * 1e-7)
      d <- backsolve(R, forwardsolve(t(R), score))
  }
  if (is.null(d)) d <- scoring_step(within(cur$info), score)
  if (is.null(Q)) d else as.vector(Q %*% d)
}

# Solves info %*% delta = score by Cholesky; a matrix that is not positive
# definite (a degenerate configuration on the way) gets a growing ridge.
scoring_step <- function(info, score) {
  info <- (info + t(info)) / 2
  ridge <- 0
  top <- max(abs(diag(info)), .Machine$double.xmin)
  for (attempt in 0:12) {
    R <- tryCatch(chol(info + diag(ridge, nrow(info))), error = function(e) NULL)
    if (!is.null(R) && min(diag(R)) > sqrt(top) * 1e-7)
      return(backsolve(R, forwardsolve(t(R), score)))
    ridge <- if (ridge == 0) 1e-10 * top else ridge * 10
  }
  stop("the information matrix is singular: the parameters are not identified here",
       call. = FALSE)
}

# Maximises the log-likelihood from psi (in the layout lay). Each iteration
# solves the scoring equations and halves the step until the log-likelihood
# does not fall. Converged when the predicted gain score' info^-1 score
# (twice the gain of a quadratic model) is below epsilon (|loglik| + 1); that
# last small step is taken too. The full step is evaluated with its score
# and information at once, since it is almost always taken; halved and
# damped steps are tried on the log-likelihood alone. With `sampled`, the
# log-likelihood, the score and the curvature come from all the data and the
# expected information from the evaluator's sample, scaled by its share of
# the weight: Newton's steps then converge at a rate of about the sample's
# relative error, sqrt(q / rows), for a fraction of the work.
score_loop <- function(ev, psi, lay, control, sampled = FALSE) {
  timed_eval <- function(psi, what) {
    t1 <- proc.time()[["elapsed"]]
    out <- ev$eval(psi, if (sampled && what == "score") "gradient" else what, lay)
    if (sampled && what == "score" && is.finite(out$ll))
      out$info <- ev$ratio * ev$eval(psi, "score", lay, sample = TRUE)$info
    if (control$trace) ev$show_progress(proc.time()[["elapsed"]] - t1 > control$progress_after)
    out
  }
  t0 <- proc.time()[["elapsed"]]
  cur <- timed_eval(psi, "score")
  if (!is.finite(cur$ll))
    stop("the log-likelihood is not finite at the start; give 'start'", call. = FALSE)
  hist <- data.frame(iter = 0L, loglik = cur$ll, step = NA_real_, halvings = NA_integer_,
                     damping = NA_real_, delta = NA_real_, score = sqrt(sum(cur$score^2)),
                     seconds = proc.time()[["elapsed"]] - t0)
  if (control$trace) trace_line(hist[1L, ], header = TRUE)
  converged <- FALSE
  stalled <- FALSE
  path <- list(psi)
  at <- trial <- NULL  # the last step tried: its point and pieces
  for (it in seq_len(control$maxit)) {
    t_it <- proc.time()[["elapsed"]]
    delta <- newton_step(cur, lay, control, psi)
    step <- 1
    halvings <- 0L
    damping <- NA_real_
    if (small_gain(cur, delta, control)) {
      converged <- TRUE
    } else {
      # a fall within the rounding of the log-likelihood is no fall
      floor_ll <- cur$ll - 1e-12 * abs(cur$ll)
      # the step d tried at its balanced point, where it is taken
      rises <- function(d, what = "ll") {
        at <<- balance(lay, psi + d)
        trial <<- timed_eval(at, what)
        is.finite(trial$ll) && trial$ll >= floor_ll
      }
      newton <- delta
      full <- rises(delta, "score")
      ok <- full
      while (!ok) {
        # a step that three halvings do not save points along a direction the
        # information hardly sees: damped steps first, then more halvings
        if (halvings == 3L && is.na(damping)) {
          for (lambda in 10^seq(-2, 6)) {
            d <- newton_step(cur, lay, control, psi, damping = lambda)
            if (rises(d)) {
              damping <- lambda
              delta <- d
              step <- 1
              break
            }
          }
          if (!is.na(damping)) break
          damping <- 0
        }
        if (halvings == control$max_halvings) {
          stalled <- TRUE
          break
        }
        step <- step / 2
        halvings <- halvings + 1L
        delta <- newton
        ok <- rises(step * delta)
      }
      if (stalled) break
    }
    psi <- if (converged) balance(lay, psi + delta) else at
    path[[length(path) + 1L]] <- psi
    if (converged) break
    cur <- if (full) trial else timed_eval(psi, "score")
    hist[nrow(hist) + 1L, ] <- list(it, cur$ll, step, halvings,
                                    if (isTRUE(damping > 0)) damping else NA_real_,
                                    step * sqrt(sum(delta^2)), sqrt(sum(cur$score^2)),
                                    proc.time()[["elapsed"]] - t_it)
    if (control$trace) trace_line(hist[nrow(hist), ])
  }
  list(psi = psi, converged = converged, stalled = stalled, history = hist, path = path,
       last = cur)
}

# The convergence criterion: the predicted gain of the step delta from the
# pieces cur is within epsilon (|loglik| + 1).
small_gain <- function(cur, delta, control)
  sum(cur$score * delta) < control$epsilon * (abs(cur$ll) + 1)

# The fit from psi (in the reported layout lay, or in the working chart
# lay_w when it comes from the default start): scoring in the working chart,
# then the final evaluation in the reported constraints and orientation, with
# the warnings a user must see and the covariance matrices. Steps taken with
# a sample's information have converged only if the data's own information
# at the end says so too; otherwise scoring goes on with it.
fisher_scoring <- function(ev, psi, lay, lay_w, control) {
  if (!identical(names(psi), lay_w$labels)) psi <- change_chart(lay, lay_w, psi)
  sampled <- !is.null(ev$ratio)
  sc <- score_loop(ev, balance(lay_w, psi), lay_w, control, sampled)
  # with covariates and intercepts the report is the balanced form itself
  if (lay_w$free && lay_w$intercepts) lay <- lay_w
  report <- function(psi)
    if (lay$free) balance(lay, psi) else orient(lay, change_chart(lay_w, lay, psi))
  psi <- report(sc$psi)
  fin <- ev$eval(psi, "final", lay)
  if (sampled && sc$converged && is.finite(fin$ll) &&
      !small_gain(fin, newton_step(fin, lay, control, psi), control)) {
    used <- nrow(sc$history) - 1L
    more <- score_loop(ev, sc$psi, lay_w,
                       utils::modifyList(control, list(maxit = max(1L, control$maxit - used))))
    h <- more$history[-1L, , drop = FALSE]
    h$iter <- h$iter + used
    sc <- list(psi = more$psi, converged = more$converged, stalled = more$stalled,
               history = rbind(sc$history, h), path = c(sc$path, more$path[-1L]))
    psi <- report(sc$psi)
    fin <- ev$eval(psi, "final", lay)
  }
  # the final evaluation had the progress bar of the loop's, if they were slow
  ev$show_progress(FALSE)
  iterations <- nrow(sc$history) - 1L
  why <- paste("(a category never observed, separated data, or more dimensions",
               "than the data support?)")
  if (sc$stalled)
    warning(sprintf(paste("step halving could not increase the log-likelihood at",
                          "iteration %d: the fit did not converge; it may run off towards",
                          "infinity %s"), iterations + 1L, why), call. = FALSE)
  else if (!sc$converged)
    warning(sprintf(paste("the fit did not converge in %d iterations; it may run off",
                          "towards infinity %s"), control$maxit, why), call. = FALSE)
  if (fin$n_one > 0 || fin$n_zero > 0)
    warning(paste("fitted probabilities numerically 0 or 1 occurred: the fit runs off",
                  "towards infinity", why), call. = FALSE)
  cv <- covariances(lay, psi, fin)
  st <- unpack(lay, psi)
  list(coefficients = stats::setNames(psi, lay$labels), A = st$A, Gamma = st$Gamma,
       alpha = if (lay$intercepts) st$alpha, loglik = fin$ll,
       score = stats::setNames(fin$score, lay$labels), info = cv$info, vcov = cv$V,
       vcov_sandwich = cv$Vs, df = cv$df, layout = lay, converged = sc$converged,
       iterations = iterations, history = sc$history, path = sc$path)
}

# The covariance matrices of psi: the inverse expected information and the
# sandwich V J V with the sandwich middle J. In the balanced form, whose
# coordinates are not all free, the information is inverted in the
# complement of the directions that change no probability, G = Q (Q'IQ)^-1
# Q', and carried to the balanced coordinates by the derivative of balance(),
# which takes those directions to zero: V = D G D'.
covariances <- function(lay, psi, fin) {
  info <- (fin$info + t(fin$info)) / 2
  J <- if (is.null(fin$info_v)) info else (fin$info_v + t(fin$info_v)) / 2
  inverse <- function(I) tryCatch(chol2inv(chol(I)), error = function(e) NULL)
  df <- lay$q
  if (lay$free_dirs == 0L) {
    V <- inverse(info)
    D <- diag(lay$q)
    G <- V
  } else {
    qn <- qr(null_directions(lay, psi))
    Q <- qr.Q(qn, complete = TRUE)[, -seq_len(qn$rank), drop = FALSE]
    df <- lay$q - qn$rank
    Vq <- inverse(crossprod(Q, info %*% Q))
    G <- if (!is.null(Vq)) Q %*% Vq %*% t(Q)
    h <- 1e-6 * pmax(abs(psi), 1)
    D <- vapply(seq_along(psi), function(k) {
      e <- replace(numeric(length(psi)), k, h[k])
      (balance(lay, psi + e) - balance(lay, psi - e)) / (2 * h[k])
    }, numeric(lay$q))
  }
  if (is.null(G)) {
    warning("the information matrix is singular at the solution: no standard errors",
            call. = FALSE)
    V <- Vs <- matrix(NA_real_, lay$q, lay$q)
  } else {
    V <- D %*% G %*% t(D)
    Vs <- D %*% G %*% J %*% G %*% t(D)
  }
  dimnames(V) <- dimnames(Vs) <- dimnames(info) <- list(lay$labels, lay$labels)
  list(V = V, Vs = Vs, info = info, df = as.integer(df))
}

# psi in layout `from` as psi in layout `to`, through the model's matrices.
change_chart <- function(from, to, psi) {
  m <- unpack(from, psi)
  cand <- normalise(to, m$A, m$Gamma, m$alpha)
  pack(to, cand$A, cand$Gamma, cand$alpha)
}

trace_line <- function(h, header = FALSE) {
  if (header)
    cat(sprintf("%4s %16s %8s %10s %12s %9s\n", "iter", "log-likelihood", "step",
                "|delta|", "|score|", "time (s)"))
  cat(sprintf("%4d %16.6f %8s %10s %12.4e %9.2f\n", h$iter, h$loglik,
              if (!is.na(h$damping)) sprintf("d%.0e", h$damping)
              else if (is.na(h$step)) "" else format(h$step, digits = 4),
              if (is.na(h$delta)) "" else sprintf("%10.3e", h$delta), h$score, h$seconds))
  utils::flush.console()
}
