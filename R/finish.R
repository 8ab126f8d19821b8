# The end of a fit: the final evaluation in the reported constraints, the
# warnings a user must see and the covariance matrices.

# The fit from psi (in the reported layout lay, or in the working chart
# lay_w when it comes from the default start): scoring in the working chart,
# then the final evaluation in the reported constraints and orientation, with
# the warnings a user must see and the covariance matrices. Steps taken with
# a sample's information have converged only if the data's own information
# at the end says so too; otherwise scoring goes on with it.
finish_fit <- function(ev, psi, lay, lay_w, control) {
  if (!identical(names(psi), lay_w$labels)) psi <- change_chart(lay, lay_w, psi)
  sampled <- !is.null(ev$ratio)
  sc <- fisher_scoring(ev, balance(lay_w, psi), lay_w, control, sampled)
  # with covariates and intercepts the report is the balanced form itself
  if (lay_w$free && lay_w$intercepts) lay <- lay_w
  report <- function(psi)
    if (lay$free) balance(lay, psi) else orient(lay, change_chart(lay_w, lay, psi))
  psi <- report(sc$psi)
  fin <- ev$eval(psi, "final", lay)
  if (sampled && sc$converged && is.finite(fin$ll) &&
      !small_gain(fin, newton_step(fin, lay, control, psi), control)) {
    used <- nrow(sc$history) - 1L
    more <- fisher_scoring(ev, sc$psi, lay_w,
                       utils::modifyList(control, list(maxit = max(1L, control$maxit - used))))
    h <- more$history[-1L, , drop = FALSE]
    h$iter <- h$iter + used
    sc <- list(psi = more$psi, converged = more$converged, stalled = more$stalled,
               history = rbind(sc$history, h), path = c(sc$path, more$path[-1L]))
    psi <- report(sc$psi)
    fin <- ev$eval(psi, "final", lay)
  }
  # the final evaluation had the progress bar of the loop's, if they were slow
  ev$show_progress(FALSE)
  iterations <- nrow(sc$history) - 1L
  why <- paste("(a category never observed, separated data, or more dimensions",
               "than the data support?)")
  if (sc$stalled)
    warning(sprintf(paste("step halving could not increase the log-likelihood at",
                          "iteration %d: the fit did not converge; it may run off towards",
                          "infinity %s"), iterations + 1L, why), call. = FALSE)
  else if (!sc$converged)
    warning(sprintf(paste("the fit did not converge in %d iterations; it may run off",
                          "towards infinity %s"), control$maxit, why), call. = FALSE)
  if (fin$n_one > 0 || fin$n_zero > 0)
    warning(paste("fitted probabilities numerically 0 or 1 occurred: the fit runs off",
                  "towards infinity", why), call. = FALSE)
  cv <- covariances(lay, psi, fin)
  st <- unpack(lay, psi)
  list(coefficients = stats::setNames(psi, lay$labels), A = st$A, Gamma = st$Gamma,
       alpha = if (lay$intercepts) st$alpha, loglik = fin$ll,
       score = stats::setNames(fin$score, lay$labels), info = cv$info, vcov = cv$V,
       vcov_sandwich = cv$Vs, df = cv$df, layout = lay, converged = sc$converged,
       iterations = iterations, history = sc$history, path = sc$path)
}

# The covariance matrices of psi: the inverse expected information V and
# the robust sandwich V J V, J the outer products of the observations'
# scores (fin$meat). In the balanced form, whose coordinates are not all
# free, the information is inverted in the complement of the directions that
# change no probability, G = Q (Q'IQ)^-1 Q', and carried to the balanced
# coordinates by the derivative D of balance(), which takes those directions
# to zero: V = D G D'. Every observation's score is orthogonal to them too,
# and D' (a projection, as balance() is) leaves such vectors as they are, so
# V J V = D G J G D': the sandwich built on the bread V, as the sandwich
# package builds it.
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
    Vs <- V %*% J %*% V
  }
  dimnames(V) <- dimnames(Vs) <- dimnames(info) <- list(lay$labels, lay$labels)
  list(V = V, Vs = Vs, info = info, df = as.integer(df))
}
