# The data of a fit as "units": an observation, or all the observations that
# share a covariate row when they are collapsed, with their counts over the
# categories, weights and covariate rows; their totals, the covariates'
# centre and scale, and the collapsing of repeated rows. chunk.R reads the
# units a chunk at a time.

# Units from a response (a factor or integer category codes, or an M x N count
# matrix with one row per observation), the rows that place the observations
# (an M x p matrix, or a list of p numeric columns, or the known positions)
# and optional weights. n, w and V are NULL where they are the defaults 1, 1
# and w^2 Y (see collapse_units()), and a factor is kept as it is (its codes
# are read chunk by chunk), so that an ordinary factor response costs no
# memory of its own. Covariate rows are taken relative to `centre` and in
# units of `scale`, and the weights in units of 1 / `wscale` (see
# standardise()), chunk by chunk.
# Observations of weight zero add nothing to any sum and are left out. A
# count matrix's row totals n, which the units need anyway, find its rows
# without counts, which have no probabilities to fit.
make_units <- function(y, x, weights, N, centre = NULL) {
  if (!is.null(weights) && min(weights) == 0) {
    keep <- which(weights > 0)
    y <- if (is.null(dim(y))) y[keep] else y[keep, , drop = FALSE]
    x <- if (is.matrix(x)) x[keep, , drop = FALSE] else lapply(x, function(v) v[keep])
    weights <- weights[keep]
  }
  counts <- !is.null(dim(y))
  n <- if (counts) rowSums(y) else NULL
  if (counts && length(n) && isFALSE(min(n) > 0))
    stop(sprintf("observation %s of the response has no counts",
                 paste(utils::head(which(n <= 0), 5L), collapse = ", ")), call. = FALSE)
  if (!is.null(n) && min(n) == 1 && max(n) == 1) n <- NULL
  list(N = N, M = if (counts) nrow(y) else length(y), y = y, n = n,
       w = weights, V = NULL, x = x, centre = centre)
}

# Units `idx` as units of their own (what one worker of a cluster keeps, or
# the sample a start is made on).
units_rows <- function(u, idx) {
  part <- function(v)
    if (is.null(v)) NULL else if (is.null(dim(v))) .subset(v, idx) else v[idx, , drop = FALSE]
  list(N = u$N, M = length(idx), y = part(u$y), n = part(u$n), w = part(u$w),
       V = part(u$V), x = if (is.matrix(u$x)) part(u$x) else lapply(u$x, part),
       centre = u$centre, scale = u$scale, wscale = u$wscale)
}

# Units `idx` without their covariate rows: enough for their totals and
# weights, without a copy of the rows.
response_rows <- function(u, idx) units_rows(u[c("N", "y", "n", "w", "V", "wscale")], idx)

# sum w n over the units.
total_weight <- function(u) {
  if (is.null(u$n)) if (is.null(u$w)) as.numeric(u$M) else sum(u$w)
  else if (is.null(u$w)) sum(u$n) else sum(u$w * u$n)
}

# The same in the units of the weights the chunks use (w times wscale, see
# standardise()), which a common factor of the weights does not change.
scaled_weight <- function(u) total_weight(u) * (if (is.null(u$wscale)) 1 else u$wscale)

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

