# The independent maximum of a latent-position model: its log-likelihood and
# gradient in plain R, in the unconstrained parameters (every entry of A,
# Gamma and alpha), maximised by BFGS from many random starts and polished
# by Newton steps on a numerical Hessian. It calls none of the package's
# functions, so that a fit can be checked against it. Relies on stats and
# on withr_seed() of helper-latpos.R; bench/optimum.R sources both.

# The data as the maximiser works on them: the distinct rows X of the
# covariates Z (centred and scaled, which changes Gamma but no probability)
# or of the known positions B (centred: a shift of every B_i is a shift of
# every A_j), each with the weighted counts of its observations by category
# added up. Y is a factor or a count matrix (one row per observation), w the
# weights. The counts are divided by their total, so that the maximiser sees
# the mean log-likelihood per unit of weight whatever the weights' scale;
# `total` gives it back.
optimum_data <- function(Y, Z = NULL, B = NULL, w = NULL) {
  if (is.factor(Y)) Y <- outer(as.integer(Y), seq_len(nlevels(Y)), "==") + 0
  Y <- unname(as.matrix(Y))
  if (is.null(w)) w <- rep(1, nrow(Y))
  X <- unname(as.matrix(if (is.null(B)) Z else B))
  key <- do.call(paste, c(lapply(seq_len(ncol(X)), function(k) sprintf("%.17g", X[, k])),
                          sep = "\r"))
  row <- match(key, unique(key))
  C <- rowsum(w * Y, row, reorder = FALSE)
  X <- X[!duplicated(row), , drop = FALSE]
  n <- rowSums(C)
  centre <- colSums(n * X) / sum(n)
  spread <- if (is.null(B)) sqrt(colSums(n * sweep(X, 2L, centre)^2) / sum(n))
            else rep(1, ncol(X))
  total <- sum(C)
  list(C = unname(C) / total, total = total, X = scale(X, centre, spread),
       centre = centre, spread = spread, known = !is.null(B), row = row,
       N = ncol(Y), p = if (is.null(B)) ncol(X) else 0L)
}

# The model on data d (from optimum_data()) with K dimensions: par holds A
# (N x K), then Gamma (p x K, covariates only), then alpha (N, intercepts
# only), all free. Since -0.5 ||B_i||^2 is the same for every category it
# drops out of the softmax, so
#   eta(i, j) = alpha_j - 0.5 ||A_j||^2 + B_i' A_j,
# and with R = C - n p (d ll / d eta, n the rows' totals, whose row sums
# vanish):
#   d ll / d A_j = sum_i R_ij (B_i - A_j),  d ll / d Gamma = X' R A,
#   d ll / d alpha = colSums(R).
optimum_model <- function(d, K, intercepts) {
  N <- d$N
  p <- d$p
  parts <- function(par) {
    A <- matrix(par[seq_len(N * K)], N, K)
    G <- if (p) matrix(par[N * K + seq_len(p * K)], p, K)
    alpha <- if (intercepts) par[N * K + p * K + seq_len(N)] else numeric(N)
    list(A = A, G = G, alpha = alpha)
  }
  positions <- function(m, X) if (p) X %*% m$G else X
  logp <- function(m, X) {
    eta <- positions(m, X) %*% t(m$A)
    eta <- eta + rep(m$alpha - 0.5 * rowSums(m$A^2), each = nrow(eta))
    top <- eta[cbind(seq_len(nrow(eta)), max.col(eta, "first"))]
    z <- eta - top
    z - log(rowSums(exp(z)))
  }
  # BFGS asks for the gradient where it has just had the value: the last
  # point's log-probabilities are kept for it
  last <- list(par = NULL)
  logp_at <- function(par) {
    if (!identical(par, last$par)) last <<- list(par = par, lp = logp(parts(par), d$X))
    last$lp
  }
  ll <- function(par) {
    v <- sum(d$C * logp_at(par))
    if (is.finite(v)) v else -Inf
  }
  grad <- function(par) {
    m <- parts(par)
    R <- d$C - rowSums(d$C) * exp(logp_at(par))
    B <- positions(m, d$X)
    c(crossprod(R, B) - colSums(R) * m$A,
      if (p) crossprod(d$X, R %*% m$A),
      if (intercepts) colSums(R))
  }
  # probabilities at the rows X0 of covariates or positions, in the data's
  # own units (NULL: the fitted rows, one per observation)
  probs <- function(par, X0 = NULL) {
    X <- if (is.null(X0)) d$X[d$row, , drop = FALSE]
         else scale(as.matrix(X0), d$centre, d$spread)
    exp(logp(parts(par), X))
  }
  # how far out the point is, in terms that the transformations changing no
  # probability leave alone: without intercepts the longest row of A or
  # Gamma (rotations keep their lengths), with intercepts the widest range
  # of eta(i, .) over the categories (the invertible maps change A and
  # Gamma at will, and a supremum at infinity is then separation)
  size <- function(par) {
    m <- parts(par)
    if (!intercepts) return(sqrt(max(rowSums(m$A^2), if (p) rowSums(m$G^2))))
    eta <- logp(m, d$X)
    max(apply(eta, 1L, max) - apply(eta, 1L, min))
  }
  # the dimensions of the transformations that change no probability:
  # rotations; with intercepts any invertible map (covariates) and the
  # common shifts of the categories and of the intercepts
  null_dims <- if (!intercepts) if (p) K * (K - 1) / 2 else 0
               else if (p) K * K + K + 1 else K + 1
  list(ll = ll, grad = grad, probs = probs, parts = parts, size = size, K = K, N = N, p = p,
       intercepts = intercepts, npar = N * K + p * K + intercepts * N,
       null_dims = null_dims)
}

