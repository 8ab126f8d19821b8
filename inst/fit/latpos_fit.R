# Fisher-scoring fits of the latent-position model, built from the six scalora
# kernels. Sourced by the demos and by tests/testthat/test-fit.R, so that both
# run the same fitting path:
#   source(system.file("fit", "latpos_fit.R", package = "scalora"))
#
# The model. Category j sits at A_j (row j of A, N x K), observation i at B_i
# (row i of B, M x K, known). The linear predictor of the pair (i, j) is
#   eta(i, j) = -0.5 * ||A_j - B_i||^2,
# p_i is the softmax of eta(i, .) over the N categories (column i of
# latpos_p(A, B)), and the counts Y[, i] are Multinomial(n_i, p_i) with a
# survey weight w_i. Then
#   loglik            = sum_ij w_i Y(j, i) log p(j, i)           ll_p with X = 1
#   d loglik / d eta  = w_i (Y(j, i) - n_i p(j, i))
#                     = (n_i w_i) (Y(j, i) / n_i - p(j, i))     latpos_resid with
#                                                 Y / n_i as Y and X(j, i) = n_i
#   score             = D' r, D = d eta / d theta in pair order (row i*N + j),
#                       which is also the order of the residual vector r
#   information       = sum_i w_i n_i D_i' (diag(p_i) - p_i p_i') D_i
#                                                 latpos_XWX with S[2, i] = n_i
# Working with Y / n_i keeps the residual kernel's form (X w)(Y - P) exact:
# (n_i w_i)(Y / n_i - p) is w_i (Y - n_i p) up to one rounding.
#
# Identification. The softmax ignores anything that is constant over j, and
# -0.5 ||A_j - B_i||^2 = -0.5 ||A_j||^2 + A_j'B_i - 0.5 ||B_i||^2, so with B
# known every entry of A is identified (given N - 1 >= K categories in general
# position and observations that span the K dimensions). Moving the
# observations by a common shift beta, eta = -0.5 ||A_j - (B_i + beta)||^2,
# adds beta'A_j plus terms constant over j, which is why the beta block of
# d_eta_d_phibeta holds A(j, k). Shifting A and beta together leaves every
# probability unchanged, so beta is identified only when the parameterisation
# of A excludes translations: latpos_centred() keeps the category centroid at
# the origin, and its beta is then minus the centroid in the frame of B. It
# is a reparameterisation of latpos_plain(): A_plain = A_centred - 1 beta'.

# ---- parameterisations: A = A(phi) and its Jacobian C = dvec(A)/dphi --------

# A = matrix(phi, N, K): C is the identity.
latpos_plain <- function(N, K) {
  P <- N * K
  C <- diag(P)
  labels <- paste0("A[", rep(seq_len(N), K), ",", rep(seq_len(K), each = N), "]")
  list(name = "plain", N = N, K = K, P = P, beta = FALSE, labels = labels,
       A = function(phi) matrix(phi, N, K),
       C = function(phi) C,
       # parameter vector of a given configuration (for starts and truths)
       par = function(A, beta = NULL) as.vector(A),
       # (entries of A, then beta) as a linear map of theta, for standard errors
       G = C)
}

# Centred configuration: phi holds rows 1..N-1 of A column by column, row N is
# minus their sum, so the columns of A sum to zero; beta shifts the
# observations. C is constant because the map is linear.
latpos_centred <- function(N, K) {
  if (N < 2) stop("a centred configuration needs at least two categories")
  P <- (N - 1) * K
  C <- matrix(0, N * K, P)
  for (k in seq_len(K)) {
    rows <- (k - 1) * N + seq_len(N - 1)
    cols <- (k - 1) * (N - 1) + seq_len(N - 1)
    C[cbind(rows, cols)] <- 1
    C[k * N, cols] <- -1
  }
  labels <- c(paste0("A[", rep(seq_len(N), K), ",", rep(seq_len(K), each = N), "]"),
              paste0("beta[", seq_len(K), "]"))
  G <- rbind(cbind(C, matrix(0, N * K, K)), cbind(matrix(0, K, P), diag(K)))
  list(name = "centred", N = N, K = K, P = P, beta = TRUE, labels = labels,
       A = function(phi) matrix(C %*% phi, N, K),
       C = function(phi) C,
       par = function(A, beta) {
         Ac <- sweep(A, 2, colMeans(A))
         c(as.vector(Ac[-N, , drop = FALSE]), beta)
       },
       G = G)
}

