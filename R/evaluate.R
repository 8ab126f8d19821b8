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

# Units from a response (a factor or integer category codes, or an M x N
# count matrix with one row per observation), the rows that place the
# observations (an M x p matrix, or a list of p numeric columns, or the known
# positions) and optional weights. n, w and v are NULL where they are the
# defaults 1, 1 and w^2 n, and a factor is kept as it is (its codes are read
# chunk by chunk), so that an ordinary factor response costs no memory of
# its own. Covariate rows are taken relative to `centre` (subtracted chunk by
# chunk).
make_units <- function(y, x, weights, N, centre = NULL) {
  counts <- !is.null(dim(y))
  n <- if (counts) rowSums(y) else NULL
  if (!is.null(n) && all(n == 1)) n <- NULL
  list(N = N, M = if (counts) nrow(y) else length(y), y = y, n = n,
       w = weights, v = NULL, x = x, centre = centre)
}

# What every chunk of m units shares: the cell offsets of its one-hot
# response, and the constants the kernels take where n and w are 1 (the cell
# factor of ones, unit weights, S = (0, 1)). Made once per evaluation for the
# full chunks, so that they do not cost an allocation per chunk.
chunk_constants <- function(N, m) {
  list(m = m, cells = (seq_len(m) - 1L) * N, ones = matrix(1, N, m), unit = rep(1, m),
       S = matrix(c(0, 1), 2L, m))
}

# Rows lo..hi of the units in the kernels' layout: Y (N x m, doubles), Y / n
# and n by cell (Yn, nn) for the residuals, n, w, S = rbind(0, n) for the
# information, v (NULL where the sandwich middle is the information itself:
# w and v are the defaults) and the covariate (or position) rows x (m x p).
chunk_data <- function(u, lo, hi, fixed) {
  m <- hi - lo + 1L
  N <- u$N
  if (m != fixed$m) fixed <- chunk_constants(N, m)
  idx <- lo:hi
  if (is.null(dim(u$y))) {
    Y <- matrix(0, N, m)
    Y[fixed$cells + .subset(u$y, idx)] <- 1
  } else {
    Y <- t(u$y[idx, , drop = FALSE])
    storage.mode(Y) <- "double"
  }
  ch <- list(m = m, Y = Y, Yn = Y, nn = fixed$ones, ones = fixed$ones, unit = fixed$unit,
             n = fixed$unit, w = fixed$unit, S = fixed$S, v = NULL)
  if (!is.null(u$n)) {
    ch$n <- u$n[idx]
    ch$nn <- matrix(rep(ch$n, each = N), N, m)
    ch$Yn <- Y / ch$nn
    ch$S <- rbind(0, ch$n)
  }
  if (!is.null(u$w)) ch$w <- u$w[idx]
  if (!is.null(u$v)) ch$v <- u$v[idx]
  else if (!is.null(u$w)) ch$v <- ch$w * ch$w * ch$n
  # the rows filled column by column, centred on the way
  p <- if (is.matrix(u$x)) ncol(u$x) else length(u$x)
  x <- matrix(0, m, p)
  for (k in seq_len(p)) {
    col <- if (is.matrix(u$x)) u$x[idx, k] else u$x[[k]][idx]
    x[, k] <- if (is.null(u$centre)) col else col - u$centre[[k]]
  }
  ch$x <- x
  ch
}

# Units `idx` as units of their own (what one worker of a cluster keeps, or
# the sample a start is made on).
units_rows <- function(u, idx) {
  part <- function(v)
    if (is.null(v)) NULL else if (is.null(dim(v))) .subset(v, idx) else v[idx, , drop = FALSE]
  list(N = u$N, M = length(idx), y = part(u$y), n = part(u$n), w = part(u$w),
       v = part(u$v), x = if (is.matrix(u$x)) part(u$x) else lapply(u$x, part),
       centre = u$centre)
}

