# Fisher scoring and Newton's steps with step halving and damping, from the
# evaluator's pieces (evaluator.R, cluster.R) in a layout of layout.R.

# What the observed information adds to the expected one: minus the sum of
# r_ij d2 eta(i, j) / d psi2, r the residuals of the score. Of
#   eta = alpha_j - 0.5 ||A_j||^2 + A_j' Gamma' z_i - 0.5 ||Gamma' z_i||^2
# only d2 / dA_j dA_j' = -I and d2 / dA(j,k) dGamma(p,l) = z_ip [k = l] survive
# the sum over j (sum_j r_ij = 0 removes what is constant over j), so the
# residuals by category, rsum_j = sum_i r_ij, and rz = sum_i r_ij z_i are all
# it takes. Returns the matrix sum_ij r_ij d2 eta / d psi2.
curvature <- function(lay, rsum, rz) {
  H <- matrix(0, lay$q, lay$q)
  CA <- lay$C_A
  H[lay$iA, lay$iA] <- -crossprod(CA, rep(rsum, lay$K) * CA)
  if (!lay$known && lay$nG) {
    F <- kronecker(diag(lay$K), rz)[, which(lay$gfree), drop = FALSE]
    HAG <- crossprod(CA, F)
    H[lay$iA, lay$iG] <- HAG
    H[lay$iG, lay$iA] <- t(HAG)
  }
  H
}

# The step: Newton's, from the observed information, where that is positive
# definite; Fisher scoring's, from the expected information, otherwise (or
# always, with information = "expected"). In a chart with directions that
# change no probability (the working chart), the step is taken in their
# orthogonal complement, where the information is non-singular.
newton_step <- function(cur, lay, control, psi, damping = 0) {
  Q <- NULL
  if (lay$free_dirs > 0L) {
    qn <- qr(null_directions(lay, psi))
    Q <- qr.Q(qn, complete = TRUE)[, -seq_len(qn$rank), drop = FALSE]
  }
  within <- function(H) if (is.null(Q)) H else crossprod(Q, H %*% Q)
  score <- if (is.null(Q)) cur$score else as.vector(crossprod(Q, cur$score))
  d <- NULL
  if (damping > 0) {
    # Levenberg-Marquardt: the expected information plus damping times its
    # average diagonal, which turns the step towards the score (and shortens
    # it) as damping grows
    I <- within(cur$info)
    I <- (I + t(I)) / 2
    d <- scoring_step(I + diag(damping * mean(diag(I)), nrow(I)), score)
  } else if (control$information == "observed") {
    obs <- within(cur$info - curvature(lay, cur$rsum, cur$rz))
    obs <- (obs + t(obs)) / 2
    R <- tryCatch(chol(obs), error = function(e) NULL)
    if (!is.null(R) && min(diag(R)) > sqrt(max(abs(diag(obs)))) * 1e-7)
      d <- backsolve(R, forwardsolve(t(R), score))
  }
  if (is.null(d)) d <- scoring_step(within(cur$info), score)
  if (is.null(Q)) d else as.vector(Q %*% d)
}

# Solves info %*% delta = score by Cholesky; a matrix that is not positive
# definite (a degenerate configuration on the way) gets a growing ridge.
scoring_step <- function(info, score) {
  info <- (info + t(info)) / 2
  ridge <- 0
  top <- max(abs(diag(info)), .Machine$double.xmin)
  for (attempt in 0:12) {
    R <- tryCatch(chol(info + diag(ridge, nrow(info))), error = function(e) NULL)
    if (!is.null(R) && min(diag(R)) > sqrt(top) * 1e-7)
      return(backsolve(R, forwardsolve(t(R), score)))
    ridge <- if (ridge == 0) 1e-10 * top else ridge * 10
  }
  stop("the information matrix is singular: the parameters are not identified here",
       call. = FALSE)
}

