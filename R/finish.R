# The end of a fit: scoring from the start to the maximum, confirmed at the
# point returned, the final evaluation in the reported constraints, the
# warnings a user must see (diagnose.R names their causes) and the
# covariance matrices. Scoring is in scoring.R, the start in start.R and
# search.R.

# The fit from psi (in the reported layout lay, or in the working chart
# lay_w): scoring in the working chart, then the final evaluation in the
# reported constraints and orientation, with the warnings a user must see and
# the covariance matrices. Convergence is confirmed at the point returned,
# with the data's own information: steps taken with a sample's information
# have converged only if the final evaluation says so too; otherwise scoring
# goes on with the information of all the data. The last Newton step is
# evaluated only by the final evaluation (final_point()). `search` is what the
# global search found (search.R), reported with the fit.
finish_fit <- function(ev, psi, lay, lay_w, control, search = NULL, again = NULL) {
  if (!identical(names(psi), lay_w$labels)) psi <- change_chart(lay, lay_w, psi)
  # with covariates and intercepts the report is the balanced form itself
  lay_r <- if (lay_w$free && lay_w$intercepts) lay_w else lay
  report <- function(psi)
    if (lay_r$free) balance(lay_r, psi) else orient(lay_r, change_chart(lay_w, lay_r, psi))
  end <- fit_from(ev, psi, lay_w, lay_r, report, control)
  fallback <- utils::modifyList(control, list(maxit = min(control$maxit, fallback_steps)))
  # a start from a sample's search that does not converge on all the data
  # (other than along a direction the data do not determine, which no start
  # mends) gives way to the search's next ones, for a few iterations each,
  # where one does better (better_end())
  for (alt in utils::head(search$others, fallback_starts)) {
    if (end$sc$converged || !is.null(end$sc$reason)) break
    if (control$trace) cat("From the search's next start:\n")
    other <- fit_from(ev, alt, lay_w, lay_r, report, fallback)
    if (better_end(other, end)) end <- other
  }
  # a sample's best that stops on all the data along a direction they
  # hardly determine, running off nowhere, may owe its basin to the sample:
  # an extreme unit in it weighs as much as the units it stands for, and
  # can make a ridge the sample's best where the data have a finite maximum
  # elsewhere; the search is made again on all the data (`again`), and its
  # fit taken where it does better (better_end())
  if (!is.null(again) && on_ridge(end, lay_r)) {
    if (control$trace) cat("The sample's best stopped on all the data: the search again on all of it:\n")
    found <- again()
    other <- fit_from(ev, found$psi, lay_w, lay_r, report, control)
    if (better_end(other, end)) {
      found$psi <- NULL
      found$sample_best <- end$fin$ll * (if (is.null(ev$factor)) 1 else ev$factor)
      search <- found
      end <- other
    }
  }
  # where a sample's search was inconclusive and the data rank other points
  # above its best, the best of those are fitted for as many iterations;
  # one that converges higher is the fit, and any that converges to a
  # lower maximum leaves it in doubt (warn_rivals())
  tried <- list()
  if (end$sc$converged)
    for (alt in utils::head(search$rival_starts, fallback_starts)) {
      if (control$trace) cat("From a start the data rank above the sample's best:\n")
      other <- fit_from(ev, alt, lay_w, lay_r, report, fallback)
      higher <- other$sc$converged && isTRUE(other$fin$ll > end$fin$ll)
      tried[[length(tried) + 1L]] <- if (higher) end else other
      if (higher) end <- other
    }
  sc <- end$sc
  psi <- end$psi
  fin <- end$fin
  lay <- lay_r
  # the final evaluation had the progress bar of the loop's, if they were slow
  ev$show_progress(FALSE)
  iterations <- nrow(sc$history) - 1L
  warn_fit(sc, fin, lay, psi, control, iterations, ev$weight)
  warn_flat_maximum(sc, fin, lay, psi)
  rivals <- if (length(tried)) rival_ends(tried, fin, ev$factor)
  if (!is.null(search)) warn_search(search, rivals, sc$converged)
  warn_rivals(rivals)
  cv <- covariances(lay, psi, fin)
  st <- unpack(lay, psi)
  search$others <- search$rival_starts <- NULL
  if (!is.null(rivals)) search$rivals <- rivals
  list(coefficients = stats::setNames(psi, lay$labels), A = st$A, Gamma = st$Gamma,
       alpha = if (lay$intercepts) st$alpha, loglik = fin$ll,
       score = stats::setNames(fin$score, lay$labels), info = cv$info, vcov = cv$V,
       vcov_sandwich = cv$Vs, df = cv$df, layout = lay, converged = sc$converged,
       iterations = iterations, history = sc$history, search = search)
}