# A random start scaled to the data: B = X Gamma with Gamma ~ N(0, s_B^2/p)
# (the columns of X have unit variance), or the known positions; the
# categories either spread as N(0, s_A^2) over the latent space or at the
# category means of B, disturbed; the intercepts at the log frequencies
# corrected for the squared length of A_j (with B centred the mean of
# -0.5 ||A_j - B_i||^2 over i is -0.5 ||A_j||^2 plus a constant). s_A and
# s_B are drawn log-uniformly around the spread of B.
random_start <- function(model, d) {
  K <- model$K
  N <- model$N
  p <- model$p
  sG <- exp(stats::runif(1, log(0.4), log(2.5))) / sqrt(p)
  G <- if (p) matrix(stats::rnorm(p * K, sd = sG), p, K)
  B <- if (p) d$X %*% G else d$X
  sB <- sqrt(sum(rowSums(d$C) * rowSums(B^2)) / K)
  if (stats::runif(1) < 0.5) {
    A <- matrix(stats::rnorm(N * K, sd = sB * exp(stats::runif(1, log(0.5), log(2.5)))), N, K)
  } else {
    means <- crossprod(d$C, B) / pmax(colSums(d$C), 1e-12)
    A <- means * exp(stats::runif(1, log(1), log(4))) +
      matrix(stats::rnorm(N * K, sd = 0.3 * sB), N, K)
  }
  freq <- pmax(colSums(d$C), 1e-3 / N)
  alpha <- if (model$intercepts) log(freq) + 0.5 * rowSums(A^2)
  c(A, G, alpha)
}

# BFGS from par, restarted until a round gains less than 1e-13 relative
# (each restart forgets the curvature that a long way from the maximum made
# the search timid).
bfgs_settle <- function(model, par, rounds = 20, maxit = 3000, reltol = 1e-15) {
  value <- -Inf
  for (round in seq_len(rounds)) {
    o <- stats::optim(par, model$ll, model$grad, method = "BFGS",
                      control = list(fnscale = -1, reltol = reltol, maxit = maxit))
    done <- o$value - value <= 1e-13 * abs(o$value)
    par <- o$par
    value <- o$value
    if (done) break
  }
  list(par = par, value = value)
}