# ---- data ------------------------------------------------------------------

# Checks the data and precomputes what the kernels take besides A and B.
latpos_data <- function(B, Y, w = rep(1, ncol(Y))) {
  B <- as.matrix(B); Y <- as.matrix(Y)
  storage.mode(B) <- "double"; storage.mode(Y) <- "double"
  N <- nrow(Y); M <- ncol(Y)
  if (nrow(B) != M) stop("B needs one row per observation (column of Y)")
  if (length(w) != M) stop("w needs one weight per observation (column of Y)")
  if (anyNA(Y) || any(Y < 0)) stop("counts must be non-negative numbers")
  if (!all(is.finite(B))) stop("observation positions must be finite")
  if (!all(is.finite(w) & w > 0)) stop("weights must be positive and finite")
  n <- colSums(Y)
  if (any(n <= 0)) stop("every observation needs at least one count")
  list(B = B, Y = Y, w = as.double(w), n = n, N = N, M = M, K = ncol(B),
       Yn = Y / rep(n, each = N),                  # Y(j, i) / n_i
       ones = matrix(1, N, M),                     # cell factor of ll_p
       Xn = matrix(n, N, M, byrow = TRUE),         # cell factor n_i of latpos_resid
       S = rbind(0, n))                            # trial counts in the second row
}

# Observations idx of a data set, as a data set of their own.
latpos_subset <- function(data, idx) {
  latpos_data(data$B[idx, , drop = FALSE], data$Y[, idx, drop = FALSE], data$w[idx])
}

# Simulated data with known truth: N categories on a jittered ring whose
# centre is off the origin (so beta is not zero), M observations around the
# origin, totals n_i in 1..8 and survey weights of mean 1.
latpos_simulate <- function(N = 6, M = 2000, K = 2, seed = 1) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  ang <- 2 * pi * (seq_len(N) - 1) / N + runif(N, -0.3, 0.3)
  A <- matrix(rnorm(N * K, sd = 0.25), N, K)
  A[, 1] <- A[, 1] + 1.6 * cos(ang)
  if (K >= 2) A[, 2] <- A[, 2] + 1.6 * sin(ang)
  A <- sweep(A, 2, c(0.4, -0.3, rep(0, K))[seq_len(K)], "+")
  B <- matrix(rnorm(M * K, sd = 1.3), M, K)
  n <- sample(1:8, M, replace = TRUE)
  w <- runif(M, 0.4, 2)
  w <- w / mean(w)
  P <- scalora::latpos_p(A, B)
  Y <- vapply(seq_len(M), function(i) stats::rmultinom(1, n[i], P[, i])[, 1],
              numeric(N))
  list(data = latpos_data(B, Y, w), A = A)
}

# A start that is not the truth: each category at the weighted mean of the
# observations that fell into it, which pulls every category towards the
# centre of the cloud.
latpos_start_A <- function(data) {
  tot <- data$Y %*% data$w
  (data$Y %*% (data$w * data$B)) / as.vector(tot)
}

# ---- one evaluation: log-likelihood, score and information ------------------

