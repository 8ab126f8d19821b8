# The log-likelihood, score and expected information of a latent-position
# model at psi, from the kernels, for one chunk of units (units.R);
# information.R makes the information, tree.R adds the chunks' pieces and
# evaluator.R runs them over the data.
#
# The data are "units": an observation, or all the observations that share a
# covariate row when they are collapsed. Unit i has counts Y(., i) over the N
# categories with total n_i and a weight w_i. For a unit in the kernels'
# layout (N x m):
#   loglik     = sum_ij w_i Y(j, i) log p(j, i)              ll_p, X = 1
#   d ll/d eta = (n_i w_i) (Y(j, i) / n_i - p(j, i))          latpos_resid
#   score      = X' r, X = d eta / d psi in pair order (row i*N + j)
#   info       = sum_i w_i n_i X_i' (diag(p_i) - p_i p_i') X_i      latpos_XWX, or
#                the same sum from the structure of X (information.R)
#   meat       = sum_i sum_j V(j, i) u_ij u_ij', u_ij = X_i' (e_j - p_i):
#                the outer products of the observations' weighted scores,
#                each count of Y an observation of weight w_i, so that
#                V = w^2 Y; the middle of the robust sandwich
# A collapsed unit adds its observations' weighted counts, Y = sum w Y_obs,
# n = sum w n_obs, with w = 1, and keeps V = sum w^2 Y_obs, which leaves all
# five sums unchanged (up to rounding).

# What every chunk of m units shares: the constants the kernels take where n
# and w are 1 (the cell factor of ones, unit weights). Made once per
# evaluation for the full chunks, so that they do not cost an allocation per
# chunk.
chunk_constants <- function(N, m) list(m = m, ones = matrix(1, N, m), unit = rep(1, m))

# Rows lo..hi of the units in the kernels' layout: Y (N x m, doubles), Y / n
# and n by cell (Yn, nn) for the residuals, n, w, s = w n for the
# information, V (N x m, NULL where it is w^2 Y), the covariate (or
# position) rows x (m x p), and for a one-hot response (a factor) the cells
# of Y that are 1 (obs, NULL for counts).
chunk_data <- function(u, lo, hi, fixed) {
  m <- hi - lo + 1L
  N <- u$N
  if (m != fixed$m) fixed <- chunk_constants(N, m)
  idx <- lo:hi
  one_hot <- is.null(dim(u$y))
  rows <- chunk_rows(if (one_hot) u$y, u$x, lo, hi, N, u$centre, u$scale)
  obs <- rows[[3L]]
  if (one_hot) {
    Y <- rows[[2L]]
  } else {
    Y <- t(u$y[idx, , drop = FALSE])
    storage.mode(Y) <- "double"
  }
  ch <- list(m = m, Y = Y, Yn = Y, nn = fixed$ones, ones = fixed$ones, unit = fixed$unit,
             n = fixed$unit, w = fixed$unit, s = fixed$unit, V = NULL, obs = obs)
  if (!is.null(u$n)) {
    ch$n <- u$n[idx]
    ch$nn <- matrix(rep(ch$n, each = N), N, m)
    ch$Yn <- Y / ch$nn
  }
  if (!is.null(u$w)) ch$w <- u$w[idx]
  if (!is.null(u$V)) ch$V <- t(u$V[idx, , drop = FALSE])
  # weights in units of their mean (standardise()): w c, and w^2 c^2 in V
  wc <- u$wscale
  if (!is.null(wc) && wc != 1) {
    ch$w <- ch$w * wc
    if (!is.null(ch$V)) ch$V <- ch$V * (wc * wc)
  }
  if (!is.null(u$n) || !is.null(u$w) || !is.null(wc)) ch$s <- ch$w * ch$n
  ch$x <- rows[[1L]]
  ch
}