# The Hessian of the log-likelihood at par, by central differences of the
# analytic gradient, symmetrised.
numerical_hessian <- function(model, par) {
  h <- 1e-5 * pmax(abs(par), 1)
  H <- vapply(seq_along(par), function(k) {
    e <- replace(numeric(length(par)), k, h[k])
    (model$grad(par + e) - model$grad(par - e)) / (2 * h[k])
  }, numeric(length(par)))
  (H + t(H)) / 2
}

# Newton steps from par on the numerical Hessian, in the space of its
# eigenvectors of clearly negative curvature (the directions that change no
# probability have none), each kept only if the log-likelihood does not
# fall. Gives the point, its value, the smallest curvature beyond the
# model's null dimensions relative to the largest (`ratio`) and its
# direction (`flat`), and whether the point is a maximum with a bounded
# neighbourhood: every such curvature negative and above 1e-10 of the
# largest (a smaller one is a direction the data hardly determine, or one
# along which the likelihood keeps rising towards infinity).
newton_polish <- function(model, par, steps = 8) {
  value <- model$ll(par)
  for (s in seq_len(steps)) {
    ev <- eigen(numerical_hessian(model, par), symmetric = TRUE)
    lam <- ev$values
    use <- lam < -1e-10 * max(abs(lam))
    if (!any(use)) break
    g <- model$grad(par)
    V <- ev$vectors[, use, drop = FALSE]
    step <- -V %*% (crossprod(V, g) / lam[use])
    for (h in 0:10) {
      cand <- par + as.vector(step) / 2^h
      v <- model$ll(cand)
      if (v >= value) break
    }
    if (!(v >= value)) break
    gain <- v - value
    par <- cand
    value <- v
    if (gain <= 1e-15 * abs(value)) break
  }
  ev <- eigen(numerical_hessian(model, par), symmetric = TRUE)
  # the null dimensions are the eigenvalues nearest zero; the rest curve
  by_size <- order(abs(ev$values))
  flat <- by_size[model$null_dims + 1L]
  top <- abs(ev$values[by_size[length(by_size)]])
  ratio <- if (is.na(flat)) 1 else abs(ev$values[flat]) / top
  curved <- ev$values[by_size[-seq_len(model$null_dims)]]
  list(par = par, value = value, ratio = ratio,
       flat = if (!is.na(flat)) ev$vectors[, flat],
       maximum = all(curved < 0) && ratio > 1e-10)
}

# The best point's fate: BFGS continued from par and Newton steps, in
# turn, until a round gains less than 1e-12 (relative), and where the
# curvature nearly vanishes along some direction (below 1e-6 of the
# largest), the ridge along it followed (see ridge_step()). At a maximum,
# however flat, nothing more is gained; along a ridge that runs off
# towards infinity (separated data, or a limit of the model that no finite
# point reaches) BFGS creeps with an exponentially small gradient, and the
# ridge carries the point outwards: a gain that comes with a point 25%
# further out (see optimum_model()'s size()), or `rounds` rounds that each
# gain more than 1e-10 and together move it 5% further out, say that the
# supremum lies at infinity. Separated data can also leave probabilities
# numerically 1, where the gradient underflows and nothing moves: with a
# curvature that nearly vanishes (below 1e-8 of the largest) those run off
# too; an outlying observation alone can have a probability of 1 at a
# maximum.
# Gives the polished point (see newton_polish()) and its status: "maximum",
# "flat" (a maximum whose curvature nearly vanishes along some direction)
# or "runs off".
settle_best <- function(model, par, rounds = 4) {
  np <- newton_polish(model, par)
  size <- model$size(np$par)
  climbs <- 0L
  for (r in seq_len(rounds)) {
    nx <- newton_polish(model, bfgs_settle(model, np$par, rounds = 1, maxit = 1000)$par)
    if (nx$ratio < 1e-6) nx <- ridge_step(model, nx)
    gain <- nx$value - np$value
    if (!(gain > 1e-12 * abs(np$value))) break
    climbs <- climbs + (gain > 1e-10 * abs(np$value))
    np <- nx
  }
  P <- model$probs(np$par)
  grown <- model$size(np$par) / size
  outwards <- grown > 1.25 || (climbs == rounds && grown > 1.05)
  np$status <- if (outwards || (any(P > 1 - 1e-10) && np$ratio < 1e-8)) "runs off"
               else if (np$maximum) "maximum" else "flat"
  np
}

