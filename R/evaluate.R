# The log-likelihood, score and expected information of a latent-position
# model at psi, from the six kernels, as sums over chunks of observations.
#
# The data are "units": an observation, or all the observations that share a
# covariate row when they are collapsed. Unit i has counts Y(., i) over the N
# categories with total n_i, a weight w_i and the sandwich factor v_i
# (w_i^2 n_i for an observation). For a unit in the kernels' layout (N x m):
#   loglik     = sum_ij w_i Y(j, i) log p(j, i)              ll_p, X = 1
#   d ll/d eta = (n_i w_i) (Y(j, i) / n_i - p(j, i))          latpos_resid
#   score      = X' r, X = d eta / d psi in pair order (row i*N + j)
#   info       = sum_i w_i n_i X_i' (diag(p_i) - p_i p_i') X_i      latpos_XWX
#   info_v     = the same with v_i in place of w_i n_i: the model-based
#                variance of the weighted score, the middle of the sandwich
# A collapsed unit adds its observations' weighted counts, Y = sum w Y_obs,
# n = sum w n_obs, v = sum w^2 n_obs with w = 1, which leaves all four sums
# unchanged (up to rounding).

# Units from a response (integer category codes, or an M x N count matrix
# with one row per observation), the rows that place the observations (an
# M x p matrix, or a list of p numeric columns, or the known positions) and
# optional weights. n, w and v are NULL where they are the defaults 1, 1 and
# w^2 n, so that an ordinary factor response costs one integer per observation.
# Covariate rows are taken relative to `centre` (subtracted chunk by chunk).
make_units <- function(y, x, weights, N, centre = NULL) {
  counts <- !is.null(dim(y))
  n <- if (counts) rowSums(y) else NULL
  if (!is.null(n) && all(n == 1)) n <- NULL
  list(N = N, M = if (counts) nrow(y) else length(y), y = y, n = n,
       w = weights, v = NULL, x = x, centre = centre)
}

# Rows lo..hi of the units in the kernels' layout: Y (N x m, doubles), n, w,
# v and the covariate (or position) rows x (m x p).
chunk_data <- function(u, lo, hi) {
  idx <- lo:hi
  m <- length(idx)
  N <- u$N
  if (is.null(dim(u$y))) {
    Y <- matrix(0, N, m)
    Y[(seq_len(m) - 1L) * N + u$y[idx]] <- 1
  } else {
    Y <- t(u$y[idx, , drop = FALSE])
    storage.mode(Y) <- "double"
  }
  n <- if (is.null(u$n)) rep(1, m) else u$n[idx]
  w <- if (is.null(u$w)) rep(1, m) else u$w[idx]
  v <- if (is.null(u$v)) w * w * n else u$v[idx]
  x <- if (is.matrix(u$x)) u$x[idx, , drop = FALSE]
       else do.call(cbind, lapply(u$x, function(col) col[idx]))
  storage.mode(x) <- "double"
  if (!is.null(u$centre)) x <- x - rep(u$centre, each = m)
  list(m = m, Y = Y, n = n, w = w, v = v, x = x)
}

# Units lo..hi as units of their own (what one worker of a cluster keeps).
units_part <- function(u, lo, hi) {
  idx <- lo:hi
  part <- function(v) if (is.null(v)) NULL else if (is.null(dim(v))) v[idx] else v[idx, , drop = FALSE]
  list(N = u$N, M = length(idx), y = part(u$y), n = part(u$n), w = part(u$w),
       v = part(u$v), x = if (is.matrix(u$x)) part(u$x) else lapply(u$x, part),
       centre = u$centre)
}

# ---- collapsing observations that share their covariate row ---------------

# Group numbers 1..G of the rows of x (matrix or list of columns), in order
# of their first row, by one radix sort over all the columns.
row_groups <- function(x) {
  cols <- if (is.matrix(x)) lapply(seq_len(ncol(x)), function(k) x[, k]) else unname(x)
  o <- do.call(order, c(cols, list(method = "radix")))
  M <- length(o)
  new <- c(TRUE, logical(M - 1L))
  for (col in cols) {
    s <- col[o]
    new[-1L] <- new[-1L] | s[-1L] != s[-M]
  }
  g <- integer(M)
  g[o] <- cumsum(new)
  # renumber by first appearance, so that collapsing keeps the data's order
  first <- !duplicated(g)
  match(g, g[first])
}

# The units with every group of identical covariate rows collapsed into one;
# NULL when no two rows are alike.
collapse_units <- function(u) {
  if (u$M < 2L) return(NULL)
  g <- row_groups(u$x)
  G <- max(g)
  if (G == u$M) return(NULL)
  w <- if (is.null(u$w)) rep(1, u$M) else u$w
  if (is.null(dim(u$y))) {
    n <- rep(1, u$M)
    Y <- matrix(0, G, u$N)
    s <- rowsum(w, (u$y - 1L) * G + g)
    Y[as.integer(rownames(s))] <- s
  } else {
    n <- rowSums(u$y)
    Y <- rowsum(u$y * w, g, reorder = TRUE)
    dimnames(Y) <- NULL
  }
  first <- which(!duplicated(g))
  x <- if (is.matrix(u$x)) u$x[first, , drop = FALSE] else lapply(u$x, function(col) col[first])
  list(N = u$N, M = G, y = Y, n = as.vector(rowsum(w * n, g, reorder = TRUE)), w = NULL,
       v = as.vector(rowsum(w * w * n, g, reorder = TRUE)), x = x, centre = u$centre,
       groups = g)
}