# The weighted count of each category over all observations, sum_i w_i
# Y(i, .) taken a block of rows at a time (collected as the chunks are),
# without a product as large as the counts.
observed_totals <- function(u) {
  if (!is.null(dim(u$y))) {
    if (is.null(u$w)) return(colSums(u$y))
    tot <- numeric(u$N)
    for (lo in seq.int(1, u$M, by = 2^16)) {
      idx <- lo:min(u$M, lo + 2^16 - 1)
      tot <- tot + colSums(u$y[idx, , drop = FALSE] * u$w[idx])
      if (.chunk_cells$on) chunk_done(u$N * length(idx))
    }
    return(tot)
  }
  if (is.null(u$w)) return(as.numeric(tabulate(u$y, u$N)))
  tot <- numeric(u$N)
  s <- rowsum(u$w, as.integer(u$y))
  tot[as.integer(rownames(s))] <- s
  tot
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
# NULL when no two rows are alike. A group keeps its weighted counts by
# category, Y(g, j) = sum w Y_obs(., j), and beside them V(g, j) = sum w^2
# Y_obs(., j), which the outer products of its observations' scores need
# (see score_meat()); without weights V = Y, left as the default.
collapse_units <- function(u) {
  if (u$M < 2L) return(NULL)
  g <- row_groups(u$x)
  G <- max(g)
  if (G == u$M) return(NULL)
  w <- if (is.null(u$w)) rep(1, u$M) else u$w
  by_group <- function(v) {
    if (!is.null(dim(u$y))) return(unname(rowsum(u$y * v, g, reorder = TRUE)))
    Y <- matrix(0, G, u$N)
    s <- rowsum(v, (as.integer(u$y) - 1L) * G + g)
    Y[as.integer(rownames(s))] <- s
    Y
  }
  n <- if (is.null(dim(u$y))) rep(1, u$M) else rowSums(u$y)
  first <- which(!duplicated(g))
  x <- if (is.matrix(u$x)) u$x[first, , drop = FALSE] else lapply(u$x, function(col) col[first])
  list(N = u$N, M = G, y = by_group(w), n = as.vector(rowsum(w * n, g, reorder = TRUE)),
       w = NULL, V = if (!is.null(u$w)) by_group(w * w), x = x, centre = u$centre,
       scale = u$scale, wscale = u$wscale, groups = g)
}

# ---- a fingerprint of the data ---------------------------------------------

# Sums that tell data sets apart, for anova() to refuse fits of different
# data: the number of rows; by category the count and the sum of a fixed
# pseudo-random weight r_i = frac(i phi) of the rows, which any change of a
# row's category (a shuffle too) changes; the same two sums of the weights
# and of each covariate (or position) column. Taken in blocks of a fixed
# size, so that the same data give the same bits whatever the fit's chunks.
data_fingerprint <- function(u, block = fingerprint_block) {
  matrix_x <- is.matrix(u$x)
  p <- if (matrix_x) ncol(u$x) else length(u$x)
  names_x <- if (matrix_x) colnames(u$x) else names(u$x)
  if (is.null(names_x)) names_x <- paste("position", seq_len(p))
  fp <- if (fingerprint_compiled(u))
    .Call(C_latpos_fingerprint, u$y, u$w, u$x, u$N, block)
  else fingerprint_sums(u, p, block)
  x <- fp[[3L]]
  dimnames(x) <- list(NULL, names_x)
  list(rows = u$M, response = fp[[1L]], weights = fp[[2L]], x = x)
}

fingerprint_block <- 2^16

# The compiled pass (src/fingerprint.cpp) takes a factor response with
# double weights and columns, the sums R's own arithmetic makes of them;
# counts, and integer weights or columns, whose sums R takes otherwise, go
# through fingerprint_sums().
fingerprint_compiled <- function(u) {
  is.factor(u$y) && (is.null(u$w) || is.double(u$w)) &&
    (if (is.matrix(u$x)) is.double(u$x) else all(vapply(u$x, is.double, NA)))
}

# The fingerprint's sums a block at a time in R: list(response (2 x N),
# weights (2), x (2 x p)).
fingerprint_sums <- function(u, p, block = fingerprint_block) {
  matrix_x <- is.matrix(u$x)
  fp <- list(response = matrix(0, 2L, u$N), weights = c(0, 0), x = matrix(0, 2L, p))
  for (b in seq_len(nrow(bounds <- chunk_bounds(u$M, block)))) {
    idx <- bounds[b, 1L]:bounds[b, 2L]
    r <- (idx * 0.6180339887498949) %% 1
    part <- response_rows(u, idx)
    Y <- if (is.null(dim(part$y))) {
      code <- as.integer(part$y)
      s <- rowsum(cbind(1, r), code)
      m <- matrix(0, u$N, 2L)
      m[as.integer(rownames(s)), ] <- s
      t(m)
    } else rbind(colSums(part$y), crossprod(r, part$y))
    fp$response <- fp$response + Y
    w <- if (is.null(part$w)) rep(1, length(idx)) else part$w
    fp$weights <- fp$weights + c(sum(w), sum(w * r))
    for (k in seq_len(p)) {
      col <- if (matrix_x) u$x[idx, k] else u$x[[k]][idx]
      fp$x[, k] <- fp$x[, k] + c(sum(col), sum(col * r))
    }
    if (.chunk_cells$on) chunk_done(u$N * length(idx))
  }
  fp
}