# The pieces of model at theta = c(phi, beta) on data, from the kernels alone.
# what = "ll" stops after the log-likelihood (enough for a step-halving trial);
# "final" adds the sandwich middle for the standard errors.
latpos_eval <- function(model, theta, data, what = c("score", "ll", "final")) {
  what <- match.arg(what)
  phi <- theta[seq_len(model$P)]
  A <- model$A(phi)
  B <- data$B
  if (model$beta) B <- B + rep(theta[model$P + seq_len(model$K)], each = nrow(B))
  P <- scalora::latpos_p(A, B)                                   # N x M
  ll <- sum(scalora::ll_p(P, data$Y, data$ones, data$w))
  if (what == "ll") return(list(ll = ll))
  C <- model$C(phi)
  D <- if (model$beta) scalora::d_eta_d_phibeta(A, B, C)         # (M*N) x (P+K)
       else scalora::d_eta_d_phi(A, B, C)                        # (M*N) x P
  r <- scalora::latpos_resid(P, data$Yn, data$Xn, data$w)        # pair order
  out <- list(ll = ll,
              score = as.vector(crossprod(D, r)),
              info = scalora::latpos_XWX(D, P, data$S, data$w))
  # the same sum with w_i^2: the variance of the weighted score under the
  # model, the middle of the sandwich for survey weights
  if (what == "final") out$info_w2 <- scalora::latpos_XWX(D, P, data$S, data$w^2)
  out
}

# Adds the pieces of several chunks of observations. A failed worker of
# mclapply hands back a "try-error" in place of its pieces.
latpos_add <- function(pieces) {
  failed <- vapply(pieces, inherits, logical(1), "try-error")
  if (any(failed))
    stop("a chunk failed: ", conditionMessage(attr(pieces[[which(failed)[1]]], "condition")))
  out <- pieces[[1]]
  for (p in pieces[-1]) for (nm in names(out)) out[[nm]] <- out[[nm]] + p[[nm]]
  out
}

# Evaluators: function(theta, what) giving the pieces on the whole data.
latpos_evaluator <- function(model, data) {
  function(theta, what = "score") latpos_eval(model, theta, data, what)
}

# The observations split into `chunks` contiguous pieces, evaluated by
# `apply_fun` (lapply, or parallel::mclapply for forked workers) and added.
latpos_chunks <- function(data, chunks) {
  chunks <- max(1L, min(as.integer(chunks), data$M))
  id <- ((seq_len(data$M) - 1L) * chunks) %/% data$M
  lapply(split(seq_len(data$M), id), function(idx) latpos_subset(data, idx))
}

latpos_chunked_evaluator <- function(model, data, chunks, apply_fun = lapply) {
  parts <- latpos_chunks(data, chunks)
  function(theta, what = "score")
    latpos_add(apply_fun(parts, function(d) latpos_eval(model, theta, d, what)))
}

# A cluster of R's parallel package (PSOCK workers may run on other machines):
# each worker gets its chunk once and keeps it; an evaluation then sends only
# theta. The workers must be able to load scalora (lib.loc: where it is).
latpos_cluster_evaluator <- function(cl, model, data, lib.loc = NULL) {
  parts <- latpos_chunks(data, length(cl))
  if (length(parts) < length(cl)) stop("more workers than observations")
  # Functions travel with their environments: the ones sent to the workers get
  # the global one, so that neither this frame (which holds all the data) nor
  # the caller's goes with them.
  remote <- function(f) { environment(f) <- globalenv(); f }
  parallel::clusterCall(cl, remote(function(lib.loc) {
    suppressPackageStartupMessages(library(scalora, lib.loc = lib.loc))
    NULL
  }), lib.loc)
  # worker k receives chunk k alone
  parallel::clusterApply(cl, parts, remote(function(part, model, eval) {
    assign(".latpos_chunk", list(data = part, model = model, eval = eval),
           envir = globalenv())
    NULL
  }), model = model, eval = remote(latpos_eval))
  work <- remote(function(theta, what) {
    ch <- get(".latpos_chunk", envir = globalenv())
    ch$eval(ch$model, theta, ch$data, what)
  })
  function(theta, what = "score")
    latpos_add(parallel::clusterCall(cl, work, theta, what))
}

# ---- Fisher scoring with step halving --------------------------------------

