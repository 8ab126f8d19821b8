# The front end: the model frame, the response, the covariates and the
# weights, as glm() builds them, handed to latpos_fit() as matrices.

latpos <- function(formula, data, weights, subset, na.action, K = 2, positions = NULL,
                   intercepts = FALSE, start = NULL, control = latpos_control(...),
                   contrasts = NULL, model = TRUE, ...) {
  call <- match.call()
  if (missing(data)) data <- environment(formula)
  if (!isTRUE(intercepts) && !isFALSE(intercepts))
    stop("'intercepts' must be TRUE or FALSE", call. = FALSE)
  mf <- match.call(expand.dots = FALSE)
  keep <- match(c("formula", "data", "subset", "weights", "na.action", "positions"),
                names(mf), 0L)
  mf <- mf[c(1L, keep)]
  mf$drop.unused.levels <- FALSE
  mf[[1L]] <- quote(stats::model.frame)
  known <- !is.null(mf$positions)
  if (length(formula) < 3L) stop("the formula needs a response", call. = FALSE)
  if (known) check_positions_rows(call, data, formula, parent.frame())
  mf <- model_frame(mf, parent.frame())
  mt <- attr(mf, "terms")
  y <- latpos_response(mf, mt)
  # covariate factors lose the levels the fitted rows do not have
  for (v in setdiff(names(mf), c(names(mf)[1L], "(weights)", "(positions)")))
    if (is.factor(mf[[v]]) && any(tabulate(mf[[v]], nlevels(mf[[v]])) == 0))
      mf[[v]] <- droplevels(mf[[v]])
  w <- stats::model.weights(mf)
  if (!is.null(w)) {
    if (!is.numeric(w) || anyNA(w) || !all_finite(w) || min(w) <= 0)
      stop("'weights' must be positive finite numbers", call. = FALSE)
    w <- as.double(w)
  }
  P <- NULL
  x <- NULL
  if (known) {
    P <- mf[["(positions)"]]
    if (!is.numeric(P) || !is.matrix(P))
      stop("'positions' must be a numeric matrix, one row per observation", call. = FALSE)
    if (!all_finite(P)) stop("'positions' must be finite", call. = FALSE)
    if (length(attr(mt, "term.labels")))
      stop("with known 'positions' the right side of the formula must be 1 (~ 1)",
           call. = FALSE)
    # the frame's own matrix, shared with the data: changed only where needed
    if (!is.double(P)) storage.mode(P) <- "double"
    if (!is.null(dimnames(P))) dimnames(P) <- NULL
    if (missing(K)) K <- ncol(P)
  } else {
    x <- covariate_matrix(mt, mf, contrasts)
  }
  if (is.null(x) && !known)
    stop(paste("the right side of the formula has no covariates: give covariates that",
               "place the observations, or their known 'positions' with ~ 1"), call. = FALSE)
  fit <- latpos_fit(y$y, x$columns, w, K = K, positions = P, intercepts = intercepts,
                    start = start, control = control)
  fit$call <- call
  fit$formula <- formula
  fit$terms <- mt
  fit$model <- if (model) mf
  fit$na.action <- attr(mf, "na.action")
  fit$contrasts <- x$contrasts
  fit$xlevels <- stats::.getXlevels(mt, mf)
  fit$prior.weights <- w
  fit$response_type <- y$type
  fit$nobs <- y$total
  fit$control <- control
  class(fit) <- "latpos"
  fit
}

# Whether v has a missing value. anyNA() on a factor makes a logical vector
# as long as it; its codes are counted instead (an NA code is not counted).
has_na <- function(v)
  if (is.factor(v)) sum(tabulate(v, nlevels(v))) != length(v) else anyNA(v)

# The model frame of the call mf (to stats::model.frame) evaluated in env.
# It is made with na.pass first, since na.omit copies every column even when
# none has a missing value; the call's own na.action runs only when one has.
model_frame <- function(mf, env) {
  action <- mf$na.action
  mf$na.action <- quote(stats::na.pass)
  frame <- eval(mf, env)
  if (!any(vapply(frame, has_na, NA))) return(frame)
  mf$na.action <- action
  eval(mf, env)
}

# No NaN, NA or infinity in the numeric vector or matrix v, found without a
# vector as long as v (is.finite() makes one, range() copies v): min() and
# max() are NA or NaN where v has one.
all_finite <- function(v) length(v) == 0L || (is.finite(min(v)) && is.finite(max(v)))