# Maximises the log-likelihood from psi (in the layout lay). Each iteration
# solves the scoring equations and halves the step until the log-likelihood
# does not fall. Converged when the predicted gain score' info^-1 score
# (twice the gain of a quadratic model) is below epsilon (|loglik| + 1); that
# last small step is taken too. The full step is evaluated with its score
# and information at once, since it is almost always taken; halved and
# damped steps are tried on the log-likelihood alone. With `sampled`, the
# log-likelihood, the score and the curvature come from all the data and the
# expected information from the evaluator's sample, scaled by its share of
# the weight: Newton's steps then converge at a rate of about the sample's
# relative error, sqrt(q / rows), for a fraction of the work.
fisher_scoring <- function(ev, psi, lay, control, sampled = FALSE) {
  timed_eval <- function(psi, what) {
    t1 <- proc.time()[["elapsed"]]
    out <- ev$eval(psi, if (sampled && what == "score") "gradient" else what, lay)
    if (sampled && what == "score" && is.finite(out$ll))
      out$info <- ev$ratio * ev$eval(psi, "score", lay, sample = TRUE)$info
    if (control$trace) ev$show_progress(proc.time()[["elapsed"]] - t1 > control$progress_after)
    out
  }
  t0 <- proc.time()[["elapsed"]]
  cur <- timed_eval(psi, "score")
  if (!is.finite(cur$ll))
    stop("the log-likelihood is not finite at the start; give 'start'", call. = FALSE)
  hist <- data.frame(iter = 0L, loglik = cur$ll, step = NA_real_, halvings = NA_integer_,
                     damping = NA_real_, delta = NA_real_, score = sqrt(sum(cur$score^2)),
                     seconds = proc.time()[["elapsed"]] - t0)
  if (control$trace) trace_line(hist[1L, ], header = TRUE)
  converged <- FALSE
  stalled <- FALSE
  path <- list(psi)
  at <- trial <- NULL  # the last step tried: its point and pieces
  for (it in seq_len(control$maxit)) {
    t_it <- proc.time()[["elapsed"]]
    delta <- newton_step(cur, lay, control, psi)
    step <- 1
    halvings <- 0L
    damping <- NA_real_
    if (small_gain(cur, delta, control)) {
      converged <- TRUE
    } else {
      # a fall within the rounding of the log-likelihood is no fall
      floor_ll <- cur$ll - 1e-12 * abs(cur$ll)
      # the step d tried at its balanced point, where it is taken
      rises <- function(d, what = "ll") {
        at <<- balance(lay, psi + d)
        trial <<- timed_eval(at, what)
        is.finite(trial$ll) && trial$ll >= floor_ll
      }
      newton <- delta
      full <- rises(delta, "score")
      ok <- full
      while (!ok) {
        # a step that three halvings do not save points along a direction the
        # information hardly sees: damped steps first, then more halvings
        if (halvings == 3L && is.na(damping)) {
          for (lambda in 10^seq(-2, 6)) {
            d <- newton_step(cur, lay, control, psi, damping = lambda)
            if (rises(d)) {
              damping <- lambda
              delta <- d
              step <- 1
              break
            }
          }
          if (!is.na(damping)) break
          damping <- 0
        }
        if (halvings == control$max_halvings) {
          stalled <- TRUE
          break
        }
        step <- step / 2
        halvings <- halvings + 1L
        delta <- newton
        ok <- rises(step * delta)
      }
      if (stalled) break
    }
    psi <- if (converged) balance(lay, psi + delta) else at
    path[[length(path) + 1L]] <- psi
    if (converged) break
    cur <- if (full) trial else timed_eval(psi, "score")
    hist[nrow(hist) + 1L, ] <- list(it, cur$ll, step, halvings,
                                    if (isTRUE(damping > 0)) damping else NA_real_,
                                    step * sqrt(sum(delta^2)), sqrt(sum(cur$score^2)),
                                    proc.time()[["elapsed"]] - t_it)
    if (control$trace) trace_line(hist[nrow(hist), ])
  }
  list(psi = psi, converged = converged, stalled = stalled, history = hist, path = path,
       last = cur)
}

# The convergence criterion: the predicted gain of the step delta from the
# pieces cur is within epsilon (|loglik| + 1).
small_gain <- function(cur, delta, control)
  sum(cur$score * delta) < control$epsilon * (abs(cur$ll) + 1)

trace_line <- function(h, header = FALSE) {
  if (header)
    cat(sprintf("%4s %16s %8s %10s %12s %9s\n", "iter", "log-likelihood", "step",
                "|delta|", "|score|", "time (s)"))
  cat(sprintf("%4d %16.6f %8s %10s %12.4e %9.2f\n", h$iter, h$loglik,
              if (!is.na(h$damping)) sprintf("d%.0e", h$damping)
              else if (is.na(h$step)) "" else format(h$step, digits = 4),
              if (is.na(h$delta)) "" else sprintf("%10.3e", h$delta), h$score, h$seconds))
  utils::flush.console()
}