# Units `idx` without their covariate rows: enough for their totals and
# weights, without a copy of the rows.
response_rows <- function(u, idx) units_rows(u[c("N", "y", "n", "w", "v")], idx)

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
# NULL when no two rows are alike. Without weights v = n, left as the default.
collapse_units <- function(u) {
  if (u$M < 2L) return(NULL)
  g <- row_groups(u$x)
  G <- max(g)
  if (G == u$M) return(NULL)
  w <- if (is.null(u$w)) rep(1, u$M) else u$w
  if (is.null(dim(u$y))) {
    n <- rep(1, u$M)
    Y <- matrix(0, G, u$N)
    s <- rowsum(w, (as.integer(u$y) - 1L) * G + g)
    Y[as.integer(rownames(s))] <- s
  } else {
    n <- rowSums(u$y)
    Y <- rowsum(u$y * w, g, reorder = TRUE)
    dimnames(Y) <- NULL
  }
  first <- which(!duplicated(g))
  x <- if (is.matrix(u$x)) u$x[first, , drop = FALSE] else lapply(u$x, function(col) col[first])
  list(N = u$N, M = G, y = Y, n = as.vector(rowsum(w * n, g, reorder = TRUE)), w = NULL,
       v = if (!is.null(u$w)) as.vector(rowsum(w * w * n, g, reorder = TRUE)), x = x,
       centre = u$centre, groups = g)
}

# ---- one chunk ------------------------------------------------------------

# What the chunks of one evaluation share: the model's matrices at psi, the
# layout, and what the Gamma columns of the design are made from (design()).
eval_context <- function(lay, psi) {
  st <- unpack(lay, psi)
  ctx <- list(lay = lay, st = st)
  if (lay$nG) {
    # free entry l of Gamma, (covariate c, dimension k) in the order of psi:
    # column l takes A(., k) in the rows of covariate c
    N <- lay$N
    g <- which(lay$gfree, arr.ind = TRUE)
    CG <- matrix(0, N * lay$p, nrow(g))
    for (l in seq_len(nrow(g))) CG[(g[l, 1L] - 1L) * N + seq_len(N), l] <- st$A[, g[l, 2L]]
    ctx$CG <- CG
    ctx$zero <- matrix(0, N, lay$p)
  }
  ctx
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
  X <- cbind(DA, if (lay$nG) d_eta_d_phi(ctx$zero, x, ctx$CG),
             if (lay$intercepts) matrix(0, nrow(DA), lay$nalpha))
  if (lay$intercepts) {
    N <- lay$N
    j <- rep(2:N, m)
    X[cbind(rep((seq_len(m) - 1L) * N, each = N - 1L) + j, lay$ialpha[j - 1L])] <- 1
  }
  X
}

# The pieces of one chunk at psi (ctx = eval_context(lay, psi)): what = "ll"
# stops after the log-likelihood, "gradient" after the score and the sums of
# the residuals, "score" adds the information, "final" the sandwich middle
# and counts of extreme fitted probabilities.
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
  L <- ll_p(P, ch$Y, ch$ones, ch$w)
  ll <- sum(L)
  # 0 log 0 is NaN in the kernel; a category far from every observation
  # may have a probability that underflows to zero where it was not observed
  if (is.nan(ll)) ll <- sum(L[ch$Y != 0 | P != 0])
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
  X <- design(ctx, B, ch$x, m)
  out$info <- latpos_XWX(X, P, ch$S, ch$w)
  if (what == "final") {
    # with unit weights and v = n the sandwich middle is the information
    # itself, left out (fisher_scoring() takes it from there)
    if (!is.null(ch$v)) out$info_v <- latpos_XWX(X, P, rbind(0, ch$v), ch$unit)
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

# Each chunk leaves a few of its own sizes in garbage, which R collects only
# when the heap reaches its trigger, which grows with what is live: with
# large data filling the heap, garbage worth a good part of the data's own
# size piles up between collections, from evaluations on all of the data and
# on its samples alike. While a process holds units of at least 2^24 cells,
# a minor collection (of the young objects only, which the chunks' are) after
# every 2^18 cells of chunks, counted across evaluations, keeps it to tens of
# MB, at a cost of about 10% of the time; with smaller units R's own
# collections leave little more than that.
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
  if (since >= 2^18) {
    gc(FALSE, full = FALSE)
    since <- 0
  }
  .chunk_cells$since <- since
}

# The chunks' pieces are added over a fixed, complete binary tree: its
# leaves are 2^floor(log2 c) runs of one or two of the c chunks (the pairs
# spread evenly), and a node's sum is its left half's plus its right half's.
# Streamed in order, the sum keeps a stack of the complete nodes so far, as a
# binary counter keeps its digits: log2(c) pieces at a time. A cluster's
# workers return the sums of the largest nodes within their leaves (one
# node each where their number is a power of two), and the master adds
# them over the same tree: the total does not depend on how the chunks were
# shared. A pairwise sum's rounding error also grows as log c, not c.
leaf_count <- function(chunks) 2^floor(log2(chunks))