# Whether the end of a fit from another start (fit_from()'s) is to replace
# the end of one that did not converge: where it ends higher, or converges
# no lower (within the log-likelihood's rounding). A maximum below a point
# already reached is not the maximum, however well it converged.
better_end <- function(other, end) {
  ll <- end$fin$ll
  isTRUE(other$fin$ll > ll) || !is.finite(ll) && is.finite(other$fin$ll) ||
    other$sc$converged && isTRUE(other$fin$ll >= ll - rounding_slack * abs(ll))
}

# Whether the end of a fit (fit_from()'s, in layout lay) stopped without
# converging along a direction the data hardly determine (the conic
# direction, or one the information hardly sees) with no sign of running
# off: no fitted probability at 0 or 1 and no parameter far beyond the
# others.
on_ridge <- function(end, lay) {
  if (end$sc$converged || is.null(end$sc$reason)) return(FALSE)
  end$sc$reason == "conic" ||
    (end$sc$reason == "flat" && isTRUE(end$fin$n_one == 0 && end$fin$n_zero == 0) &&
       is.null(far_parameter(lay, end$psi)))
}

# What the search reports of the fits from its rivals (finish_fit()), whose
# final evaluation is fin and the others `tried`: the log-likelihoods they
# reached on all the data (in the data's units, `factor` taking them there;
# the fit's first) and whether they converged.
rival_ends <- function(tried, fin, factor = NULL) {
  f <- if (is.null(factor)) 1 else factor
  list(values = f * c(fin$ll, vapply(tried, function(r) r$fin$ll, 0)),
       converged = c(TRUE, vapply(tried, function(r) r$sc$converged, NA)))
}

# The warning of a search on a sample whose best start and rivals, fitted
# on all the data, converged to distinct maxima (`rivals`, rival_ends(), or
# NULL), of which the fit's is the best. As in the search, a fit that
# stopped short of converging is no evidence of another maximum.
warn_rivals <- function(rivals) {
  if (is.null(rivals)) return(invisible())
  v <- rivals$values
  lower <- v[!reached_best(v) & rivals$converged]
  if (!length(lower)) return(invisible())
  warning(sprintf(paste("the search on a sample of the data was inconclusive: fitted on all",
                        "the data, its best start and the starts the data rank above it",
                        "converged to %s and to lower maxima (%s): the likelihood may have a",
                        "better maximum elsewhere; try a larger 'nstart' or other starts",
                        "('start')"),
                  format(v[1L], digits = 10),
                  lower_maxima(lower)),
          call. = FALSE)
}

# Of the search's other refined starts, how many a fit that does not
# converge from the best may try (on all the data, `fallback_steps`
# iterations each) before it gives up, and of a sample's rivals how many a
# fit that converged tries as long.
fallback_starts <- 2L
fallback_steps <- 20L

# Scoring from psi (in the working chart lay_w) to the final evaluation in
# the reported layout lay_r (report() takes a point there), confirmed as
# finish_fit() says: the scoring (with its watch), the point and its final
# evaluation.
fit_from <- function(ev, psi, lay_w, lay_r, report, control) {
  sampled <- !is.null(ev$ratio)
  watch <- identification_watch(lay_w, stall_floor)
  # the watch reads the information, which a sample gives only roughly
  sc <- fisher_scoring(ev, balance(lay_w, psi), lay_w, control, sampled,
                       if (!sampled) watch)
  end <- final_point(ev, sc, lay_r, report, control$trace)
  for (round in 1:2) {
    if (!end$sc$converged || !is.finite(end$fin$ll) ||
        confirmed(end$fin, lay_r, end$psi, ev$weight, control))
      break
    used <- nrow(end$sc$history) - 1L
    more <- fisher_scoring(ev, end$sc$psi, lay_w,
                           utils::modifyList(control, list(maxit = max(1L, control$maxit - used))),
                           watch = watch)
    more$history <- history_join(end$sc$history, more$history)
    end <- final_point(ev, more, lay_r, report, control$trace)
    if (round == 2L && end$sc$converged &&
        !confirmed(end$fin, lay_r, end$psi, ev$weight, control)) {
      end$sc$converged <- FALSE
      end$sc$reason <- "unconfirmed"
    }
  }
  end$sc$watch <- watch
  end
}

