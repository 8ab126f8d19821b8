# Data frames of a fit for the generics package's tidy(), glance() and
# augment(), as broom gives them for other models: built from the methods of
# methods.R and the standard errors of predict.R.

# One row per coefficient: term, estimate, std.error, statistic (z),
# p.value, and with conf.int the Wald interval; type chooses the covariance.
tidy.latpos <- function(x, conf.int = FALSE, conf.level = 0.95, type = c("model", "sandwich"),
                        ...) {
  type <- match.arg(type)
  tab <- summary(x, type = type)$coefficients
  out <- data.frame(term = rownames(tab), estimate = tab[, 1L], std.error = tab[, 2L],
                    statistic = tab[, 3L], p.value = tab[, 4L], stringsAsFactors = FALSE)
  if (isTRUE(conf.int)) {
    ci <- stats::confint(x, level = conf.level, type = type)
    out$conf.low <- ci[, 1L]
    out$conf.high <- ci[, 2L]
  }
  rownames(out) <- NULL
  out
}

# One row of the fit's statistics.
glance.latpos <- function(x, ...) {
  data.frame(logLik = x$loglik, AIC = stats::AIC(x), BIC = stats::BIC(x),
             deviance = deviance.latpos(x), df = x$df, nobs = stats::nobs(x), K = x$K,
             intercepts = x$intercepts, converged = x$converged, iterations = x$iterations)
}

# The data with the most probable category (.fitted), the probability of
# each category (.prob_<category>) and with se_fit their standard errors
# (.se_<category>): of newdata, or of the fitted data (the model frame, or
# `data` with a row for each fitted observation or for each row before
# missing values were dropped, which get NA). `...` goes to predict(): the
# new observations' `positions` of a fit at known positions.
augment.latpos <- function(x, data = NULL, newdata = NULL, se_fit = FALSE, ...) {
  if (!is.null(newdata)) {
    base <- as.data.frame(newdata)
    p <- stats::predict(x, newdata, se.fit = isTRUE(se_fit), ...)
    P <- if (isTRUE(se_fit)) p$fit else p
    se <- if (isTRUE(se_fit)) p$se.fit
  } else {
    base <- if (is.null(data)) stats::model.frame(x) else as.data.frame(data)
    rows <- fitted_rows(x)
    P <- probabilities_of(x, rows$x)
    se <- if (isTRUE(se_fit)) probability_se(x, rows$x, x$vcov)
    dropped <- x$na.action
    if (nrow(base) != nrow(P)) {
      if (!length(dropped) || nrow(base) != nrow(P) + length(dropped))
        stop(sprintf(paste("'data' must have a row for each of the %d fitted observations",
                           "(or for each row before missing values were dropped), not %d"),
                     nrow(P), nrow(base)), call. = FALSE)
      P <- stats::naresid(structure(dropped, class = "exclude"), P)
      if (!is.null(se)) se <- stats::naresid(structure(dropped, class = "exclude"), se)
    }
  }
  cls <- x$categories[max.col(replace(P, is.na(P), 0), ties.method = "first")]
  cls[!stats::complete.cases(P)] <- NA
  base$.fitted <- factor(cls, levels = x$categories)
  for (j in seq_along(x$categories)) base[[paste0(".prob_", x$categories[j])]] <- unname(P[, j])
  if (isTRUE(se_fit))
    for (j in seq_along(x$categories)) base[[paste0(".se_", x$categories[j])]] <- unname(se[, j])
  base
}
