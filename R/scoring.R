# Maximising the log-likelihood: Newton's and Fisher scoring's steps with
# step halving and damping, on the evaluator's pieces (evaluator.R,
# cluster.R) in a layout of layout.R.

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
    # d2 eta / dA(j, k) dGamma(c, k) = z_c: rz in the diagonal blocks of a
    # (N K) x (p K) matrix, the free entries' columns of it
    N <- lay$N
    p <- lay$p
    F <- matrix(0, N * lay$K, p * lay$K)
    for (k in seq_len(lay$K)) F[(k - 1L) * N + seq_len(N), (k - 1L) * p + seq_len(p)] <- rz
    if (!all(lay$gfree)) F <- F[, which(lay$gfree), drop = FALSE]
    HAG <- crossprod(CA, F)
    H[lay$iA, lay$iG] <- HAG
    H[lay$iG, lay$iA] <- t(HAG)
  }
  H
}

# Maximises the log-likelihood from psi (in the layout lay) on the
# evaluator ev. Each iteration solves the scoring equations (newton_step())
# and searches along the step (step_search()). Converged when the predicted
# gain score' info^-1 score (twice the gain of a quadratic model) is below
# epsilon times the data's total weight, a criterion that neither the chart
# nor a common factor of the weights changes, at a maximum: a point where
# the observed information has a direction of negative curvature is a
# saddle, which the iterations leave along it (saddle_step()). The point
# returned, psi, is the last one evaluated (its pieces `last`), the best of
# the path; at convergence the last Newton step from it is `proposed`,
# for the caller to take where its evaluation does not lower the
# log-likelihood (see finish_fit()). With `sampled`, the log-likelihood,
# the score and the curvature come from all the data and the expected
# information from the evaluator's sample, scaled by its share of the
# weight: Newton's steps then converge at a rate of about the sample's
# relative error, sqrt(q / rows), for a fraction of the work (the maximum
# is then confirmed on all the data at the end). Stops early, with
# `reason`, where the watch (see identification_watch()) says so, and as
# stalled where steps no longer change the log-likelihood beyond its
# rounding.
fisher_scoring <- function(ev, psi, lay, control, sampled = FALSE, watch = NULL) {
  evaluate <- scoring_evaluation(ev, lay, control, sampled)
  t0 <- proc.time()[["elapsed"]]
  cur <- evaluate(psi, "score")
  if (!is.finite(cur$ll))
    stop("the log-likelihood is not finite at the start of scoring", call. = FALSE)
  hist <- history_table(control$maxit + 1L)
  hist <- history_add(hist, 0L, ev, cur, NULL, proc.time()[["elapsed"]] - t0, control$trace)
  converged <- stalled <- FALSE
  reason <- proposed <- NULL
  first <- "score"  # the first trial's evaluation: with its information where it is likely taken
  idle <- 0L
  trail <- list(psi)  # the last points, for ridge_walk()
  for (it in seq_len(control$maxit)) {
    t_it <- proc.time()[["elapsed"]]
    b <- tryCatch(step_basis(cur, lay, control, psi), error = function(e) NULL)
    delta <- if (!is.null(b)) tryCatch(newton_step(b), error = function(e) NULL)
    if (is.null(delta)) {
      stalled <- TRUE
      reason <- "singular"
      break
    }
    st <- NULL
    if (small_gain(b, delta, ev$weight, control$epsilon)) {
      v <- if (!sampled) saddle_direction(b)
      if (is.null(v)) {
        converged <- TRUE
        proposed <- balance(lay, psi + delta)
        break
      }
      st <- saddle_step(evaluate, cur, psi, v, lay)
      if (is.null(st)) {
        stalled <- TRUE
        reason <- "saddle"
        break
      }
      # a negative curvature that gains no more than the criterion leaves
      # along it is no saddle to leave but a ridge the likelihood all but
      # keeps level on: the value is the maximum's (and finish_fit() says
      # that the data do not determine the point along it)
      if (st$pieces$ll - cur$ll < control$epsilon * ev$weight) {
        converged <- TRUE
        proposed <- balance(lay, psi + delta)
        break
      }
    } else {
      st <- step_search(evaluate, cur, psi, b, delta, lay, control, first)
      if (is.null(st)) {
        stalled <- TRUE
        break
      }
    }
    first <- if (st$step == 1 && is.na(st$damping)) "score" else "ll"
    # the gain Newton's full step predicted, for the watch
    st$predicted <- 0.5 * sum(cur$score * delta)
    # steps that leave the log-likelihood where it was (within its rounding)
    # are no progress: the iterations are at the limit of its precision
    idle <- if (st$pieces$ll > cur$ll + rounding_slack * abs(cur$ll)) 0L else idle + 1L
    trail[[length(trail) + 1L]] <- st$psi
    if (length(trail) > 2L * ridge_span + 1L) trail[[1L]] <- NULL
    # (not from a sample's information, whose steps are rough)
    walk <- if (!sampled) ridge_walk(trail)
    if (!is.null(walk)) {
      further <- ridge_run(evaluate, st, walk, lay, control)
      if (!is.null(further)) {
        st[c("psi", "pieces")] <- further[c("psi", "pieces")]
        trail <- list(st$psi)
      }
    }
    psi <- st$psi
    cur <- if (!is.null(st$pieces$info)) st$pieces else evaluate(psi, "score")
    hist <- history_add(hist, it, ev, cur, st, proc.time()[["elapsed"]] - t_it, control$trace)
    if (idle >= idle_iterations) {
      stalled <- TRUE
      break
    }
    if (!is.null(watch)) {
      reason <- watch(it, psi, cur, st, ev$weight, evaluate)
      if (is.list(reason)) {
        psi <- reason$psi
        cur <- evaluate(psi, "score")
        reason <- NULL
      }
      if (!is.null(reason)) break
    }
  }
  list(psi = psi, converged = converged, stalled = stalled, reason = reason,
       history = history_frame(hist), last = cur, proposed = proposed)
}