# The response as the engine takes it: a factor (of a factor, character or
# logical vector: one observation per row) or a count matrix (one column per
# category), with the total count for nobs(). Read from the model frame mf
# as it stands: model.response() would name it by the row names, a string
# per observation. A count matrix is the caller's own, shared with the data:
# integer counts stay integers (the chunks are made doubles one at a time),
# its columns are named only where the engine's names y1, y2, ... would not
# do, since any change makes a copy of it, and rows without counts are
# found by the engine, from the totals it takes anyway (make_units()).
latpos_response <- function(mf, mt) {
  y <- if (attr(mt, "response")) mf[[1L]]
  if (is.null(y)) stop("the formula needs a response", call. = FALSE)
  if (inherits(y, "AsIs")) y <- unclass(y)
  if (is.character(y) || is.logical(y)) y <- factor(y)
  if (is.factor(y)) {
    if (has_na(y)) stop("the response has missing values", call. = FALSE)
    return(list(y = y, type = "factor", total = as.numeric(length(y))))
  }
  if (!is.matrix(y) || !is.numeric(y) || ncol(y) < 2L)
    stop(paste("the response must be a factor, a character or logical vector, or a",
               "count matrix cbind(...) with one column per category"), call. = FALSE)
  if (anyNA(y)) stop("the response has missing values", call. = FALSE)
  if (!all_finite(y) || min(y) < 0)
    stop("the response counts must be non-negative finite numbers", call. = FALSE)
  if (is.null(colnames(y))) {
    lhs <- attr(mt, "variables")[[2L]]
    parts <- if (is.call(lhs) && identical(lhs[[1L]], quote(cbind)))
      vapply(as.list(lhs)[-1L], function(e) paste(deparse(e), collapse = ""), "")
    if (length(parts) == ncol(y)) dimnames(y) <- list(rownames(y), parts)
  }
  list(y = y, type = "counts", total = as.numeric(sum(y)))
}

# The covariates Z: the model matrix of the right side without its intercept
# (a common shift of the observations, which a shift of the categories
# absorbs). An intercept is always part of the coding, so that `- 1` does not
# make a factor's full set of indicators, which would span that shift. Plain
# numeric variables are handed over as the model frame's own columns, without
# a copy.
covariate_matrix <- function(mt, mf, contrasts) {
  if (!length(attr(mt, "term.labels"))) return(NULL)
  attr(mt, "intercept") <- 1L
  vars <- names(mf)[-1L]
  labels <- attr(mt, "term.labels")
  plain <- all(labels %in% vars) &&
    all(vapply(labels, function(v) is.numeric(mf[[v]]) && is.null(dim(mf[[v]])), NA))
  for (v in labels[labels %in% vars])
    if (is.numeric(mf[[v]]) && anyNA(mf[[v]]))
      stop(sprintf("covariate '%s' has missing values", v), call. = FALSE)
  if (plain) {
    cols <- lapply(labels, function(v) as.double(mf[[v]]))
    names(cols) <- labels
    bad <- labels[!vapply(cols, all_finite, NA)]
    if (length(bad)) stop(sprintf("covariate '%s' has non-finite values", bad[1L]), call. = FALSE)
    check_collinear(do.call(cbind, lapply(cols, function(v) v[seq_len(min(length(v), 2e5))])),
                    labels, full = FALSE, cols)
    return(list(columns = cols, contrasts = NULL))
  }
  Z <- stats::model.matrix(mt, mf, contrasts.arg = contrasts)
  ctr <- attr(Z, "contrasts")
  Z <- Z[, colnames(Z) != "(Intercept)", drop = FALSE]
  if (anyNA(Z)) stop("the covariates have missing values", call. = FALSE)
  if (!all_finite(Z)) stop("the covariates have non-finite values", call. = FALSE)
  check_collinear(Z[seq_len(min(nrow(Z), 2e5)), , drop = FALSE], colnames(Z), full = FALSE, Z)
  attr(Z, "assign") <- NULL
  attr(Z, "contrasts") <- NULL
  list(columns = Z, contrasts = ctr)
}

# Stops when a covariate column is constant or a linear combination of the
# others (or of the intercept). Checked on the first rows when `full` is
# FALSE, and then on all of them (`cols`, a matrix or a list of columns) only
# if those are degenerate: more rows never lower the rank.
check_collinear <- function(Z, labels, full, cols = NULL) {
  qz <- qr(cbind(1, Z), tol = 1e-9)
  if (qz$rank == ncol(Z) + 1L) return(invisible())
  if (!full)
    return(check_collinear(if (is.matrix(cols)) cols else do.call(cbind, cols), labels, TRUE))
  bad <- labels[qz$pivot[(qz$rank + 1L):(ncol(Z) + 1L)] - 1L]
  stop(sprintf(paste("covariate column %s is constant or a linear combination of the",
                     "others: it cannot place the observations"),
               paste(sQuote(bad, FALSE), collapse = ", ")), call. = FALSE)
}

# 'positions' must have one row per observation of the data, before any
# subset: checked here so that the error says so rather than model.frame()'s
# "variable lengths differ".
check_positions_rows <- function(call, data, formula, env) {
  P <- eval(call$positions, data, env)
  if (!is.numeric(P) || !is.matrix(P))
    stop("'positions' must be a numeric matrix, one row per observation", call. = FALSE)
  lhs <- eval(formula[[2L]], data, env)
  M <- NROW(lhs)
  if (nrow(P) != M)
    stop(sprintf("'positions' has %d rows, but there are %d observations", nrow(P), M),
         call. = FALSE)
}