# The final evaluation of scoring sc, in the reported layout lay (report()
# takes a point of the working chart there): at the last Newton step that
# converged scoring proposed, where it does not lower the log-likelihood
# (beyond its rounding), which the history then records; otherwise at the
# last point evaluated.
final_point <- function(ev, sc, lay, report, trace = FALSE) {
  if (!is.null(sc$proposed)) {
    t0 <- proc.time()[["elapsed"]]
    psi <- report(sc$proposed)
    fin <- ev$eval(psi, "final", lay)
    if (is.finite(fin$ll) && fin$ll >= sc$last$ll - rounding_slack * abs(sc$last$ll)) {
      f <- if (is.null(ev$factor)) 1 else ev$factor
      h <- sc$history
      row <- h[nrow(h), ]
      row[c("iter", "loglik", "step", "halvings", "damping", "delta", "score", "seconds")] <-
        list(row$iter + 1L, f * fin$ll, 1, 0L, NA_real_, sqrt(sum((sc$proposed - sc$psi)^2)),
             f * sqrt(sum(fin$score^2)), proc.time()[["elapsed"]] - t0)
      if (trace) trace_line(row)
      sc$history <- rbind(h, row)
      sc$psi <- sc$proposed
      return(list(sc = sc, psi = psi, fin = fin))
    }
  }
  psi <- report(sc$psi)
  list(sc = sc, psi = psi, fin = ev$eval(psi, "final", lay))
}

# Convergence at the final evaluation fin (at psi, in layout lay): the
# criterion of scoring, at a maximum.
confirmed <- function(fin, lay, psi, W, control) {
  b <- tryCatch(step_basis(fin, lay, control, psi), error = function(e) NULL)
  d <- if (!is.null(b)) tryCatch(newton_step(b), error = function(e) NULL)
  !is.null(d) && small_gain(b, d, W, control$epsilon) && is.null(saddle_direction(b))
}

# The covariance matrices of psi: the inverse expected information V and
# the robust sandwich V J V, J the outer products of the observations'
# scores (fin$meat). In the balanced form, whose coordinates are not all
# free, the information is inverted in the complement of the directions that
# change no probability, G = Q (Q'IQ)^-1 Q', and carried to the balanced
# coordinates by the derivative D of balance() (balance_jacobian()), which
# takes those directions to zero: V = D G D'. Every observation's score is
# orthogonal to them too, and D' (a projection, as balance() is) leaves such
# vectors as they are, so V J V = D G J G D': the sandwich built on the bread
# V, as the sandwich package builds it.
covariances <- function(lay, psi, fin) {
  info <- (fin$info + t(fin$info)) / 2
  J <- (fin$meat + t(fin$meat)) / 2
  inverse <- function(I) tryCatch(chol2inv(chol(I)), error = function(e) NULL)
  df <- lay$q
  if (lay$free_dirs == 0L) {
    V <- inverse(info)
    D <- diag(lay$q)
    G <- V
  } else {
    Q <- null_complement(lay, psi)
    df <- ncol(Q)
    Vq <- inverse(crossprod(Q, info %*% Q))
    G <- if (!is.null(Vq)) Q %*% Vq %*% t(Q)
    D <- balance_jacobian(lay, psi)
  }
  if (is.null(G)) {
    warning("the information matrix is singular at the solution: no standard errors",
            call. = FALSE)
    V <- Vs <- matrix(NA_real_, lay$q, lay$q)
  } else {
    V <- D %*% G %*% t(D)
    Vs <- V %*% J %*% V
  }
  dimnames(V) <- dimnames(Vs) <- dimnames(info) <- list(lay$labels, lay$labels)
  list(V = V, Vs = Vs, info = info, df = as.integer(df))
}