# The evaluations of a scoring loop: the pieces at psi ("ll", "score"), the
# information from the evaluator's sample when `sampled`, and the progress
# bar of slow evaluations when tracing. A trial step that falls below
# `floor` is not taken, and with the information from the sample (an
# evaluation of its own) it goes without it.
scoring_evaluation <- function(ev, lay, control, sampled) {
  trace <- control$trace
  function(psi, what, floor = -Inf) {
    if (trace) t1 <- proc.time()[["elapsed"]]
    out <- ev$eval(psi, if (sampled && what == "score") "gradient" else what, lay)
    if (sampled && what == "score" && is.finite(out$ll) && out$ll >= floor)
      out$info <- ev$ratio * ev$eval(psi, "info", lay, sample = TRUE)$info
    if (trace) ev$show_progress(proc.time()[["elapsed"]] - t1 > control$progress_after)
    out
  }
}

# What the steps from the pieces cur (at psi) are made of: in a chart with
# directions that change no probability (the working chart), a basis Q of
# their orthogonal complement, where the information is non-singular; the
# score g, the expected information E and (with information = "observed")
# the observed one O, the expected one less the curvature of the
# predictor, within it; and the Cholesky root of O where O is positive
# definite.
step_basis <- function(cur, lay, control, psi) {
  Q <- if (lay$free_dirs > 0L) null_complement(lay, psi)
  within <- function(H) {
    H <- if (is.null(Q)) H else crossprod(Q, H %*% Q)
    (H + t(H)) / 2
  }
  g <- if (is.null(Q)) cur$score else as.vector(crossprod(Q, cur$score))
  if (!all(is.finite(g)) || !all(is.finite(cur$info)))
    stop("the information matrix is singular: the parameters are not identified here",
         call. = FALSE)
  b <- list(Q = Q, g = g, E = within(cur$info), O = NULL, RO = NULL)
  if (control$information == "observed") {
    b$O <- within(cur$info - curvature(lay, cur$rsum, cur$rz))
    R <- tryCatch(chol(b$O), error = function(e) NULL)
    if (!is.null(R) && min(diag(R)) > sqrt(max(abs(diag(b$O)))) * 1e-7) b$RO <- R
  }
  b
}

# The step from the basis b: Newton's, from the observed information, where
# that is positive definite; Fisher scoring's, from the expected
# information, otherwise (or always, with information = "expected"); with
# `damping`, Levenberg-Marquardt's: the expected information plus damping
# times its average diagonal, which turns the step towards the score (and
# shortens it) as damping grows. In psi's coordinates.
newton_step <- function(b, damping = 0) {
  d <- if (damping > 0)
    scoring_step(b$E + diag(damping * mean(diag(b$E)), nrow(b$E)), b$g)
  else if (!is.null(b$RO)) backsolve(b$RO, forwardsolve(t(b$RO), b$g))
  else scoring_step(b$E, b$g)
  if (is.null(b$Q)) d else as.vector(b$Q %*% d)
}

