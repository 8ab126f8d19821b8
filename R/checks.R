# The checks of a fit's data, written once for latpos(), which reads the data
# from a model frame, and latpos_fit(), which is exported and so guards
# itself as glm.fit() does. Each stops with a message that names the argument
# and says what is wrong with it. They make no vector as long as the data
# where they can: finite checks by min() and max(), a factor's missing
# values by its codes. The settings are checked by latpos_control()
# (control.R) and K by check_dimensions() (layout.R).

# Whether v has a missing value. anyNA() on a factor makes a logical vector
# as long as it; its codes are counted instead (an NA code is not counted).
has_na <- function(v)
  if (is.factor(v)) sum(tabulate(v, nlevels(v))) != length(v) else anyNA(v)

# No NaN, NA or infinity in the numeric vector or matrix v, found without a
# vector as long as v (is.finite() makes one, range() copies v): min() and
# max() are NA or NaN where v has one.
all_finite <- function(v) length(v) == 0L || (is.finite(min(v)) && is.finite(max(v)))

# The arguments of latpos_fit(), checked before any work: the response, the
# weights, the covariates (or the known positions), the intercepts and the
# types of start and control (their values are checked where they are read).
check_fit_args <- function(y, x, weights, positions, intercepts, start, control) {
  if (!is.factor(y) && !(is.matrix(y) && is.numeric(y)))
    stop("'y' must be a factor or a numeric count matrix with one column per category",
         call. = FALSE)
  M <- check_response(y)
  check_observations(M)
  weights <- check_weights(weights, M)
  if (is.null(x) == is.null(positions))
    stop("give either covariates 'x' or known 'positions' (not both)", call. = FALSE)
  if (!is.null(x)) check_covariates(x, M, weights)
  else check_positions(positions, rows = M)
  if (!isTRUE(intercepts) && !isFALSE(intercepts))
    stop("'intercepts' must be TRUE or FALSE", call. = FALSE)
  if (!is.null(start) && !is.numeric(start) && !is.list(start))
    stop("'start' must be NULL, a numeric vector or a list with elements A, Gamma and alpha",
         call. = FALSE)
  if (!is.list(control) || (length(control) && is.null(names(control))) ||
      !all(names(control) %in% names(formals(latpos_control))))
    stop("'control' must be a list of settings, as latpos_control() makes it", call. = FALSE)
  invisible(M)
}

# At least two observations: with none there is nothing to fit, and one
# observation (one covariate row, one position) places nothing. `where`
# says where the observations went.
check_observations <- function(M, where = "") {
  if (M == 0) stop("there are no observations to fit", where, call. = FALSE)
  if (M == 1) stop("there is only one observation", where, ": too few to fit a model",
                   call. = FALSE)
}

# The response, a factor or a count matrix (one row per observation, one
# column per category, with distinct names): complete, counts non-negative
# and finite, and a count in every row. Gives the number of observations.
check_response <- function(y) {
  if (is.factor(y)) {
    if (has_na(y)) stop("the response has missing values", call. = FALSE)
    return(length(y))
  }
  if (anyNA(y)) stop("the response has missing values", call. = FALSE)
  if (!all_finite(y) || min(y) < 0)
    stop("the response counts must be non-negative finite numbers", call. = FALSE)
  none <- which(rowSums(y) == 0)
  if (length(none))
    stop(sprintf("observation %s of the response has no counts",
                 paste(utils::head(none, 5L), collapse = ", ")), call. = FALSE)
  cats <- colnames(y)
  if (!is.null(cats) && (anyDuplicated(cats) || any(is.na(cats) | cats == "")))
    stop(sprintf(paste("the columns of the response are its categories and need distinct",
                       "names: %s"),
                 if (any(is.na(cats) | cats == "")) "a column has no name"
                 else paste(sQuote(unique(cats[duplicated(cats)]), FALSE), collapse = ", ")),
         call. = FALSE)
  nrow(y)
}

# Observation weights: M of them, non-negative and finite, at least two of
# them positive. A weight of zero leaves its observation out of the fit (it
# still has fitted values). Gives the weights as doubles (or NULL).
check_weights <- function(w, M) {
  if (is.null(w)) return(NULL)
  if (!is.numeric(w) || !is.null(dim(w)))
    stop("'weights' must be a numeric vector", call. = FALSE)
  if (length(w) != M)
    stop(sprintf("'weights' has %d elements, but there are %d observations", length(w), M),
         call. = FALSE)
  if (!all_finite(w) || min(w) < 0)
    stop("'weights' must be non-negative finite numbers", call. = FALSE)
  if (max(w) == 0) stop("'weights' are all zero: there is nothing to fit", call. = FALSE)
  if (min(w) == 0 && sum(w > 0) < 2)
    stop("only one observation has a positive weight: too few to fit a model", call. = FALSE)
  as.double(w)
}