# The chunks before leaf l (0-based) of the tree of `chunks` chunks.
leaf_start <- function(l, chunks) floor(l * chunks / leaf_count(chunks))

# The leaf of each chunk.
chunk_leaves <- function(chunks) {
  B <- leaf_count(chunks)
  rep.int(seq_len(B), diff(leaf_start(seq.int(0, B), chunks)))
}

tree_push <- function(stack, piece) {
  n <- length(stack) + 1L
  stack[[n]] <- list(level = 0L, sum = piece)
  while (n >= 2L && stack[[n]]$level == stack[[n - 1L]]$level) {
    stack[[n - 1L]] <- list(level = stack[[n]]$level + 1L,
                            sum = add_pieces(stack[[n - 1L]]$sum, stack[[n]]$sum))
    stack[[n]] <- NULL
    n <- n - 1L
  }
  stack
}

# What is left on the stack once a whole node has been pushed: that node.
tree_total <- function(stack) {
  if (length(stack) != 1L) stop("a sum over chunks ended within a node of its tree")
  stack[[1L]]$sum
}

# The largest nodes within the leaves a..b - 1 (0-based): their first leaves
# and levels.
tree_nodes <- function(a, b) {
  x <- level <- integer(0)
  while (a < b) {
    l <- 0L
    while (a %% 2^(l + 1L) == 0 && a + 2^(l + 1L) <= b) l <- l + 1L
    x <- c(x, a)
    level <- c(level, l)
    a <- as.integer(a + 2^l)
  }
  list(x = x, level = level)
}

# The total of the tree of `leaves` leaves from the sums of nodes that cover
# them.
tree_root <- function(nodes, leaves) {
  got <- list()
  for (nd in nodes) got[[sprintf("%d.%d", nd$x, nd$level)]] <- nd$sum
  node_sum <- function(x, l) {
    v <- got[[sprintf("%d.%d", x, l)]]
    if (!is.null(v)) return(v)
    if (l == 0L) stop(sprintf("the cluster gave no sum for leaf %d", x + 1L), call. = FALSE)
    h <- as.integer(2^(l - 1L))
    add_pieces(node_sum(x, l - 1L), node_sum(x + h, l - 1L))
  }
  node_sum(0L, as.integer(log2(leaves)))
}

# f(chunk, ...) over the chunks of units u, added over the tree; or over the
# chunks `which` of u, whole leaves of a node whose leaf of each chunk is
# `leaves`. `tick` is called after each chunk (a progress bar).
reduce_chunks <- function(u, size, f, ..., tick = NULL, which = NULL, leaves = NULL) {
  bounds <- chunk_bounds(u$M, size)
  kept <- identical(attr(u$chunks, "size"), as.integer(size))
  fixed <- if (!kept) chunk_constants(u$N, bounds[1L, 2L])
  if (is.null(which)) {
    which <- seq_len(nrow(bounds))
    leaves <- chunk_leaves(nrow(bounds))
  }
  stack <- list()
  leaf <- NULL
  for (i in seq_along(which)) {
    b <- which[i]
    ch <- if (kept) u$chunks[[b]] else chunk_data(u, bounds[b, 1L], bounds[b, 2L], fixed)
    leaf <- add_pieces(leaf, f(ch, ...))
    if (i == length(which) || leaves[i + 1L] != leaves[i]) {
      stack <- tree_push(stack, leaf)
      leaf <- NULL
    }
    if (.chunk_cells$on) chunk_done(u$N * ch$m)
    if (!is.null(tick)) tick(i, length(which))
  }
  tree_total(stack)
}

# Small units (a start's sample, a worker's part of a sample, small data) are
# evaluated many times over: their chunks are made once and kept with them,
# at most 2^18 cells of them, and reduce_chunks() reads them from there.
keep_chunks <- function(u, size) {
  if (is.null(u) || u$N * u$M > 2^18) return(u)
  bounds <- chunk_bounds(u$M, size)
  fixed <- chunk_constants(u$N, bounds[1L, 2L])
  u$chunks <- lapply(seq_len(nrow(bounds)), function(b)
    chunk_data(u, bounds[b, 1L], bounds[b, 2L], fixed))
  attr(u$chunks, "size") <- as.integer(size)
  u
}