# Solves info %*% delta = score by Cholesky (metric_root()).
scoring_step <- function(info, score) {
  R <- metric_root(info)
  backsolve(R, forwardsolve(t(R), score))
}

# The Cholesky root R (info = R'R) of an information matrix; a matrix that
# is not positive definite (a degenerate configuration on the way, such as
# a dimension all of whose positions are zero) gets a growing ridge. An
# empty one (at a configuration so degenerate, all positions at the origin,
# that no direction is left to step in) is singular too.
metric_root <- function(info) {
  top <- if (length(info)) max(abs(diag(info))) else 0
  if (!is.finite(top) || top <= 0)
    stop("the information matrix is singular: the parameters are not identified here",
         call. = FALSE)
  ridge <- 0
  for (attempt in 0:12) {
    R <- tryCatch(chol(info + diag(ridge, nrow(info))), error = function(e) NULL)
    if (!is.null(R) && min(diag(R)) > sqrt(top) * 1e-7) return(R)
    ridge <- if (ridge == 0) 1e-10 * top else ridge * 10
  }
  stop("the information matrix is singular: the parameters are not identified here",
       call. = FALSE)
}

# The convergence criterion: the predicted gain of the step delta from the
# basis b, score' delta, within epsilon of the data's total weight W, a
# criterion that neither the chart nor a common factor of the weights
# changes.
small_gain <- function(b, delta, W, epsilon) {
  g <- if (is.null(b$Q)) b$g else as.vector(b$Q %*% b$g)
  sum(g * delta) < epsilon * W
}

# A direction of negative curvature of the log-likelihood at the basis b,
# where the point is a saddle rather than a maximum: the observed
# information's eigenvector of its smallest eigenvalue relative to the
# expected one, where that is below -saddle_tolerance, in psi's coordinates,
# of unit length and signed along the score; NULL at a maximum (or with
# information = "expected").
saddle_tolerance <- 1e-6

saddle_direction <- function(b) {
  if (is.null(b$O) || !is.null(b$RO)) return(NULL)
  RE <- tryCatch(metric_root(b$E), error = function(e) NULL)
  if (is.null(RE)) return(NULL)
  Ri <- backsolve(RE, diag(nrow(RE)))
  Oh <- crossprod(Ri, b$O %*% Ri)
  e <- eigen((Oh + t(Oh)) / 2, symmetric = TRUE)
  r <- length(e$values)
  if (!(e$values[r] < -saddle_tolerance)) return(NULL)
  v <- as.vector(Ri %*% e$vectors[, r])
  if (sum(v * b$g) < 0) v <- -v
  v <- v / sqrt(sum(v^2))
  if (is.null(b$Q)) v else as.vector(b$Q %*% v)
}

# The step search's constants: a fall of the log-likelihood within
# `rounding_slack` of its size is rounding, not a fall (and
# `idle_iterations` steps in a row that gain no more stop the iterations as
# stalled); a step that `halvings_before_damping` halvings do not save
# gives way to damped steps (in the screening at once where the full step
# falls by more than `overshoot` times the gain it predicted, or to a
# log-likelihood that is not finite: the quadratic model is then wrong by
# orders of magnitude at the step's length, as from a crude start, and
# halvings along its direction rarely save it; nearer a maximum, with an
# information from a sample, the direction may be right and only its length
# wrong, which halvings mend), whose damping (a multiple of the information's
# average diagonal) starts at `first_damping` and grows tenfold up to
# `most_damping` while a step falls; where the first damping is taken, a
# tenth of it, down to `least_damping`, while that gains more.
rounding_slack <- 1e-12
idle_iterations <- 3L
halvings_before_damping <- 3L
overshoot <- 100
first_damping <- 1e-2
least_damping <- 1e-12
most_damping <- 1e6