# Rows lo..hi of the covariates x (a matrix, or a list of columns), centred
# and scaled, and for a one-hot response y (NULL for counts) its N x m matrix
# of zeros and ones and the cells that are one, made in one compiled pass
# (src/chunk_rows.cpp) as this R code makes them:
#   idx <- lo:hi
#   x <- matrix(0, hi - lo + 1, p)
#   for (k in seq_len(p)) {
#     col <- if (is.matrix(x)) x[idx, k] else x[[k]][idx]
#     if (!is.null(centre)) col <- col - centre[[k]]
#     x[, k] <- if (is.null(scale)) col else col / scale[[k]]
#   }
#   obs <- (seq_along(idx) - 1L) * N + y[idx]; Y <- matrix(0, N, length(idx)); Y[obs] <- 1
# Gives list(x, Y, obs).
chunk_rows <- function(y, x, lo, hi, N, centre, scale)
  .Call(C_latpos_chunk_rows, y, x, lo, hi, N, centre, scale)

# ---- one chunk ------------------------------------------------------------

# What the chunks of one evaluation share: the model's matrices at psi and
# the layout.
eval_context <- function(lay, psi) list(lay = lay, st = unpack(lay, psi, named = FALSE))

# The Jacobian that d_eta_d_phi takes for the Gamma columns of the design:
# free entry l of Gamma, (covariate c, dimension k) in the order of psi,
# takes A(., k) in the rows of covariate c.
gamma_columns <- function(lay, A) {
  N <- lay$N
  g <- which(lay$gfree, arr.ind = TRUE)
  CG <- matrix(0, N * lay$p, nrow(g))
  CG[cbind(rep((g[, 1L] - 1L) * N, each = N) + seq_len(N), rep(seq_len(nrow(g)), each = N))] <-
    A[, g[, 2L]]
  CG
}

# The design matrix X = d eta / d psi of a chunk in pair order, from
# d_eta_d_phi twice: the A columns (with the Jacobian C_A of the centring);
# the Gamma columns as observations at their covariates z against categories
# at the origin, with C taking A(j, k) in the rows of covariate c, which
# gives (z_ic - 0) A(j, k) = z_ic A(j, k) (the part of d eta / d Gamma that
# is constant over j drops out of the score and the information exactly);
# then the intercept columns as category indicators. The kernels' results
# are bound once, without other temporaries of their size.
design <- function(ctx, B, x, m) {
  lay <- ctx$lay
  DA <- d_eta_d_phi(ctx$st$A, B, lay$C_A)
  if (!lay$nG && !lay$intercepts) return(DA)
  X <- cbind(DA, if (lay$nG) d_eta_d_phi(matrix(0, lay$N, lay$p), x, gamma_columns(lay, ctx$st$A)),
             if (lay$intercepts) matrix(0, nrow(DA), lay$nalpha))
  if (lay$intercepts) {
    N <- lay$N
    j <- rep(2:N, m)
    X[cbind(rep((seq_len(m) - 1L) * N, each = N - 1L) + j, lay$ialpha[j - 1L])] <- 1
  }
  X
}

# The information of the chunk ch at B with probabilities P and weights s
# by the kernel, latpos_XWX over the design: O(N q (N + q)) per unit, where
# chunk_information() (information.R) takes O(q^2) for the same sum, the
# route an evaluation takes at every size (information_of()); the two agree
# to the last few bits.
kernel_information <- function(ctx, ch, B, P, s)
  latpos_XWX(design(ctx, B, ch$x, ch$m), P, rbind(0, s), ch$unit)

information_of <- function(ctx, ch, B, P, s)
  chunk_information(ctx$lay, ctx$st, B, ch$x, P, s)