eval_units <- function(u, size, psi, lay, what, tick = NULL) {
  reduce_chunks(u, size, eval_chunk, eval_context(lay, psi), what, tick = tick)
}

# An evaluator: eval(psi, what) gives the pieces on the whole data (for
# another layout of the same data when one is given; with sample = TRUE on
# the units `sample`, rows of u), and reduce(f, ...) any other sum over
# chunks; close() releases what it holds. `ratio` is the data's total weight
# over the sample's.
local_evaluator <- function(u, lay, size, sample = NULL) {
  progress <- NULL  # set by the scoring loop when an evaluation is slow
  s <- if (!is.null(sample)) keep_chunks(units_rows(u, sample), size)
  u <- keep_chunks(u, size)
  clock <- evaluation_clock()
  list(
    eval = function(psi, what, layout = NULL, sample = FALSE) {
      t0 <- proc.time()[["elapsed"]]
      out <- eval_units(if (sample) s else u, size, psi, if (is.null(layout)) lay else layout,
                        what, tick = if (!sample) progress)
      clock$add(proc.time()[["elapsed"]] - t0)
      out
    },
    timing = function() clock$get(),
    reduce = function(f, ...) reduce_chunks(u, size, f, ...),
    show_progress = function(on) {
      progress <<- if (on) progress_ticker() else NULL
    },
    close = function() invisible(NULL),
    workers = 0L,
    sample = sample,
    ratio = if (!is.null(s)) total_weight(u) / total_weight(s)
  )
}

# The time of an evaluator's evaluations, added up: their number, their
# elapsed seconds, and the seconds of computing in them of the slowest
# worker and of the average one (each the elapsed time on one core). Their
# gap is what unequal workers cost: each evaluation waits for the slowest.
evaluation_clock <- function() {
  tot <- c(evaluations = 0, elapsed = 0, slowest = 0, average = 0)
  list(
    add = function(elapsed, busy = elapsed) {
      tot <<- tot + c(1, elapsed, max(busy), mean(busy))
    },
    get = function() tot
  )
}

# The same evaluator on its sample.
on_sample <- function(ev) {
  whole <- ev$eval
  ev$eval <- function(psi, what, layout = NULL) whole(psi, what, layout, sample = TRUE)
  ev
}