# The search along the step delta from psi (pieces cur, basis b): the full
# step, evaluated with `first` ("score" where it is likely to be taken, so
# that its information comes with it; "ll" otherwise), then halvings until
# the log-likelihood does not fall. A step that halvings_before_damping
# halvings do not save points along a direction the information hardly
# sees, and damped (Levenberg-Marquardt) steps are tried before further
# halvings; with control$damp_overshoot (the search's screening steps from
# crude starts), so is a full step that overshoots (falls by more than
# overshoot times its predicted gain, score' delta / 2), before any
# halving. Every trial is made at its balanced point, where it is taken.
# Gives the point, its pieces, the step length, the halvings, the damping
# (NA where none) and the size of the step, or NULL where max_halvings
# halvings do not save the step.
step_search <- function(evaluate, cur, psi, b, delta, lay, control, first = "score") {
  floor_ll <- cur$ll - rounding_slack * abs(cur$ll)
  # a trial's point and pieces, and whether it holds (does not fall)
  trial <- function(d, what) {
    # balanced before a score is taken there (the score is the chart's); on
    # the log-likelihood alone, which balancing does not change, only once
    # taken
    at <- if (what == "ll") psi + d else balance(lay, psi + d)
    pieces <- evaluate(at, what, floor_ll)
    holds <- is.finite(pieces$ll) && pieces$ll >= floor_ll
    list(psi = if (holds && what == "ll") balance(lay, at) else at, pieces = pieces,
         holds = holds)
  }
  found <- function(t, step, halvings, damping, d)
    c(t[c("psi", "pieces")], list(step = step, halvings = halvings, damping = damping,
                                  size = step * sqrt(sum(d^2))))
  damped_trial <- function(lambda) {
    d <- tryCatch(newton_step(b, damping = lambda), error = function(e) NULL)
    t <- if (!is.null(d)) trial(d, "ll")
    if (!is.null(t) && t$holds) c(t, list(d = d))
  }
  damped <- function(halvings) {
    lambda <- first_damping
    while (lambda <= most_damping) {
      t <- damped_trial(lambda)
      if (!is.null(t)) break
      lambda <- lambda * 10
    }
    if (is.null(t)) return(NULL)
    # the first damping taken: less of it while less gains more
    if (lambda == first_damping) {
      while (lambda > least_damping) {
        less <- damped_trial(lambda / 10)
        if (is.null(less) || less$pieces$ll <= t$pieces$ll) break
        t <- less
        lambda <- lambda / 10
      }
    }
    found(t, 1, halvings, lambda, t$d)
  }
  t <- trial(delta, first)
  if (t$holds) return(found(t, 1, 0L, NA_real_, delta))
  step <- 1
  predicted <- 0.5 * sum(cur$score * delta)
  overshot <- isTRUE(control$damp_overshoot) &&
    !isTRUE(t$pieces$ll >= cur$ll - overshoot * predicted)
  before <- if (overshot) 0L else halvings_before_damping
  for (halvings in 0:control$max_halvings) {
    if (halvings == before) {
      t <- damped(halvings)
      if (!is.null(t)) return(t)
    }
    if (halvings == control$max_halvings) break
    step <- step / 2
    t <- trial(step * delta, "ll")
    if (t$holds) return(found(t, step, halvings + 1L, NA_real_, delta))
  }
  NULL
}

# Steps that over `ridge_span` iterations keep going the way, and about
# as far, as over the span before, where converging steps go a fraction as
# far, walk a ridge that the quadratic model sees only a step at a time
# (zigzagging across it, as in a narrow valley): the likelihood all but
# level along a direction, rising slowly towards a maximum far along it or
# towards infinity. Given the points of the last two spans (`trail`), the
# move over the last span where it is such a walk, NULL otherwise;
# `ridge_cosine` is how alike the two spans' directions must be, and
# `ridge_length` how much of the earlier span's length the later keeps.
ridge_span <- 3L
ridge_cosine <- 0.9
ridge_length <- 0.5

ridge_walk <- function(trail) {
  n <- length(trail)
  if (n < 2L * ridge_span + 1L) return(NULL)
  later <- trail[[n]] - trail[[n - ridge_span]]
  earlier <- trail[[n - ridge_span]] - trail[[n - 2L * ridge_span]]
  a <- sqrt(sum(later^2))
  b <- sqrt(sum(earlier^2))
  if (a > 0 && b > 0 && a >= ridge_length * b && sum(later * earlier) >= ridge_cosine * a * b)
    later
}