# ---- one chunk ------------------------------------------------------------

# The design matrix X = d eta / d psi of a chunk in pair order: the A columns
# from d_eta_d_phi (with the Jacobian C_A of the centring), the Gamma column
# (p, k) as z_ip A(j, k), the beta block of d_eta_d_phibeta scaled row block
# by row block by the covariate (the part of d eta / d Gamma that is constant
# over j drops out of the score and the information exactly), and the
# intercept columns as category indicators.
design <- function(lay, st, B, x, m) {
  N <- lay$N
  rows <- m * N
  if (lay$known) {
    D <- d_eta_d_phi(st$A, B, lay$C_A)
    if (!lay$intercepts) return(D)
    X <- matrix(0, rows, lay$q)
    X[, lay$iA] <- D
  } else {
    D <- d_eta_d_phibeta(st$A, B, lay$C_A)
    X <- matrix(0, rows, lay$q)
    X[, lay$iA] <- D[, lay$iA]
    z <- x[rep(seq_len(m), each = N), , drop = FALSE]
    for (k in seq_len(lay$K)) {
      if (length(lay$gcols[[k]]))
        X[, lay$gpos[[k]]] <- z[, lay$gcols[[k]], drop = FALSE] * D[, lay$PA + k]
    }
  }
  if (lay$intercepts) {
    j <- rep(2:N, m)
    X[cbind(rep((seq_len(m) - 1L) * N, each = N - 1L) + j, lay$ialpha[j - 1L])] <- 1
  }
  X
}

# The pieces of one chunk at the state st = unpack(lay, psi): what = "ll"
# stops after the log-likelihood, "score" adds score and information,
# "final" the sandwich middle and counts of extreme fitted probabilities.
eval_chunk <- function(ch, st, lay, what) {
  N <- lay$N
  m <- ch$m
  B <- if (lay$known) ch$x else ch$x %*% st$Gamma
  P <- probabilities(st$A, st$alpha, B)
  ones <- matrix(1, N, m)
  L <- ll_p(P, ch$Y, ones, ch$w)
  ll <- sum(L)
  # 0 log 0 is NaN in the kernel; a category far from every observation
  # may have a probability that underflows to zero where it was not observed
  if (is.nan(ll)) ll <- sum(L[ch$Y != 0 | P != 0])
  if (what == "ll") return(list(ll = ll))
  X <- design(lay, st, B, ch$x, m)
  nn <- rep(ch$n, each = N)
  r <- latpos_resid(P, ch$Y / nn, matrix(nn, N, m), ch$w)
  # the residuals by category, alone and times the covariates: the second
  # derivatives of eta that do not vanish on summing over j (see curvature())
  Rm <- matrix(r, N, m)
  out <- list(ll = ll, score = as.vector(crossprod(X, r)),
              info = latpos_XWX(X, P, rbind(0, ch$n), ch$w),
              rsum = rowSums(Rm), rz = if (!lay$known) Rm %*% ch$x)
  if (what == "final") {
    out$info_v <- latpos_XWX(X, P, rbind(0, ch$v), rep(1, m))
    eps <- 10 * .Machine$double.eps
    out$n_one <- sum(P > 1 - eps)
    out$n_zero <- sum(P[ch$Y > 0] < eps)
  }
  out
}

# Elementwise sum of two lists of pieces (NULL for the first).
add_pieces <- function(acc, piece) {
  if (is.null(acc)) return(piece)
  for (nm in names(piece)) acc[[nm]] <- acc[[nm]] + piece[[nm]]
  acc
}

# ---- evaluators -----------------------------------------------------------

# Contiguous chunks of at most `size` units: a two-column matrix (lo, hi).
chunk_bounds <- function(M, size) {
  size <- max(1L, as.integer(size))
  lo <- seq.int(1L, M, by = size)
  cbind(lo, pmin(lo + size - 1L, M))
}

# The default chunk: as many units as keep its design matrix (m N x q
# doubles, the largest object of an evaluation) within about 4 MB, memory
# that R's allocator reuses from one chunk to the next.
default_chunk_size <- function(lay) max(1L, as.integer(2^19 / (lay$N * max(lay$q, lay$K + 1L))))

# f(chunk, ...) summed over the chunks of units u; `tick` is called after
# each chunk (a progress bar).
reduce_chunks <- function(u, size, f, ..., tick = NULL) {
  bounds <- chunk_bounds(u$M, size)
  acc <- NULL
  for (b in seq_len(nrow(bounds))) {
    acc <- add_pieces(acc, f(chunk_data(u, bounds[b, 1L], bounds[b, 2L]), ...))
    if (!is.null(tick)) tick(b, nrow(bounds))
  }
  acc
}