# sum w n over the units.
total_weight <- function(u) {
  if (is.null(u$n)) if (is.null(u$w)) as.numeric(u$M) else sum(u$w)
  else if (is.null(u$w)) sum(u$n) else sum(u$w * u$n)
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

# What each worker keeps, by fit: its parts of the data and of the sample,
# the layout and the chunk size; and a large reply until the master has
# fetched it.
.worker_store <- new.env(parent = emptyenv())

# A key under which no worker keeps anything yet: this process and a count
# of its cluster fits. Not drawn at random, which would move the random
# number stream of the session.
.fits <- new.env(parent = emptyenv())
.fits$count <- 0L

new_key <- function() {
  .fits$count <- .fits$count + 1L
  sprintf("fit%d.%d", Sys.getpid(), .fits$count)
}

# The chunks of a cluster's data (or of its sample) in one contiguous part of
# whole leaves of the tree per worker, as even as whole leaves allow: the
# chunk grid is the one a single process uses, so that the tree adds the
# same pieces in the same way, bit for bit. Part j has leaves lfirst[j] +
# (1..ln[j]), chunks first[j] + (1..n[j]) and rows lo[j]..hi[j].
chunk_parts <- function(M, size, workers) {
  chunks <- nrow(chunk_bounds(M, size))
  B <- leaf_count(chunks)
  W <- min(workers, B)
  lend <- floor(seq_len(W) * B / W)
  lfirst <- c(0, lend[-W])
  first <- leaf_start(lfirst, chunks)
  ends <- leaf_start(lend, chunks)
  list(chunks = chunks, leaves = B, lfirst = as.integer(lfirst),
       ln = as.integer(lend - lfirst), first = as.integer(first),
       n = as.integer(ends - first), lo = as.integer(first * size + 1),
       hi = as.integer(pmin(ends * size, M)))
}

# What a worker keeps of the parts sent by clusterApply(): list(data, sample),
# each list(u, lfirst, ln, first, chunks), units with their leaves and
# chunks (as in chunk_parts()); the sample NULL where a worker has no part of
# it. Gives the observations it keeps of each.
worker_keep_part <- function(part, key, lay, size) {
  for (role in c("data", "sample"))
    if (!is.null(part[[role]])) part[[role]]$u <- keep_chunks(part[[role]]$u, size)
  assign(key, list(lay = lay, size = size, data = part$data, sample = part$sample,
                   large = large_units(part$data$u)), envir = .worker_store)
  c(part$data$u$M, if (is.null(part$sample)) 0 else part$sample$u$M)
}

# The layouts of the same units that evaluations name by their number
# (`layout` > 0), each sent once rather than with every evaluation.
worker_layout <- function(key, id, layout) {
  s <- get(key, envir = .worker_store)
  s$layouts[[id]] <- layout
  assign(key, s, envir = .worker_store)
  invisible(NULL)
}

# f(chunk, ...) over the worker's part of the data or the sample: the sums
# of the largest nodes of the tree within it, with the seconds they took, as
# a reply to the master.
worker_chunks <- function(key, s, part, f, ...) {
  t0 <- proc.time()[["elapsed"]]
  collect_garbage(isTRUE(s$large))
  nodes <- list()
  if (!is.null(part)) {
    leaves <- chunk_leaves(part$chunks)
    at <- tree_nodes(part$lfirst, part$lfirst + part$ln)
    for (k in seq_along(at$x)) {
      ids <- seq.int(leaf_start(at$x[k], part$chunks) + 1,
                     leaf_start(at$x[k] + 2^at$level[k], part$chunks))
      nodes[[k]] <- list(x = at$x[k], level = at$level[k],
                         sum = reduce_chunks(part$u, s$size, f, ..., which = ids - part$first,
                                             leaves = leaves[ids]))
    }
  }
  worker_reply(key, list(nodes = nodes, seconds = proc.time()[["elapsed"]] - t0))
}

worker_eval <- function(key, psi, what, layout, sample) {
  s <- get(key, envir = .worker_store)
  lay <- if (layout > 0L) s$layouts[[layout]] else s$lay
  worker_chunks(key, s, if (sample) s$sample else s$data, eval_chunk, eval_context(lay, psi),
                what)
}

worker_reduce <- function(key, f, ...) {
  s <- get(key, envir = .worker_store)
  worker_chunks(key, s, s$data, f, ...)
}

# A reply travels in slices that each fit one write of R's serialisation to
# a socket (4096 bytes with the message around it). A worker's reply in two
# writes waits for the master's acknowledgement of the first, which TCP
# delays, by 40 ms on Linux, in the hope of sending it with data. A larger
# reply is kept, serialised, and the master fetches the rest of it a slice
# at a time, each fetch its own round trip.
reply_bytes <- 3500L

worker_reply <- function(key, value) {
  bytes <- serialize(value, NULL)
  if (length(bytes) <= reply_bytes) return(list(value = value))
  assign(paste0(key, "/reply"), bytes, envir = .worker_store)
  list(slice = bytes[seq_len(reply_bytes)], size = length(bytes))
}

worker_slice <- function(from, key) {
  name <- paste0(key, "/reply")
  bytes <- get(name, envir = .worker_store)
  to <- min(length(bytes), from + reply_bytes - 1L)
  if (to == length(bytes)) rm(list = name, envir = .worker_store)
  bytes[from:to]
}

worker_drop <- function(key) {
  gone <- intersect(c(key, paste0(key, "/reply")), ls(.worker_store, all.names = TRUE))
  rm(list = gone, envir = .worker_store)
  invisible(NULL)
}

# A stand-in for this namespace's function `name` to send to the workers with
# each evaluation: a function of the global environment, a few hundred bytes,
# that finds the worker's own. The namespace's closure would travel with its
# byte code, some 3 KB, and a call over 4 KB waits on a socket for the
# worker's delayed acknowledgement, about 40 ms.
remote <- function(name) {
  f <- eval(bquote(function(...) get(.(name), envir = asNamespace("scalora"))(...)))
  environment(f) <- globalenv()
  f
}

# Runs a call on the cluster; a worker's error, or a worker that has died,
# becomes one clear R error.
cluster_run <- function(run, ...) {
  tryCatch(run(...), error = function(e)
    stop("a worker of the cluster failed: ", conditionMessage(e), call. = FALSE))
}

# The units (and the sample) split into one contiguous part of whole leaves
# of the chunks' tree per worker, sent once; each evaluation sends only psi
# and adds the workers' sums of their nodes over the tree. Workers load
# scalora from the library paths they share with this session, or their
# own. The parts of large units are made and sent one at a time
# (`one_by_one`).
cluster_evaluator <- function(cl, u, lay, size, sample = NULL, one_by_one = large_units(u)) {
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
  parts <- chunk_parts(u$M, size, nw)
  W <- length(parts$n)
  used <- cl[seq_len(W)]
  # the sample's chunks, on its own grid, go to the first workers likewise
  sparts <- if (!is.null(sample)) chunk_parts(length(sample), size, W)
  key <- new_key()
  # worker j receives part j of the data and of the sample. One worker's
  # parts at a time (`one_by_one`), this process holds one copy of them (and
  # their serialisation) beside the data, not a copy of all of them; all at
  # once, a worker reads its parts while the next one's are written, in
  # about half the time.
  part_of <- function(role, j) {
    p <- if (role == "data") parts else sparts
    if (j > length(p$n)) return(NULL)
    rows <- p$lo[j]:p$hi[j]
    list(u = units_rows(u, if (role == "data") rows else sample[rows]),
         lfirst = p$lfirst[j], ln = p$ln[j], first = p$first[j], chunks = p$chunks)
  }
  keep <- remote("worker_keep_part")
  send <- function(nodes)
    Reduce(`+`, cluster_run(parallel::clusterApply, used[nodes],
                            lapply(nodes, function(j) list(data = part_of("data", j),
                                                            sample = part_of("sample", j))),
                            keep, key, lay, size), c(0, 0))
  kept <- if (one_by_one) Reduce(`+`, lapply(seq_len(W), send), c(0, 0)) else send(seq_len(W))
  if (kept[1L] != u$M || kept[2L] != length(sample))
    stop("the workers of the cluster did not keep every observation", call. = FALSE)
  slice <- remote("worker_slice")
  # the workers' whole replies, fetching the rest of the large ones
  whole <- function(res) {
    big <- which(vapply(res, function(r) is.null(r$value), TRUE))
    if (!length(big)) return(lapply(res, `[[`, "value"))
    bytes <- lapply(res[big], function(r) r$slice)
    whole_size <- vapply(res[big], function(r) r$size, 0)
    repeat {
      due <- which(lengths(bytes) < whole_size)
      if (!length(due)) break
      more <- cluster_run(parallel::clusterApply, used[big[due]], as.list(lengths(bytes)[due] + 1),
                          slice, key)
      for (i in seq_along(due)) bytes[[due[i]]] <- c(bytes[[due[i]]], more[[i]])
    }
    for (i in seq_along(big)) res[[big[i]]]$value <- unserialize(bytes[[i]])
    lapply(res, `[[`, "value")
  }
  # the total over the tree of the chunks, from the nodes the workers sum
  collect <- function(res, p, t0 = NULL) {
    res <- whole(res)
    if (!is.null(t0))
      clock$add(proc.time()[["elapsed"]] - t0, vapply(res, function(r) r$seconds, 0))
    tree_root(unlist(lapply(res, `[[`, "nodes"), recursive = FALSE), p$leaves)
  }
  sent <- list()  # the layouts the workers keep, by number
  evaluate <- remote("worker_eval")
  clock <- evaluation_clock()
  list(
    eval = function(psi, what, layout = NULL, sample = FALSE) {
      t0 <- proc.time()[["elapsed"]]
      if (sample && is.null(sparts)) return(NULL)
      id <- 0L
      if (!is.null(layout)) {
        id <- Position(function(l) identical(l, layout), sent, nomatch = 0L)
        if (id == 0L) {
          sent[[length(sent) + 1L]] <<- layout
          id <- length(sent)
          cluster_run(parallel::clusterCall, used, worker_layout, key, id, layout)
        }
      }
      collect(cluster_run(parallel::clusterCall, used, evaluate, key, unname(psi), what, id,
                          sample), if (sample) sparts else parts, t0)
    },
    timing = function() clock$get(),
    reduce = function(f, ...)
      collect(cluster_run(parallel::clusterCall, used, remote("worker_reduce"), key, f, ...),
              parts),
    show_progress = function(on) invisible(NULL),
    close = function() try(parallel::clusterCall(used, worker_drop, key), silent = TRUE),
    workers = W,
    sample = sample,
    ratio = if (!is.null(sample)) total_weight(u) / total_weight(response_rows(u, sample))
  )
}
