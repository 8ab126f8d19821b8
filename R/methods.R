# Methods for fitted latent-position models: each reads the fitted object.

coef.latpos <- function(object, ...) object$coefficients

# The inverse expected information, or the robust sandwich the fit made, or
# with `cluster` the cluster-robust sandwich (sandwich.R).
vcov.latpos <- function(object, type = c("model", "sandwich"), cluster = NULL, ...) {
  type <- match.arg(type)
  if (!is.null(cluster) && type == "model")
    stop("'cluster' needs type = \"sandwich\"", call. = FALSE)
  if (type == "model") object$vcov
  else if (is.null(cluster)) object$vcov_sandwich
  else cluster_vcov(object, cluster)
}

logLik.latpos <- function(object, ...)
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")

nobs.latpos <- function(object, ...) object$nobs

# The deviance, -2 times the log-likelihood, as multinom() gives it: the
# log-likelihood of each count is that of its observations one by one, so
# the deviance of a count matrix is the same as of the same data one
# observation per row, and differences of deviances are the
# likelihood-ratio statistics.
deviance.latpos <- function(object, ...) -2 * object$loglik

# The fit's degrees of freedom and its AIC with a penalty of k per
# parameter (k = log(n) for BIC), which drop1(), add1() and step() compare
# across refits, as extractAIC() gives them for glm() and multinom(). The
# likelihood has no dispersion to scale by.
extractAIC.latpos <- function(fit, scale = 0, k = 2, ...) {
  if (!is.numeric(scale) || length(scale) != 1L || is.na(scale) || scale != 0)
    stop("'scale' must be 0: a latent-position model has no dispersion to scale by",
         call. = FALSE)
  if (!is.numeric(k) || length(k) != 1L || !is.finite(k) || k < 0)
    stop("'k' must be a non-negative number, the penalty per parameter", call. = FALSE)
  c(fit$df, deviance.latpos(fit) + k * fit$df)
}

formula.latpos <- function(x, ...) stats::formula(x$terms)

terms.latpos <- function(x, ...) x$terms

# The fit's model frame, kept with it or made again by latpos()'s own
# latpos_frame() from its call, where its formula was made.
model.frame.latpos <- function(formula, ...) {
  if (!is.null(formula$model)) return(formula$model)
  env <- environment(formula$terms)
  if (is.null(env)) env <- parent.frame()
  latpos_frame(formula$call, formula$formula, env)
}

confint.latpos <- function(object, parm, level = 0.95, type = c("model", "sandwich"), ...) {
  type <- match.arg(type)
  cf <- coef(object)
  if (missing(parm)) parm <- names(cf)
  else if (is.numeric(parm)) parm <- names(cf)[parm]
  se <- sqrt(diag(vcov(object, type)))[parm]
  a <- (1 - level) / 2
  z <- stats::qnorm(c(a, 1 - a))
  ci <- cbind(cf[parm] + z[1L] * se, cf[parm] + z[2L] * se)
  dimnames(ci) <- list(parm, paste(format(100 * c(a, 1 - a), trim = TRUE, digits = 3), "%"))
  ci
}

# ---- accessors ------------------------------------------------------------

category_positions <- function(object) object$A

covariate_loadings <- function(object) object$Gamma

category_intercepts <- function(object) {
  if (is.null(object$alpha)) stats::setNames(numeric(length(object$categories)),
                                             object$categories)
  else object$alpha
}

observation_positions <- function(object, newdata, positions = NULL) {
  rows <- if (missing(newdata)) fitted_rows(object) else new_rows(object, newdata, positions)
  B <- positions_of(object, rows$x)
  dimnames(B) <- list(rows$names, object$layout$dims)
  if (missing(newdata)) stats::napredict(object$na.action, B) else B
}

# ---- the rows of the fitted data and of new data --------------------------

# The covariate (or position) rows of the observations the model was fitted
# to, from its model frame, coded as the fit coded them.
fitted_rows <- function(object) {
  mf <- stats::model.frame(object)
  x <- if (object$known) plain_matrix(mf[["(positions)"]])
       else covariate_coding(object$terms, mf, object$contrasts, object$layout$covariates)$columns
  list(x = x, names = row.names(mf), mf = mf)
}

