# The front end: the model frame, the response and the covariates, as glm()
# builds them, handed to latpos_fit() as matrices. One function builds the
# model frame of a call (latpos_frame()) and one codes its covariates
# (covariate_coding()), for the fit and for the methods (methods.R) alike;
# the data's checks are in checks.R.

latpos <- function(formula, data, weights, subset, na.action, K = 2, positions = NULL,
                   intercepts = FALSE, start = NULL, control = latpos_control(...),
                   contrasts = NULL, model = TRUE, ...) {
  call <- match.call()
  check_extra_args(call, !missing(control))
  formula <- latpos_formula(formula, parent.frame())
  if (missing(data)) data <- environment(formula)
  if (!isTRUE(model) && !isFALSE(model)) stop("'model' must be TRUE or FALSE", call. = FALSE)
  known <- !is.null(call$positions)
  if (known) check_positions_rows(call, data, formula, parent.frame())
  mf <- latpos_frame(call, formula, parent.frame())
  mt <- attr(mf, "terms")
  if (!is.null(attr(mt, "offset")))
    stop(paste("the formula has an offset(): an offset common to all categories adds the",
               "same to each category's predictor and cancels in the probabilities"),
         call. = FALSE)
  check_observations(nrow(mf), " (after 'subset' and missing values)")
  y <- latpos_response(mf, mt)
  w <- stats::model.weights(mf)
  P <- NULL
  x <- NULL
  if (known) {
    if (length(attr(mt, "term.labels")))
      stop("with known 'positions' the right side of the formula must be 1 (~ 1)",
           call. = FALSE)
    P <- mf[["(positions)"]]
    if (missing(K)) K <- ncol(P)
  } else {
    x <- covariate_coding(mt, mf, contrasts)
    if (is.null(x))
      stop(paste("the right side of the formula has no covariates: give covariates that",
                 "place the observations, or their known 'positions' with ~ 1"),
           call. = FALSE)
  }
  fit <- latpos_fit(y$y, x$columns, w, K = K, positions = P, intercepts = intercepts,
                    start = start, control = control)
  if (!is.null(w)) w <- as.double(w)
  fit$call <- call
  fit$formula <- formula
  fit$terms <- mt
  fit$model <- if (model) mf
  fit$na.action <- attr(mf, "na.action")
  fit$contrasts <- x$contrasts
  fit$xlevels <- stats::.getXlevels(mt, mf)
  fit$prior.weights <- w
  fit$response_type <- y$type
  fit$nobs <- count_observations(y$y, w)
  fit$control <- control
  class(fit) <- "latpos"
  fit
}

# The formula of a call, a formula or a string that reads as one (as glm()
# takes it, in the caller's environment), with a response.
latpos_formula <- function(formula, env) {
  if (is.character(formula) && length(formula) == 1L)
    formula <- stats::as.formula(formula, env = env)
  if (!inherits(formula, "formula"))
    stop("'formula' must be a formula, response ~ covariates (or a string of one)",
         call. = FALSE)
  if (length(formula) < 3L) stop("the formula needs a response", call. = FALSE)
  formula
}

# latpos() passes the arguments it does not know to latpos_control(), unless
# 'control' is given; anything else is refused by its name alone (printing
# its value could fill the screen). An offset common to all categories adds
# the same to each category's predictor, which cancels in the probabilities.
check_extra_args <- function(call, control_given) {
  extra <- setdiff(names(call)[-1L], setdiff(names(formals(latpos)), "..."))
  if (!length(extra)) return(invisible())
  if ("offset" %in% extra)
    stop(paste("latpos() takes no 'offset': an offset common to all categories adds the",
               "same to each category's predictor and cancels in the probabilities"),
         call. = FALSE)
  if (any(extra == "")) stop("the arguments in '...' must be named", call. = FALSE)
  unknown <- setdiff(extra, names(formals(latpos_control)))
  if (length(unknown))
    stop(sprintf("unknown argument%s %s", if (length(unknown) > 1L) "s" else "",
                 paste(sQuote(unknown, FALSE), collapse = ", ")), call. = FALSE)
  if (control_given)
    stop(sprintf("%s given beside 'control': give the settings in one place",
                 paste(sQuote(extra, FALSE), collapse = ", ")), call. = FALSE)
}

# The model frame of a latpos() call (its matched call, with its formula as
# an object), evaluated in env: what latpos(), model.frame() and through it
# fitted(), residuals() and update() all read. It is made with na.pass
# first, since na.omit copies every column even when none has a missing
# value; the call's own na.action runs only when one has. The covariates'
# factors then lose the levels that the rows kept do not have.
latpos_frame <- function(call, formula, env) {
  keep <- match(c("formula", "data", "subset", "weights", "na.action", "positions"),
                names(call), 0L)
  mf <- call[c(1L, keep)]
  mf$formula <- formula
  mf$drop.unused.levels <- FALSE
  mf[[1L]] <- quote(stats::model.frame)
  action <- mf$na.action
  mf$na.action <- quote(stats::na.pass)
  frame <- eval(mf, env)
  if (any(vapply(frame, has_na, NA))) {
    mf$na.action <- action
    frame <- eval(mf, env)
  }
  drop_unused_levels(frame)
}