# Maximises the weighted log-likelihood from theta = start. Each iteration
# solves information %*% delta = score and takes delta, halving it until the
# log-likelihood does not decrease. Stops when the scaled score
# score' info^-1 score (twice the predicted gain) drops below tol.
latpos_fit <- function(model, data, start, evaluate = latpos_evaluator(model, data),
                       maxit = 50, tol = 1e-10, max_halvings = 30, trace = TRUE) {
  theta <- as.double(start)
  if (length(theta) != model$P + model$K * model$beta)
    stop("start has the wrong length for this parameterisation")
  t0 <- proc.time()[["elapsed"]]
  cur <- evaluate(theta)
  if (!is.finite(cur$ll)) stop("the log-likelihood is not finite at the start")
  hist <- data.frame(iter = 0L, loglik = cur$ll, step = NA_real_, halvings = NA_integer_,
                     score_norm = sqrt(sum(cur$score^2)))
  path <- list(theta)
  if (trace) {
    cat(sprintf("%4s %16s %8s %10s %12s\n", "iter", "log-likelihood", "step",
                "|delta|", "|score|"))
    cat(sprintf("%4d %16.6f %8s %10s %12.4e\n", 0L, cur$ll, "", "", hist$score_norm))
  }
  converged <- FALSE
  for (it in seq_len(maxit)) {
    # A start with every category at one point, for instance, leaves the
    # common translation of the categories without information.
    if (!all(is.finite(cur$info)) || rcond(cur$info) < 1e-13)
      stop("the information matrix is singular at iteration ", it - 1L, call. = FALSE)
    delta <- solve(cur$info, cur$score)
    if (sum(cur$score * delta) < tol) { converged <- TRUE; break }
    step <- 1; halvings <- 0L
    repeat {
      trial <- evaluate(theta + step * delta, "ll")$ll
      if (is.finite(trial) && trial >= cur$ll) break
      if (halvings == max_halvings)
        stop("step halving failed to increase the log-likelihood at iteration ", it,
             call. = FALSE)
      step <- step / 2; halvings <- halvings + 1L
    }
    theta <- theta + step * delta
    cur <- evaluate(theta)
    path[[length(path) + 1L]] <- theta
    hist[nrow(hist) + 1L, ] <- list(it, cur$ll, step, halvings, sqrt(sum(cur$score^2)))
    if (trace)
      cat(sprintf("%4d %16.6f %8.4g %10.3e %12.4e\n", it, cur$ll, step,
                  step * sqrt(sum(delta^2)), hist$score_norm[nrow(hist)]))
  }
  if (!converged) warning("no convergence in ", maxit, " iterations")
  cur <- evaluate(theta, "final")
  vcov <- solve(cur$info)
  sandwich <- vcov %*% cur$info_w2 %*% vcov
  list(model = model, theta = theta, loglik = cur$ll, score = cur$score,
       info = cur$info, vcov = vcov, vcov_sandwich = sandwich,
       A = model$A(theta[seq_len(model$P)]),
       beta = if (model$beta) theta[model$P + seq_len(model$K)],
       history = hist, path = path, converged = converged,
       iterations = nrow(hist) - 1L, seconds = proc.time()[["elapsed"]] - t0)
}

# Estimates of the entries of A (and beta) with standard errors: from the
# inverse information and from the sandwich with the survey weights.
latpos_estimates <- function(fit, truth = NULL) {
  G <- fit$model$G
  est <- as.vector(G %*% fit$theta)
  se <- sqrt(diag(G %*% fit$vcov %*% t(G)))
  se_sw <- sqrt(diag(G %*% fit$vcov_sandwich %*% t(G)))
  out <- data.frame(parameter = fit$model$labels, estimate = est, se = se,
                    se_sandwich = se_sw)
  if (!is.null(truth)) {
    out$truth <- truth
    out$z <- (est - truth) / se_sw
  }
  out
}

# ---- the picture -----------------------------------------------------------

# Points of the 95% confidence ellipse of a bivariate normal estimate.
latpos_ellipse <- function(centre, V, level = 0.95, n = 100) {
  e <- eigen(V, symmetric = TRUE)
  a <- seq(0, 2 * pi, length.out = n)
  circle <- rbind(cos(a), sin(a)) * sqrt(stats::qchisq(level, 2))
  t(e$vectors %*% (sqrt(pmax(e$values, 0)) * circle) + centre)
}