# Further along the ridge from the step st: 1, 3, 7, ... times the move
# `moved` beyond it, each point brought back onto the ridge by a Newton
# step from it (a ridge curves, and a straight line leaves it), while the
# log-likelihood keeps rising, at most ridge_doublings; the last point that
# rose, with its pieces ("ll"), or NULL where the first does not rise. A
# ridge that ends at a maximum is then crossed in a few steps; one that
# rises towards infinity is run along quickly enough for the growth of the
# parameters to show.
ridge_doublings <- 8L

ridge_run <- function(evaluate, st, moved, lay, control) {
  best <- NULL
  for (k in seq_len(ridge_doublings)) {
    ahead <- balance(lay, st$psi + (2^k - 1) * moved)
    pieces <- evaluate(ahead, "score")
    d <- if (is.finite(pieces$ll))
      tryCatch(newton_step(step_basis(pieces, lay, control, ahead)), error = function(e) NULL)
    if (is.null(d)) break
    at <- balance(lay, ahead + d)
    back <- evaluate(at, "ll")
    top <- if (is.null(best)) st$pieces$ll else best$pieces$ll
    if (!is.finite(back$ll) || back$ll <= top) break
    best <- list(psi = at, pieces = back)
  }
  best
}

# The step out of a saddle along the direction v of negative curvature from
# psi (pieces cur): lengths of a tenth of the parameters' scale, then 2, 4,
# ... times it while the log-likelihood keeps rising, or shorter ones until
# it rises at all. Gives what step_search() gives, or NULL.
saddle_step <- function(evaluate, cur, psi, v, lay) {
  best <- NULL
  unit <- 0.1 * max(1, stats::median(abs(psi)))
  for (t in unit * c(2^(0:6), 2^-(1:20))) {
    at <- balance(lay, psi + t * v)
    pieces <- evaluate(at, "ll")
    up <- is.finite(pieces$ll) && pieces$ll > (if (is.null(best)) cur$ll else best$pieces$ll)
    if (up) best <- list(psi = at, pieces = pieces, step = t, halvings = 0L,
                         damping = NA_real_, size = t * sqrt(sum(v^2)))
    if (!is.null(best) && (!up || t < unit)) break
  }
  best
}
# The iterations' history: a row per iteration (iteration, log-likelihood in
# the data's units, step length, halvings, damping, size of the step, norm of
# the score, seconds), kept in a matrix and made a data frame at the end.
history_columns <- c("iter", "loglik", "step", "halvings", "damping", "delta", "score",
                     "seconds")

history_table <- function(rows) {
  h <- matrix(NA_real_, rows, length(history_columns), dimnames = list(NULL, history_columns))
  attr(h, "n") <- 0L
  h
}

history_add <- function(h, it, ev, cur, st, seconds, trace) {
  n <- attr(h, "n") + 1L
  if (n > nrow(h)) {
    h <- rbind(h, matrix(NA_real_, nrow(h), ncol(h)))
    attr(h, "n") <- n - 1L
  }
  f <- if (is.null(ev$factor)) 1 else ev$factor
  h[n, ] <- c(it, f * cur$ll, if (is.null(st)) c(NA, NA, NA, NA)
                              else c(st$step, st$halvings, st$damping, st$size),
              f * sqrt(sum(cur$score^2)), seconds)
  attr(h, "n") <- n
  if (trace) trace_line(as.list(h[n, ]), header = n == 1L)
  h
}

history_frame <- function(h) {
  d <- as.data.frame(h[seq_len(attr(h, "n")), , drop = FALSE])
  d$iter <- as.integer(d$iter)
  d$halvings <- as.integer(d$halvings)
  d
}

# Two histories as one: the second's iterations numbered on from the first's.
history_join <- function(a, b) {
  b <- b[-1L, , drop = FALSE]
  b$iter <- b$iter + a$iter[nrow(a)]
  rbind(a, b)
}

trace_line <- function(h, header = FALSE) {
  if (header)
    cat(sprintf("%4s %16s %8s %10s %12s %9s\n", "iter", "log-likelihood", "step",
                "|delta|", "|score|", "time (s)"))
  cat(sprintf("%4d %16.6f %8s %10s %12.4e %9.2f\n", as.integer(h$iter), h$loglik,
              if (!is.na(h$damping)) sprintf("d%.0e", h$damping)
              else if (is.na(h$step)) "" else format(h$step, digits = 4),
              if (is.na(h$delta)) "" else sprintf("%10.3e", h$delta), h$score, h$seconds))
  utils::flush.console()
}