# A factor of the right side without rows at one of its levels would have a
# constant indicator: the level is dropped. The response keeps its levels,
# which are the categories (one never observed is warned about).
drop_unused_levels <- function(mf) {
  for (v in setdiff(names(mf)[-1L], c("(weights)", "(positions)")))
    if (is.factor(mf[[v]]) && any(tabulate(mf[[v]], nlevels(mf[[v]])) == 0))
      mf[[v]] <- droplevels(mf[[v]])
  mf
}

# The response as the engine takes it: a factor (of a factor, character or
# logical vector, also inside I(): one observation per row) or a count
# matrix (one column per category, named by cbind()'s arguments where it has
# no names). Read from the model frame mf as it stands: model.response()
# would name it by the row names, a string per observation. Its values are
# checked by latpos_fit(). A count matrix is the caller's own, shared with
# the data: integer counts stay integers (the chunks are made doubles one at
# a time), and its columns are named only where the engine's names y1, y2,
# ... would not do, since any change makes a copy of it.
latpos_response <- function(mf, mt) {
  y <- if (attr(mt, "response")) mf[[1L]]
  if (is.null(y)) stop("the formula needs a response", call. = FALSE)
  if (inherits(y, "AsIs")) class(y) <- setdiff(class(y), "AsIs")
  if (is.character(y) || is.logical(y)) y <- factor(y)
  if (is.factor(y)) return(list(y = y, type = "factor"))
  if (!is.matrix(y) || !is.numeric(y) || ncol(y) < 2L)
    stop(paste("the response must be a factor, a character or logical vector, or a",
               "count matrix cbind(...) with one column per category"), call. = FALSE)
  if (is.null(colnames(y))) {
    lhs <- attr(mt, "variables")[[2L]]
    parts <- if (is.call(lhs) && identical(lhs[[1L]], quote(cbind)))
      vapply(as.list(lhs)[-1L], function(e) paste(deparse(e), collapse = ""), "")
    if (length(parts) == ncol(y)) dimnames(y) <- list(rownames(y), parts)
  }
  list(y = y, type = "counts")
}

# nobs(): with frequency weights (whole numbers) or none, the total count
# sum_i w_i n_i, so that a table of counts and its cells one per row (a
# factor with weights = Freq) count alike; with other weights (a survey's),
# which are no counts, the observations with a positive weight, each count
# of a count matrix one.
count_observations <- function(y, w) {
  counts <- !is.factor(y)
  if (is.null(w)) return(as.numeric(if (counts) sum(y) else length(y)))
  if (!all(w == round(w))) w <- as.numeric(w > 0)
  as.numeric(if (counts) sum(crossprod(y, w)) else sum(w))
}

# The covariates Z: the model matrix of the right side without its intercept
# (a common shift of the observations, which a shift of the categories
# absorbs). An intercept is always part of the coding, so that `- 1` does not
# make a factor's full set of indicators, which would span that shift. Plain
# numeric variables are handed over as the model frame's own columns, without
# a copy. For the rows of a fit (`columns` its covariate columns) the coding
# is the fit's, through its contrasts (and the frame's xlevels); a missing
# value gives a row with NA.
covariate_coding <- function(mt, mf, contrasts, columns = NULL) {
  labels <- attr(mt, "term.labels")
  if (!length(labels)) return(NULL)
  attr(mt, "intercept") <- 1L
  plain <- all(labels %in% names(mf)) &&
    all(vapply(labels, function(v) is.numeric(mf[[v]]) && is.null(dim(mf[[v]])), NA))
  if (plain) {
    cols <- lapply(labels, function(v) as.double(mf[[v]]))
    names(cols) <- labels
    return(list(columns = cols, contrasts = NULL))
  }
  Z <- stats::model.matrix(mt, mf, contrasts.arg = contrasts)
  ctr <- attr(Z, "contrasts")
  if (is.null(columns)) columns <- colnames(Z)[colnames(Z) != "(Intercept)"]
  gone <- setdiff(columns, colnames(Z))
  if (length(gone))
    stop(sprintf("'newdata' does not give covariate column %s", sQuote(gone[1L], FALSE)),
         call. = FALSE)
  list(columns = Z[, columns, drop = FALSE], contrasts = ctr)
}

# 'positions' must have one row per observation of the data, before any
# subset: checked here so that the error says so rather than model.frame()'s
# "variable lengths differ". A missing position is left to na.action.
check_positions_rows <- function(call, data, formula, env) {
  P <- eval(call$positions, data, env)
  M <- if (is.data.frame(data)) nrow(data) else NROW(eval(formula[[2L]], data, env))
  check_positions(P, rows = M, missing_ok = TRUE)
  invisible()
}