# The pieces of one chunk at psi (ctx = eval_context(lay, psi)): what = "ll"
# stops after the log-likelihood, "gradient" after the score and the sums of
# the residuals, "score" adds the information, "final" the outer products of
# the observations' scores (the sandwich's meat) and counts of extreme fitted
# probabilities; "info" is the information alone (a sample's, for steps whose
# log-likelihood and score come from all the data), the same sum as "score"
# makes.
#
# The score X'r needs only N x K sums: with R the residuals as an N x m
# matrix and rsum its row sums,
#   d ll / d A(j, k)     = sum_i R(j, i) (B(i, k) - A(j, k)) = (R B - rsum A)(j, k)
#   d ll / d Gamma(c, k) = sum_ij R(j, i) z_ic A(j, k)       = (A' R Z)(k, c)
#   d ll / d alpha_j     = rsum_j,
# taken through C_A for the centred A, with R B = (R Z) Gamma for B = Z
# Gamma; rsum and R Z also give the curvature.
eval_chunk <- function(ch, ctx, what) {
  lay <- ctx$lay
  st <- ctx$st
  m <- ch$m
  B <- if (lay$known) ch$x else ch$x %*% st$Gamma
  P <- probabilities(st$A, st$alpha, B)
  if (what == "info") {
    info <- information_of(ctx, ch, B, P, ch$s)
    chunk_garbage(m * (lay$N + lay$q))
    return(list(info = info))
  }
  ll <- chunk_loglik(ch, P)
  if (what == "ll") return(list(ll = ll))
  r <- latpos_resid(P, ch$Yn, ch$nn, ch$w)
  dim(r) <- c(lay$N, m)
  rsum <- as.vector(r %*% ch$unit)  # rowSums() adds in long double, several times slower
  rz <- r %*% ch$x
  rB <- if (lay$known) rz else rz %*% st$Gamma
  if (lay$known) rz <- NULL
  score <- numeric(lay$q)
  score[lay$iA] <- crossprod(lay$C_A, as.vector(rB - rsum * st$A))
  if (lay$nG) score[lay$iG] <- crossprod(rz, st$A)[lay$gfree]
  if (lay$intercepts) score[lay$ialpha] <- rsum[-1L]
  out <- list(ll = ll, score = score, rsum = rsum, rz = rz)
  if (what == "gradient") return(out)
  out$info <- information_of(ctx, ch, B, P, ch$s)
  chunk_garbage(m * (lay$N + lay$q))
  if (what == "final") {
    V <- if (is.null(ch$V)) ch$Y * rep(ch$w * ch$w, each = lay$N) else ch$V
    out$meat <- meat_of(ctx, ch, B, P, V)
    chunk_garbage(m * (lay$N + lay$q))
    eps <- 10 * .Machine$double.eps
    out$n_one <- sum(P > 1 - eps)
    out$n_zero <- sum(P[ch$Y > 0] < eps)
  }
  out
}

# The chunk's log-likelihood at the probabilities P. The kernel's cells are
# ((w_i Y(j, i)) 1) log p(j, i), summed (in long double) column by column;
# 0 log 0 is NaN in the kernel, and a category far from every observation
# may have a probability that underflows to zero where it was not observed,
# so a sum that is NaN is taken again without such cells. For a one-hot
# response every other cell of a column is +-0 (or such a NaN), so that the
# sum over the observed cells `obs` alone, w_i log p(y_i, i) in the same
# order, is the same number, bit for bit, at one logarithm per unit rather
# than N.
chunk_loglik <- function(ch, P) {
  if (!is.null(ch$obs)) return(observed_loglik(P, ch$obs, ch$w))
  L <- ll_p(P, ch$Y, ch$ones, ch$w)
  ll <- sum(L)
  if (is.nan(ll)) ll <- sum(L[ch$Y != 0 | P != 0])
  ll
}

observed_loglik <- function(P, obs, w) sum(w * log(.subset(P, obs)))

# p_i' X_i for each of the m units of a chunk (m x q): the mean row of a
# unit's design under its probabilities; `unit` the unit of each row of X.
design_means <- function(X, P, unit) rowsum(X * as.vector(P), unit, reorder = FALSE)

# The outer products of the observations' scores, from the structure of the
# design (chunk_meat(), information.R); score_meat() makes the same sum from
# the design itself, O(N q (N + q)) a unit where the structure takes
# O(q^2).
meat_of <- function(ctx, ch, B, P, V) chunk_meat(ctx$lay, ctx$st, B, ch$x, P, V)