# Covariates: a numeric matrix, or a list of numeric columns, of M rows, with
# distinct column names, complete and finite, none of them constant or a
# linear combination of the others.
check_covariates <- function(x, M, weights) {
  cols <- if (is.matrix(x)) list(x) else x
  if (!(is.matrix(x) || is.list(x)) ||
      !all(vapply(cols, function(v) is.numeric(v) && (is.matrix(x) || is.null(dim(v))), NA)))
    stop("'x' must be a numeric matrix, or a list of numeric columns", call. = FALSE)
  rows <- if (is.matrix(x)) nrow(x) else unique(lengths(x))
  if (length(rows) != 1L || rows != M)
    stop(sprintf("'x' must have one row per observation (%d)", M), call. = FALSE)
  labels <- if (is.matrix(x)) colnames(x) else names(x)
  if (!is.null(labels) && anyDuplicated(labels))
    stop(sprintf("'x' has duplicated column names: %s",
                 paste(sQuote(unique(labels[duplicated(labels)]), FALSE), collapse = ", ")),
         call. = FALSE)
  if (is.null(labels)) labels <- paste0("x", seq_len(if (is.matrix(x)) ncol(x) else length(x)))
  column <- function(k) if (is.matrix(x)) x[, k] else x[[k]]
  if (!all(vapply(cols, all_finite, NA))) {
    for (k in seq_along(labels)) {
      v <- column(k)
      if (anyNA(v)) stop(sprintf("covariate '%s' has missing values", labels[k]), call. = FALSE)
      if (!all_finite(v))
        stop(sprintf("covariate '%s' has non-finite values", labels[k]), call. = FALSE)
    }
  }
  check_collinear(x, labels, weights)
}

# Stops when a covariate column is constant, or (nearly) a linear combination
# of the others and the intercept, among the observations with a positive
# weight. Looked for in a systematic sample of `rows` of them, and in all of
# them only if those are degenerate: fewer rows never raise the rank.
check_collinear <- function(x, labels, weights = NULL, rows = 2e5) {
  M <- if (is.matrix(x)) nrow(x) else length(x[[1L]])
  pick <- function(idx) if (is.matrix(x)) x[idx, , drop = FALSE]
                        else do.call(cbind, lapply(x, function(v) v[idx]))
  positive <- if (!is.null(weights) && min(weights) == 0) which(weights > 0)
  m <- if (is.null(positive)) M else length(positive)
  # the sample's rows, and then all rows, by their numbers among the positive
  rows_at <- function(k) if (is.null(positive)) k else positive[k]
  sampled <- m > rows
  bad <- dependent_columns(pick(rows_at(if (sampled) round(seq(1, m, length.out = rows))
                                        else seq_len(m))))
  if (length(bad) && sampled)
    bad <- dependent_columns(if (is.null(positive) && is.matrix(x)) x
                             else pick(rows_at(seq_len(m))))
  if (length(bad))
    stop(sprintf(paste("covariate column %s is constant or (nearly) a linear combination of",
                       "the others: it cannot place the observations"),
                 paste(sQuote(labels[bad], FALSE), collapse = ", ")), call. = FALSE)
}

# The columns of Z that are constant, or a linear combination of the others
# and the intercept to within the precision that the start's normal
# equations keep. Centred, the columns are compared by their directions
# alone, whatever their location; and the QR decomposition's test is
# relative to each column's own length, whatever its units: a column whose
# part that the others leave is below 1e-5 of its length is dependent, since
# normal equations square that to the 1e-10 at which their solution fails.
# Centred column by column, so that Z is copied once.
dependent_columns <- function(Z) {
  const <- integer()
  for (k in seq_len(ncol(Z))) {
    v <- Z[, k]
    if (max(v) == min(v)) const <- c(const, k) else Z[, k] <- v - mean(v)
  }
  live <- setdiff(seq_len(ncol(Z)), const)
  if (!length(live)) return(const)
  if (length(const)) Z <- Z[, live, drop = FALSE]
  q <- qr(Z, tol = 1e-5)
  sort(c(const, if (q$rank < length(live)) live[q$pivot[(q$rank + 1L):length(live)]]))
}

# Known positions: a numeric matrix, with `rows` rows and K columns where
# those are given, finite (or, with missing_ok, finite where not missing).
check_positions <- function(P, rows = NULL, K = NULL, missing_ok = FALSE) {
  if (!is.numeric(P) || !is.matrix(P))
    stop("'positions' must be a numeric matrix, one row per observation", call. = FALSE)
  if (!is.null(rows) && nrow(P) != rows)
    stop(sprintf("'positions' has %d rows, but there are %d observations", nrow(P), rows),
         call. = FALSE)
  if (!is.null(K) && ncol(P) != K)
    stop(sprintf("'positions' must have %d columns, one per dimension; it has %d", K, ncol(P)),
         call. = FALSE)
  finite <- if (!missing_ok) all_finite(P)
            else suppressWarnings(min(P, na.rm = TRUE) > -Inf && max(P, na.rm = TRUE) < Inf)
  if (!finite) stop("'positions' must be finite", call. = FALSE)
  invisible(P)
}

# The matrix P as doubles without dimnames, changed only where needed: a
# model frame's matrix is shared with the data.
plain_matrix <- function(P) {
  if (!is.double(P)) storage.mode(P) <- "double"
  if (!is.null(dimnames(P))) dimnames(P) <- NULL
  P
}