# From the polished point np, steps of several lengths (relative to the
# size of its parameters) both ways along its flattest direction, each
# followed by a short BFGS run that brings the point back to the ridge
# where it bends; the best of them, polished, if it is higher.
ridge_step <- function(model, np) {
  size <- max(abs(np$par), 1)
  ends <- lapply(size * c(-1, 1) %o% 2^c(-3, -1, 1), function(t)
    bfgs_settle(model, np$par + t * np$flat, rounds = 1, maxit = 50))
  best <- ends[[which.max(vapply(ends, function(e) e$value, 0))]]
  if (!(best$value > np$value)) return(np)
  newton_polish(model, best$par)
}

# The best log-likelihood of the model over `starts` random starts (and any
# further starting points in `extra`, e.g. a fit's own parameters in this
# parameterisation). Every start is run by BFGS (to 1e-10) for at most 500
# iterations (a start that puts the categories far from every observation
# crawls back along a plateau whose gradient is exponentially small: it is
# given up); the best `polish` ends are run further and polished by Newton
# steps, and a start has reached the maximum when it ends within `reach`
# (relative) of the best. Returns the maximum in the data's units
# (`loglik`), its fitted probabilities (one row per observation) and a
# function of new rows for predicted ones, how many starts reached it, the
# sorted values of all starts, and the kind of point it is (`status`):
# "maximum", "flat" (a maximum along some direction of which the curvature
# nearly vanishes, see newton_polish()) or "runs off" (the supremum lies at
# infinity, see settle_best()); `finite` when it is not the last.
independent_maximum <- function(d, K, intercepts = FALSE, starts = 20, seed = 1,
                                extra = list(), reach = 1e-6, polish = 4) {
  model <- optimum_model(d, K, intercepts)
  run <- function(par) bfgs_settle(model, par, rounds = 1, maxit = 500, reltol = 1e-10)
  ends <- c(withr_seed(seed, lapply(seq_len(starts), function(r) run(random_start(model, d)))),
            lapply(extra, run))
  values <- vapply(ends, function(e) e$value, 0)
  lead <- utils::head(order(values, decreasing = TRUE), polish)
  polished <- lapply(ends[lead], function(e)
    newton_polish(model, bfgs_settle(model, e$par, rounds = 2, maxit = 1000)$par))
  values[lead] <- vapply(polished, function(e) e$value, 0)
  best <- settle_best(model, polished[[which.max(values[lead])]]$par)
  top <- best$value
  list(loglik = top * d$total, par = best$par, model = model,
       fitted = model$probs(best$par),
       predict = function(X0) model$probs(best$par, X0),
       reached = sum(values >= top - reach * abs(top)), starts = length(values),
       values = sort(values * d$total, decreasing = TRUE),
       status = best$status, finite = best$status != "runs off", ratio = best$ratio)
}

# A fit's own point in the maximiser's parameters for the data d, as a
# start (`extra`) or to evaluate the plain likelihood there. The fit places
# observation i at (z_i - zbar) Gamma, the maximiser at x_i G with x_i =
# (z_i - centre) / spread; so G = diag(spread) Gamma, and every A_j moves
# by (centre - zbar) Gamma (for known positions by the centre).
fit_point <- function(fit, d) {
  A <- unname(fit$A)
  G <- NULL
  if (d$known) {
    A <- sweep(A, 2L, d$centre)
  } else {
    Gamma <- unname(fit$Gamma)
    A <- sweep(A, 2L, as.vector((d$centre - fit$covariate_centre) %*% Gamma))
    G <- Gamma * d$spread
  }
  c(A, G, unname(fit$alpha))
}