eval_units <- function(u, size, psi, lay, what, tick = NULL) {
  reduce_chunks(u, size, eval_chunk, unpack(lay, psi), lay, what, tick = tick)
}

# An evaluator: eval(psi, what) gives the pieces on the whole data (for
# another layout of the same data when one is given), and reduce(f, ...) any
# other sum over chunks; close() releases what it holds.
local_evaluator <- function(u, lay, size) {
  progress <- NULL  # set by the scoring loop when an evaluation is slow
  list(
    eval = function(psi, what, layout = NULL)
      eval_units(u, size, psi, if (is.null(layout)) lay else layout, what, tick = progress),
    reduce = function(f, ...) reduce_chunks(u, size, f, ...),
    show_progress = function(on) {
      progress <<- if (on) progress_ticker() else NULL
    },
    close = function() invisible(NULL),
    workers = 0L
  )
}

# A text progress bar over the chunks of one evaluation.
progress_ticker <- function() {
  bar <- NULL
  function(b, total) {
    if (b == 1L) bar <<- utils::txtProgressBar(min = 0, max = total, style = 3)
    utils::setTxtProgressBar(bar, b)
    if (b == total) {
      close(bar)
      bar <<- NULL
    }
  }
}

# ---- a cluster of R's parallel package ------------------------------------

# What each worker keeps, by fit: its units, the layout and the chunk size.
.worker_store <- new.env(parent = emptyenv())

worker_keep <- function(key, u, lay, size) {
  assign(key, list(u = u, lay = lay, size = size), envir = .worker_store)
  u$M
}

worker_eval <- function(key, psi, what, layout = NULL) {
  s <- get(key, envir = .worker_store)
  eval_units(s$u, s$size, psi, if (is.null(layout)) s$lay else layout, what)
}

worker_reduce <- function(key, f, ...) {
  s <- get(key, envir = .worker_store)
  reduce_chunks(s$u, s$size, f, ...)
}

worker_drop <- function(key) {
  if (exists(key, envir = .worker_store, inherits = FALSE)) rm(list = key, envir = .worker_store)
  invisible(NULL)
}

# Runs a call on the cluster; a worker's error, or a worker that has died,
# becomes one clear R error.
cluster_run <- function(run, ...) {
  tryCatch(run(...), error = function(e)
    stop("a worker of the cluster failed: ", conditionMessage(e), call. = FALSE))
}

# The units split into one contiguous part per worker, sent once; each
# evaluation sends only psi and adds the workers' sums. Workers load scalora
# from the library paths they share with this session, or their own.
cluster_evaluator <- function(cl, u, lay, size) {
  if (!inherits(cl, "cluster"))
    stop("'cluster' must be a cluster of the parallel package", call. = FALSE)
  nw <- length(cl)
  if (nw < 1L) stop("'cluster' has no workers", call. = FALSE)
  # Loaded in the global environment of each worker before anything of this
  # namespace is sent, which would need the package there already.
  load_here <- function(paths, version) {
    .libPaths(unique(c(paths[dir.exists(paths)], .libPaths())))
    ok <- suppressPackageStartupMessages(requireNamespace("scalora", quietly = TRUE))
    if (!ok) return("scalora is not installed")
    have <- as.character(utils::packageVersion("scalora"))
    if (have != version) return(paste("scalora", have, "is installed, not", version))
    ""
  }
  environment(load_here) <- globalenv()
  version <- as.character(utils::packageVersion("scalora"))
  why <- unlist(cluster_run(parallel::clusterCall, cl, load_here, .libPaths(), version))
  if (any(nzchar(why))) {
    k <- which(nzchar(why))[1L]
    stop(sprintf("worker %d of the cluster cannot load scalora: %s", k, why[k]), call. = FALSE)
  }
  bounds <- chunk_bounds(u$M, ceiling(u$M / nw))
  parts <- lapply(seq_len(nrow(bounds)), function(b) units_part(u, bounds[b, 1L], bounds[b, 2L]))
  used <- cl[seq_along(parts)]
  key <- paste0("fit", paste(sample(c(letters, 0:9), 16, TRUE), collapse = ""))
  kept <- cluster_run(parallel::clusterApply, used, parts, worker_keep, key = key, lay = lay,
                      size = size)
  if (!identical(sum(unlist(kept)), as.numeric(u$M)) && !identical(sum(unlist(kept)), u$M))
    stop("the workers of the cluster did not keep every observation", call. = FALSE)
  total <- function(pieces) {
    out <- NULL
    for (p in pieces) out <- add_pieces(out, p)
    out
  }
  list(
    eval = function(psi, what, layout = NULL)
      total(cluster_run(parallel::clusterCall, used, worker_eval, key, psi, what, layout)),
    reduce = function(f, ...)
      total(cluster_run(parallel::clusterCall, used, worker_reduce, key, f, ...)),
    show_progress = function(on) invisible(NULL),
    close = function() try(parallel::clusterCall(used, worker_drop, key), silent = TRUE),
    workers = length(used)
  )
}