# The rows of new data, coded as the fitted data were; a missing covariate
# or position gives a row of NA.
new_rows <- function(object, newdata, positions = NULL) {
  if (object$known) {
    P <- as.matrix(if (!is.null(positions)) positions else positions_in(object, newdata))
    check_positions(P, K = object$K, missing_ok = TRUE)
    return(list(x = plain_matrix(P), names = rownames(P)))
  }
  if (!is.null(positions) || is.null(newdata))
    stop(paste("the observations of this fit are placed by covariates: give 'newdata'",
               "('positions' is for fits at known positions)"), call. = FALSE)
  mt <- stats::delete.response(object$terms)
  mf <- stats::model.frame(mt, newdata, na.action = stats::na.pass, xlev = object$xlevels)
  x <- covariate_coding(mt, mf, object$contrasts, object$layout$covariates)$columns
  list(x = x, names = row.names(mf))
}

# The positions of new observations by the fit's own expression for them,
# evaluated in newdata. Where that names what newdata does not have (a
# matrix of the fitting session rather than columns of its data), it would
# give the fitted rows' positions: the new ones must be given.
positions_in <- function(object, newdata) {
  expr <- object$call$positions
  if (is.null(newdata)) stop("give the new observations' 'positions'", call. = FALSE)
  newdata <- as.data.frame(newdata)
  absent <- setdiff(all.vars(expr), names(newdata))
  if (length(absent))
    stop(sprintf(paste("the fit's positions (%s) are not columns of 'newdata': give the new",
                       "observations' 'positions'"), paste(deparse(expr), collapse = " ")),
         call. = FALSE)
  P <- eval(expr, newdata, environment(object$terms))
  if (NROW(P) != nrow(newdata))
    stop(sprintf("the fit's positions (%s) have %d rows in 'newdata', which has %d",
                 paste(deparse(expr), collapse = " "), NROW(P), nrow(newdata)), call. = FALSE)
  P
}

# B = (Z - 1 zbar') Gamma, with the covariates centred as in the fit.
positions_of <- function(object, x) {
  if (object$known) return(x)
  if (is.list(x) && !is.matrix(x)) x <- do.call(cbind, x)
  sweep(x, 2L, object$covariate_centre) %*% object$Gamma
}

# Probabilities for rows x, one row per observation (M x N), computed in
# chunks of the fit's size.
probabilities_of <- function(object, x) {
  B <- positions_of(object, x)
  st <- unpack(object$layout, object$coefficients)
  M <- nrow(B)
  out <- matrix(0, M, object$layout$N)
  if (M == 0L) return(out)
  for (b in seq_len(nrow(bounds <- chunk_bounds(M, object$chunk_size)))) {
    idx <- bounds[b, 1L]:bounds[b, 2L]
    Bi <- B[idx, , drop = FALSE]
    ok <- stats::complete.cases(Bi)
    P <- matrix(NA_real_, object$layout$N, length(idx))
    if (any(ok)) P[, ok] <- probabilities(st$A, st$alpha, Bi[ok, , drop = FALSE])
    out[idx, ] <- t(P)
  }
  out
}

# The prior weights of the fitted observations, as weights() gives them for
# glm(): ones for a fit without weights; a row dropped for a missing value
# comes back as NA under na.exclude.
weights.latpos <- function(object, ...) {
  mf <- stats::model.frame(object)
  w <- stats::model.weights(mf)
  if (is.null(w)) w <- rep(1, nrow(mf))
  names(w) <- row.names(mf)
  stats::naresid(object$na.action, w)
}

fitted.latpos <- function(object, ...) {
  rows <- fitted_rows(object)
  P <- probabilities_of(object, rows$x)
  dimnames(P) <- list(rows$names, object$categories)
  stats::napredict(object$na.action, P)
}

