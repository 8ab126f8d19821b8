# Simulated data for the modelling tests, and a plain-R maximum-likelihood
# fit of the latent-position model that uses none of the kernels.

# M observations placed by covariates (or at known positions) near N
# categories spread over a jittered ring off the centre, so that every
# parameter is identified. Returns a data frame (y a factor; x1, x2 numeric;
# f a factor with three levels; w positive weights) and the true positions.
sim_latpos <- function(N = 6, M = 400, K = 2, seed = 1, covariates = c("x1", "x2", "f"),
                       known = FALSE) {
  withr_seed(seed, {
    ang <- 2 * pi * (seq_len(N) - 1) / N + stats::runif(N, -0.3, 0.3)
    A <- cbind(1.8 * cos(ang) + 0.4, 1.8 * sin(ang) - 0.3)[, seq_len(K), drop = FALSE] +
      matrix(stats::rnorm(N * K, sd = 0.3), N)
    d <- data.frame(x1 = stats::rnorm(M), x2 = stats::rnorm(M),
                    f = factor(sample(c("p", "q", "r"), M, TRUE)),
                    w = stats::runif(M, 0.5, 2))
    Z <- stats::model.matrix(stats::reformulate(covariates), d)[, -1, drop = FALSE]
    Gamma <- matrix(stats::rnorm(ncol(Z) * K), ncol(Z), K)
    B <- if (known) matrix(stats::rnorm(M * K, sd = 1.2), M, K) else Z %*% Gamma
    eta <- plain_eta(A, B, numeric(N))
    P <- exp(eta - apply(eta, 1, max))
    P <- P / rowSums(P)
    d$y <- factor(letters[apply(P, 1, function(p) sample.int(N, 1, prob = p))],
                  levels = letters[seq_len(N)])
    list(data = d, A = A, B = B, Gamma = if (!known) Gamma)
  })
}

withr_seed <- function(seed, code) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  code
}

# eta(i, j) = alpha_j - 0.5 ||A_j - B_i||^2, as an M x N matrix.
plain_eta <- function(A, B, alpha) {
  eta <- matrix(alpha, nrow(B), nrow(A), byrow = TRUE)
  for (k in seq_len(ncol(A))) eta <- eta - 0.5 * outer(B[, k], A[, k], "-")^2
  eta
}

plain_logp <- function(eta) {
  top <- apply(eta, 1, max)
  z <- eta - top
  z - log(rowSums(exp(z)))
}

# The model in its unconstrained form: all of A (N x K), Gamma (p x K) or
# known positions B, and alpha (N, with intercepts); Y an M x N count matrix,
# Z the covariates (centred or not: a shift of B is absorbed by A).
plain_model <- function(Y, Z = NULL, B = NULL, w = rep(1, nrow(Y)), K, intercepts = FALSE) {
  N <- ncol(Y)
  p <- if (is.null(B)) ncol(Z) else 0L
  unpack <- function(par) {
    A <- matrix(par[seq_len(N * K)], N, K)
    G <- if (p) matrix(par[N * K + seq_len(p * K)], p, K)
    alpha <- if (intercepts) par[N * K + p * K + seq_len(N)] else numeric(N)
    list(A = A, G = G, alpha = alpha, B = if (p) Z %*% G else B)
  }
  probs <- function(par, newZ = NULL, newB = NULL) {
    m <- unpack(par)
    Bn <- if (!is.null(newZ)) newZ %*% m$G else if (!is.null(newB)) newB else m$B
    exp(plain_logp(plain_eta(m$A, Bn, m$alpha)))
  }
  ll <- function(par) {
    m <- unpack(par)
    sum(w * Y * plain_logp(plain_eta(m$A, m$B, m$alpha)))
  }
  # R = w (Y - n p): d ll / d eta; d eta / d A_j = B_i - A_j,
  # d eta / d Gamma = z_i (A_j - B_i)', d eta / d alpha_j = 1
  grad <- function(par) {
    m <- unpack(par)
    P <- exp(plain_logp(plain_eta(m$A, m$B, m$alpha)))
    R <- w * (Y - rowSums(Y) * P)
    gA <- crossprod(R, m$B) - colSums(R) * m$A
    gG <- if (p) crossprod(Z, R %*% m$A - rowSums(R) * m$B)
    c(gA, gG, if (intercepts) colSums(R))
  }
  list(ll = ll, grad = grad, probs = probs, npar = N * K + p * K + intercepts * N)
}

# Maximises the plain likelihood by BFGS from par0 (restarted until it
# settles), returning the parameters and the maximum.
plain_fit <- function(model, par0) {
  par <- par0
  value <- -Inf
  for (round in 1:20) {
    o <- stats::optim(par, model$ll, model$grad, method = "BFGS",
                      control = list(fnscale = -1, reltol = 1e-14, maxit = 5000))
    done <- o$value - value < 1e-10
    par <- o$par
    value <- o$value
    if (done) break
  }
  list(par = par, value = value)
}

# Counts as an M x N matrix from a factor.
count_matrix <- function(y) {
  Y <- matrix(0, length(y), nlevels(y))
  Y[cbind(seq_along(y), as.integer(y))] <- 1
  Y
}

# code evaluated with the package's function `name` replaced by `f`
with_package_function <- function(name, f, code) {
  ns <- asNamespace("scalora")
  old <- get(name, envir = ns)
  unlockBinding(name, ns)
  assign(name, f, envir = ns)
  on.exit({
    assign(name, old, envir = ns)
    lockBinding(name, ns)
  })
  code
}
