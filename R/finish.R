# The end of a fit: scoring from the start to the maximum, confirmed at the
# point returned, the final evaluation in the reported constraints, the
# warnings a user must see (diagnose.R names their causes) and the
# covariance matrices. Scoring is in scoring.R, the start in start.R and
# search.R.

# The fit from psi (in the reported layout lay, or in the working chart
# lay_w): scoring in the working chart, then the final evaluation in the
# reported constraints and orientation, with the warnings a user must see
# and the covariance matrices. Convergence is confirmed at the point
# returned, with the data's own information: steps taken with a sample's
# information, or a last step whose chart change moved the rounding, have
# converged only if the final evaluation says so too; otherwise scoring goes
# on with the information of all the data. `search` is what the global search
# found (search.R), reported with the fit.
finish_fit <- function(ev, psi, lay, lay_w, control, search = NULL) {
  if (!identical(names(psi), lay_w$labels)) psi <- change_chart(lay, lay_w, psi)
  sampled <- !is.null(ev$ratio)
  watch <- identification_watch(lay_w)
  sc <- fisher_scoring(ev, balance(lay_w, psi), lay_w, control, sampled, watch)
  sc$watch <- watch
  # with covariates and intercepts the report is the balanced form itself
  if (lay_w$free && lay_w$intercepts) lay <- lay_w
  report <- function(psi)
    if (lay$free) balance(lay, psi) else orient(lay, change_chart(lay_w, lay, psi))
  psi <- report(sc$psi)
  fin <- ev$eval(psi, "final", lay)
  for (round in 1:2) {
    if (!sc$converged || !is.finite(fin$ll) || confirmed(fin, lay, psi, ev$weight, control))
      break
    used <- nrow(sc$history) - 1L
    more <- fisher_scoring(ev, sc$psi, lay_w,
                           utils::modifyList(control, list(maxit = max(1L, control$maxit - used))),
                           watch = watch)
    more$history <- history_join(sc$history, more$history)
    more$watch <- watch
    sc <- more
    psi <- report(sc$psi)
    fin <- ev$eval(psi, "final", lay)
    if (round == 2L && sc$converged && !confirmed(fin, lay, psi, ev$weight, control)) {
      sc$converged <- FALSE
      sc$reason <- "unconfirmed"
    }
  }
  # the final evaluation had the progress bar of the loop's, if they were slow
  ev$show_progress(FALSE)
  iterations <- nrow(sc$history) - 1L
  warn_fit(sc, fin, lay, psi, control, iterations)
  if (!is.null(search)) warn_search(search)
  cv <- covariances(lay, psi, fin)
  st <- unpack(lay, psi)
  list(coefficients = stats::setNames(psi, lay$labels), A = st$A, Gamma = st$Gamma,
       alpha = if (lay$intercepts) st$alpha, loglik = fin$ll,
       score = stats::setNames(fin$score, lay$labels), info = cv$info, vcov = cv$V,
       vcov_sandwich = cv$Vs, df = cv$df, layout = lay, converged = sc$converged,
       iterations = iterations, history = sc$history, search = search)
}

# Convergence at the final evaluation fin (at psi, in layout lay): the
# criterion of scoring, at a maximum.
confirmed <- function(fin, lay, psi, W, control) {
  b <- tryCatch(step_basis(fin, lay, control, psi), error = function(e) NULL)
  d <- if (!is.null(b)) tryCatch(newton_step(b), error = function(e) NULL)
  !is.null(d) && small_gain(b, d, W, control$epsilon) && is.null(saddle_direction(b))
}

# The covariance matrices of psi: the inverse expected information and the
# sandwich V J V with the sandwich middle J. In the balanced form, whose
# coordinates are not all free, the information is inverted in the
# complement of the directions that change no probability, G = Q (Q'IQ)^-1
# Q', and carried to the balanced coordinates by the derivative of balance(),
# which takes those directions to zero: V = D G D'.
covariances <- function(lay, psi, fin) {
  info <- (fin$info + t(fin$info)) / 2
  J <- if (is.null(fin$info_v)) info else (fin$info_v + t(fin$info_v)) / 2
  inverse <- function(I) tryCatch(chol2inv(chol(I)), error = function(e) NULL)
  df <- lay$q
  if (lay$free_dirs == 0L) {
    V <- inverse(info)
    D <- diag(lay$q)
    G <- V
  } else {
    qn <- qr(null_directions(lay, psi))
    Q <- qr.Q(qn, complete = TRUE)[, -seq_len(qn$rank), drop = FALSE]
    df <- lay$q - qn$rank
    Vq <- inverse(crossprod(Q, info %*% Q))
    G <- if (!is.null(Vq)) Q %*% Vq %*% t(Q)
    h <- 1e-6 * pmax(abs(psi), 1)
    D <- vapply(seq_along(psi), function(k) {
      e <- replace(numeric(length(psi)), k, h[k])
      (balance(lay, psi + e) - balance(lay, psi - e)) / (2 * h[k])
    }, numeric(lay$q))
  }
  if (is.null(G)) {
    warning("the information matrix is singular at the solution: no standard errors",
            call. = FALSE)
    V <- Vs <- matrix(NA_real_, lay$q, lay$q)
  } else {
    V <- D %*% G %*% t(D)
    Vs <- D %*% G %*% J %*% G %*% t(D)
  }
  dimnames(V) <- dimnames(Vs) <- dimnames(info) <- list(lay$labels, lay$labels)
  list(V = V, Vs = Vs, info = info, df = as.integer(df))
}