predict.latpos <- function(object, newdata, type = c("probs", "class", "positions"),
                           positions = NULL, se.fit = FALSE, vcov = "model", ...) {
  type <- match.arg(type)
  if (!isTRUE(se.fit) && !isFALSE(se.fit)) stop("'se.fit' must be TRUE or FALSE", call. = FALSE)
  if (se.fit && type != "probs")
    stop("'se.fit' is available for type = \"probs\" alone", call. = FALSE)
  if (type == "positions")
    return(if (missing(newdata) && is.null(positions)) observation_positions(object)
           else observation_positions(object, if (missing(newdata)) NULL else newdata,
                                      positions))
  rows <- NULL
  if (missing(newdata) && is.null(positions)) {
    P <- fitted(object)
  } else {
    rows <- new_rows(object, if (missing(newdata)) NULL else newdata, positions)
    P <- probabilities_of(object, rows$x)
    dimnames(P) <- list(rows$names, object$categories)
  }
  if (type == "probs") {
    if (!se.fit) return(P)
    V <- prediction_vcov(object, vcov)
    se <- if (is.null(rows)) stats::napredict(object$na.action,
                                              probability_se(object, fitted_rows(object)$x, V))
          else probability_se(object, rows$x, V)
    dimnames(se) <- dimnames(P)
    return(list(fit = P, se.fit = se))
  }
  cls <- factor(object$categories[max.col(P, ties.method = "first")], levels = object$categories)
  cls[!stats::complete.cases(P)] <- NA
  names(cls) <- rownames(P)
  cls
}

residuals.latpos <- function(object, type = c("response", "pearson"), ...) {
  type <- match.arg(type)
  rows <- fitted_rows(object)
  y <- latpos_response(rows$mf, object$terms)$y
  Y <- if (is.factor(y)) {
    m <- matrix(0, length(y), nlevels(y))
    m[cbind(seq_along(y), as.integer(y))] <- 1
    m
  } else unname(y)
  n <- rowSums(Y)
  P <- probabilities_of(object, rows$x)
  R <- if (type == "response") Y / n - P else pearson_residuals(Y, n, P)
  dimnames(R) <- list(rows$names, object$categories)
  stats::naresid(object$na.action, R)
}

# (Y - n p) / sqrt(n p (1 - p)) for counts Y (m x N) with totals n and
# probabilities P. Where p is near 1, 1 - p rounds to zero long before the
# row's other probabilities, which the softmax gives to full relative
# precision, vanish: there 1 - p is taken as their sum, and Y - n p as
# (Y - n) + n (1 - p) (a row has at most one such cell). A cell whose
# variance underflows to zero with nothing to explain (Y = n p, as where p
# rounds to 1 or 0 and the count agrees) has the residual's limit, 0.
pearson_residuals <- function(Y, n, P) {
  Q <- 1 - P
  D <- Y - n * P
  near <- which(P > 0.75)
  if (length(near)) {
    i <- (near - 1L) %% nrow(P) + 1L
    Q[near] <- rowSums(P * (P <= 0.75))[i]
    D[near] <- (Y[near] - n[i]) + n[i] * Q[near]
  }
  R <- D / sqrt(n * P * Q)
  R[which(D == 0 & n * P * Q == 0 & n > 0)] <- 0
  R
}

# ---- printing -------------------------------------------------------------

model_line <- function(x) {
  lay <- x$layout
  placed <- if (x$known) "at known positions"
            else sprintf("placed by %d covariate column%s", lay$p, if (lay$p == 1L) "" else "s")
  sprintf("Latent-position model: %d categories in K = %d dimension%s, observations %s%s",
          lay$N, lay$K, if (lay$K == 1L) "" else "s", placed,
          if (x$intercepts) ", with category intercepts" else "")
}

identification_line <- function(lay) {
  K <- lay$K
  rows <- if (K == 1L) "row 1" else sprintf("rows 1..%d", K)
  parts <- c(
    if (!lay$known && !lay$intercepts)
      if (K == 1L) "Gamma[1, 1] >= 0"
      else sprintf("%s of Gamma lower triangular with a non-negative diagonal", rows),
    if (!lay$known && lay$intercepts)
      paste("A'A = Gamma' S Gamma diagonal and decreasing (S the covariance of the",
            "covariates), each dimension signed so that its category coordinates",
            "have a positive sum of cubes"),
    if (lay$intercepts) "columns of A summing to zero, alpha[1] = 0"
  )
  if (!length(parts)) "none needed (known positions)" else paste(parts, collapse = "; ")
}

print.latpos <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat(model_line(x), "\n\n", sep = "")
  cat("Category positions (A):\n")
  print.default(format(x$A, digits = digits), print.gap = 2L, quote = FALSE)
  if (!x$known) {
    cat("\nCovariate loadings (Gamma):\n")
    print.default(format(x$Gamma, digits = digits), print.gap = 2L, quote = FALSE)
  }
  if (x$intercepts) {
    cat("\nCategory intercepts (alpha):\n")
    print.default(format(x$alpha, digits = digits), print.gap = 2L, quote = FALSE)
  }
  cat(sprintf("\nLog-likelihood: %s on %d df;  AIC: %s\n",
              format(x$loglik, digits = digits + 3L), x$df,
              format(stats::AIC(x), digits = digits + 3L)))
  if (!x$converged) cat("The fit did not converge.\n")
  invisible(x)
}