# sum_ij V(j, i) u_ij u_ij' over the units of a chunk, u_ij = X_i' (e_j - p_i)
# = X_i[j, ] - p_i' X_i the score of one observation of unit i in category
# j: one row of U for each cell with V > 0, scaled by sqrt(V), and U'U.
score_meat <- function(X, P, V, m) {
  unit <- rep(seq_len(m), each = nrow(P))
  Xbar <- design_means(X, P, unit)
  at <- which(V > 0)
  U <- (X[at, , drop = FALSE] - Xbar[unit[at], , drop = FALSE]) * sqrt(V[at])
  crossprod(U)
}

# Elementwise sum of two lists of pieces (NULL for the first).
add_pieces <- function(acc, piece) {
  if (is.null(acc)) return(piece)
  for (nm in names(piece)) acc[[nm]] <- acc[[nm]] + piece[[nm]]
  acc
}

# ---- chunks and their memory ---------------------------------------------

# Contiguous chunks of at most `size` units: a two-column matrix (lo, hi).
chunk_bounds <- function(M, size) {
  size <- max(1L, as.integer(size))
  lo <- seq.int(1L, M, by = size)
  cbind(lo, pmin(lo + size - 1L, M))
}

# The default chunk: as many units as keep an evaluation's largest objects,
# the probabilities and counts (N x m) and the information's rows of mean
# derivatives (m x q), within about 2 MB each: large enough that the R code
# around the kernels costs little per unit, small enough that BLAS finds
# them in cache.
default_chunk_size <- function(lay) max(1L, as.integer(2^18 / (lay$N + lay$q)))

# Each chunk leaves a few of its own sizes in garbage, which R collects only
# when the heap reaches its trigger, which grows with what is live: with
# large data filling the heap, garbage worth a good part of the data's own
# size piles up between collections, from evaluations on all of the data and
# on its samples alike. While a process holds units of at least 2^24 cells,
# a minor collection (of the young objects only, which the chunks' are) after
# every `collect_cells` cells of chunks, counted across evaluations, keeps it
# to tens of MB. A collection costs milliseconds whatever it frees: at 10^7
# units of 6 categories, collections every 2^18 cells took a quarter of a
# score pass and every 2^19 a fifth, for 7 MB more at the peak (2^20: 30 MB
# more). With smaller units R's own collections leave little more than that.
collect_cells <- 2^19

.chunk_cells <- new.env(parent = emptyenv())
.chunk_cells$since <- 0
.chunk_cells$on <- FALSE

large_units <- function(u) u$N * u$M >= 2^24

# Turns the collections on or off; gives the previous setting.
collect_garbage <- function(on) {
  old <- .chunk_cells$on
  .chunk_cells$on <- on
  old
}

chunk_done <- function(cells) {
  since <- .chunk_cells$since + cells
  if (since >= collect_cells) {
    gc(FALSE, full = FALSE)
    since <- 0
  }
  .chunk_cells$since <- since
}

# Garbage a chunk leaves beyond its N m cells, counted towards the next
# collection, which chunk_done() makes once the chunk's pieces alone are
# live (a collection within the chunk would keep its temporaries, live
# then, until a larger one): the information and the outer products leave
# a few dozen times N m cells, in objects of m (N + q).
chunk_garbage <- function(cells)
  if (.chunk_cells$on) .chunk_cells$since <- .chunk_cells$since + cells

# Small units (a start's sample, a worker's part of a sample, small data) are
# evaluated many times over: their chunks are made once and kept with them,
# at most 2^18 cells of them, with their bounds and leaves, and
# reduce_chunks() reads them from there.
keep_chunks <- function(u, size) {
  if (is.null(u) || u$N * u$M > 2^18) return(u)
  bounds <- chunk_bounds(u$M, size)
  fixed <- chunk_constants(u$N, bounds[1L, 2L])
  u$chunks <- lapply(seq_len(nrow(bounds)), function(b)
    chunk_data(u, bounds[b, 1L], bounds[b, 2L], fixed))
  attr(u$chunks, "size") <- as.integer(size)
  attr(u$chunks, "bounds") <- bounds
  attr(u$chunks, "leaves") <- chunk_leaves(nrow(bounds))
  u
}