# The latent space of a plain fit in two dimensions: the observations as faint
# points, each category's estimate with its 95% ellipse, the truth and the path
# of the iterations from the start; and one zoomed panel per category, where
# the ellipses can be read.
latpos_plot <- function(fit, data, truth, file, width = 2000, height = 1200, res = 150) {
  if (fit$model$K != 2) stop("the picture needs K = 2")
  if (capabilities("png")) {
    grDevices::png(file, width = width, height = height, res = res)
  } else if (capabilities("cairo")) {
    grDevices::png(file, width = width, height = height, res = res, type = "cairo")
  } else {
    grDevices::bitmap(file, type = "png16m", width = width / res,
                      height = height / res, res = res)
  }
  on.exit(grDevices::dev.off())
  N <- fit$model$N
  cols <- grDevices::hcl.colors(N, "Dark 3")
  ell <- lapply(seq_len(N), function(j) {
    ij <- c(j, j + N)
    latpos_ellipse(fit$A[j, ], fit$vcov[ij, ij])
  })
  start <- matrix(fit$path[[1]], N, 2)
  nz <- ceiling(N / 2)
  graphics::layout(cbind(1, matrix(seq_len(2 * nz) + 1, nz, 2, byrow = TRUE)),
                   widths = c(2.2, 1, 1))
  op <- graphics::par(mar = c(4, 4, 3, 1))
  on.exit(graphics::par(op), add = TRUE, after = FALSE)
  lim <- range(data$B, truth, fit$A)
  graphics::plot(data$B, col = grDevices::rgb(0, 0, 0, 0.12), pch = 16, cex = 0.45,
                 xlim = lim, ylim = lim, asp = 1, xlab = "latent dimension 1",
                 ylab = "latent dimension 2",
                 main = sprintf("Latent space: %d categories, %d observations", N, data$M))
  for (j in seq_len(N)) {
    path <- t(vapply(fit$path, function(th) fit$model$A(th)[j, ], numeric(2)))
    graphics::lines(path, col = cols[j], lty = 3)
    graphics::polygon(ell[[j]], border = cols[j], lwd = 1.5)
  }
  graphics::points(start, pch = 4, col = cols, cex = 1.1)
  graphics::points(truth, pch = 1, cex = 2.4, lwd = 2)
  graphics::points(fit$A, pch = 19, col = cols, cex = 1.4)
  graphics::text(fit$A, labels = seq_len(N), pos = 4, offset = 1, font = 2,
                 col = cols, cex = 1.3)
  graphics::legend("topleft", bty = "o", bg = "white", cex = 0.85,
                   pch = c(19, 1, 4, NA, 16), lty = c(NA, NA, NA, 3, NA),
                   col = c("grey20", "black", "grey20", "grey20", grDevices::rgb(0, 0, 0, 0.3)),
                   pt.cex = c(1.4, 2, 1.1, NA, 0.6),
                   legend = c("estimate (95% ellipse, zoomed at right)", "true position", "start",
                              "scoring path", "observations"))
  for (j in seq_len(N)) {
    half <- max(abs(c(ell[[j]][, 1] - fit$A[j, 1], ell[[j]][, 2] - fit$A[j, 2],
                      truth[j, ] - fit$A[j, ]))) * 1.25
    graphics::par(mar = c(2.5, 2.5, 2, 0.5))
    graphics::plot(NA, xlim = fit$A[j, 1] + c(-half, half),
                   ylim = fit$A[j, 2] + c(-half, half), asp = 1, xlab = "", ylab = "",
                   main = sprintf("category %d: estimate, 95%% ellipse, truth", j),
                   col.main = cols[j], cex.main = 0.95, cex.axis = 0.8)
    graphics::polygon(ell[[j]], border = cols[j], col = grDevices::adjustcolor(cols[j], 0.15),
                      lwd = 1.5)
    graphics::points(truth[j, 1], truth[j, 2], pch = 1, cex = 2, lwd = 2)
    graphics::points(fit$A[j, 1], fit$A[j, 2], pch = 19, col = cols[j], cex = 1.3)
  }
  invisible(file)
}