summary.latpos <- function(object, type = c("model", "sandwich"), ...) {
  type <- match.arg(type)
  cf <- coef(object)
  V <- vcov(object, type)
  se <- sqrt(diag(V))
  z <- cf / se
  tab <- cbind(Estimate = cf, `Std. Error` = se, `z value` = z,
               `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  structure(list(call = object$call, model = model_line(object),
                 identification = identification_line(object$layout), coefficients = tab,
                 type = type, vcov = V, loglik = object$loglik, df = object$df, nobs = object$nobs,
                 aic = stats::AIC(object), bic = stats::BIC(object),
                 converged = object$converged, iterations = object$iterations,
                 seconds = object$seconds, observations = object$observations,
                 units = object$units, collapsed = object$collapsed, search = object$search),
            class = "summary.latpos")
}

# The covariance the summary's standard errors come from, as vcov() of a
# glm's summary gives it.
vcov.summary.latpos <- function(object, ...) object$vcov

# What the global search found, in a line: the starts screened and refined,
# how many of those converged to the best log-likelihood, and what became of
# the others; for a fit from a given start, that it had one.
search_line <- function(search) {
  if (is.null(search)) return("Start: given (no search)")
  at <- reached_best(search$values)
  lower <- search$values[!at & search$converged]
  stopped <- sum(!search$converged & !at)
  paste0(sprintf("Search: %d start%s, %d refined%s; %d converged to the best log-likelihood",
                 search$starts, if (search$starts == 1L) "" else "s", search$refined,
                 if (search$sample) " on a sample of the data" else "", search$reached),
         if (length(lower)) sprintf(", %d to lower maxima (%s)", length(lower),
                                    lower_maxima(lower, digits = 8)),
         if (stopped) sprintf(", %d stopped below it (running off, or behind)", stopped),
         rivals_line(search$rivals),
         if (!is.null(search$sample_best))
           sprintf(paste0("; made again on all the data, where the best start of a search on a",
                          " sample stopped without converging at %s"),
                   format(search$sample_best, digits = 10)))
}

# The fits from starts the data ranked above a sample's best (finish_fit()),
# where there were any: what they and the sample's best reached on all the
# data.
rivals_line <- function(rivals) {
  if (is.null(rivals)) return(NULL)
  n <- length(rivals$values) - 1L
  sprintf("; on all the data, the sample's best and %d start%s the data ranked above it reached %s",
          n, if (n == 1L) "" else "s",
          paste0(format(rivals$values, digits = 10),
                 ifelse(rivals$converged, "", " (not converged)"), collapse = ", "))
}

print.summary.latpos <- function(x, digits = max(3L, getOption("digits") - 3L),
                                 signif.stars = getOption("show.signif.stars"), ...) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat(x$model, "\n", sep = "")
  cat(sprintf("%s observations%s%s\n\n", format(x$nobs, scientific = FALSE),
              if (x$nobs != x$observations) sprintf(" in %d rows", x$observations) else "",
              if (x$collapsed) sprintf(", %d distinct covariate rows", x$units) else ""))
  cat("Coefficients:\n")
  stats::printCoefmat(x$coefficients, digits = digits, signif.stars = signif.stars,
                      na.print = "NA", ...)
  cat("\nIdentified by: ", x$identification, "\n", sep = "")
  cat("Standard errors: ", if (x$type == "model") "inverse expected information"
      else "robust sandwich (outer products of the observations' scores)", "\n", sep = "")
  cat(sprintf("\nLog-likelihood: %s on %d df,  AIC: %s,  BIC: %s\n",
              format(x$loglik, digits = digits + 3L), x$df,
              format(x$aic, digits = digits + 3L), format(x$bic, digits = digits + 3L)))
  cat(sprintf("Scoring %s after %d iteration%s (%.2f s)\n",
              if (x$converged) "converged" else "did NOT converge", x$iterations,
              if (x$iterations == 1L) "" else "s", x$seconds))
  cat(search_line(x$search), "\n", sep = "")
  invisible(x)
}

# ---- likelihood-ratio tests -----------------------------------------------

# Stops unless fit b was fitted to the data of fit a, naming what differs:
# the categories, the rows, the response, the weights, or a covariate (or
# position) column the two have in common (see data_fingerprint()).
check_same_data <- function(a, b, i) {
  differs <- function(what) stop(sprintf("the models were not fitted to the same data: %s",
                                         what), call. = FALSE)
  if (!identical(a$categories, b$categories))
    differs(sprintf("the categories of model %d differ from those of model 1", i))
  fa <- a$fingerprint
  fb <- b$fingerprint
  rows <- c(if (is.null(fa)) a$observations else fa$rows,
            if (is.null(fb)) b$observations else fb$rows)
  if (rows[1L] != rows[2L])
    differs(sprintf("model %d has %d observations, model 1 %d", i, rows[2L], rows[1L]))
  if (is.null(fa) || is.null(fb)) return(invisible(TRUE))
  if (!identical(fa$response, fb$response))
    differs(sprintf("the response of model %d differs from that of model 1", i))
  if (!identical(fa$weights, fb$weights))
    differs(sprintf("the weights of model %d differ from those of model 1", i))
  shared <- intersect(colnames(fa$x), colnames(fb$x))
  bad <- shared[!vapply(shared, function(v) identical(fa$x[, v], fb$x[, v]), NA)]
  if (length(bad))
    differs(sprintf("%s of model %d differs from that of model 1", sQuote(bad[1L], FALSE), i))
  invisible(TRUE)
}

# Whether the family of fit a lies within that of fit b: as many dimensions
# or fewer, intercepts only if b has them, and its covariates among b's (or
# the same known positions: their values were compared by check_same_data()).
nested_in <- function(a, b) {
  a$known == b$known && a$K <= b$K && (!a$intercepts || b$intercepts) &&
    (a$known || all(a$layout$covariates %in% b$layout$covariates))
}

anova.latpos <- function(object, ..., test = c("Chisq", "none")) {
  test <- match.arg(test)
  fits <- c(list(object), list(...))
  if (length(fits) < 2L)
    stop("anova() of latent-position fits compares two or more nested fits", call. = FALSE)
  if (!all(vapply(fits, inherits, NA, "latpos")))
    stop("every model given to anova() must be a latpos fit", call. = FALSE)
  for (i in seq_along(fits)[-1L]) check_same_data(object, fits[[i]], i)
  fits <- fits[order(vapply(fits, function(f) f$df, 0L))]
  ll <- vapply(fits, function(f) f$loglik, 0)
  df <- vapply(fits, function(f) f$df, 0L)
  tab <- data.frame(
    K = vapply(fits, function(f) f$K, 0L),
    Df = df, logLik = ll,
    AIC = vapply(fits, stats::AIC, 0), BIC = vapply(fits, stats::BIC, 0),
    `LR stat.` = c(NA, 2 * diff(ll)), `Df diff` = c(NA, diff(df)),
    check.names = FALSE)
  nested <- c(NA, vapply(seq_along(fits)[-1L], function(i)
    nested_in(fits[[i - 1L]], fits[[i]]), NA))
  apart <- which(!nested[-1L]) + 1L
  if (length(apart))
    warning(sprintf(paste("models %s are not nested (the larger does not contain the",
                          "smaller): no likelihood-ratio test between them; compare their",
                          "AIC or BIC"), paste(apart - 1L, "and", apart, collapse = ", ")),
            call. = FALSE)
  if (test == "Chisq") {
    p <- stats::pchisq(tab$`LR stat.`[-1L], tab$`Df diff`[-1L], lower.tail = FALSE)
    tab$`Pr(>Chi)` <- c(NA, ifelse(tab$`Df diff`[-1L] > 0 & nested[-1L], p, NA))
  }
  rownames(tab) <- seq_along(fits)
  forms <- vapply(fits, function(f) paste(deparse(f$formula), collapse = " "), "")
  ints <- vapply(fits, function(f) f$intercepts, NA)
  heading <- c("Likelihood-ratio tests of latent-position models\n",
               paste0(seq_along(fits), ": ", forms, ", K = ", tab$K,
                      ifelse(ints, ", with intercepts", ""), collapse = "\n"), "\n")
  structure(tab, heading = heading, class = c("anova", "data.frame"))
}
