# What a fit that does not converge, or converges where it should not be
# trusted, tells its user: the identification watch that stops scoring early
# along a direction the likelihood does not determine, the cause of a
# non-convergence among what was measured, and the warnings of the fit and
# of its global search. Used by scoring.R and finish.R.

# The identification watch's constants: once `watch_window` iterations
# together gained less than `stall_share` of the data's total weight, and
# less than `creep_share` of what their Newton steps foresaw (steps that
# creep, rather than converge slowly as steps that gain what they foresee
# do), the information is examined; a smallest eigenvalue of its
# correlation form below `flat_ratio` times its largest is a direction the
# data hardly determine, along which the iterations creep (towards a
# maximum at infinity, or one they would take hundreds of steps to reach),
# and category positions whose quadratic monomials fit a conic to within
# `conic_ratio` (smallest over largest singular value) make it the conic
# direction of a model without intercepts. In a fit proper (not the
# search's refinements, which stop slow starts early, the best of them
# fitted on all the same) a stall also gains less than `stall_floor` over
# the window, with the weights in units of their mean (standardise()), as
# the search's tolerances are: on many observations a share of the weight
# is several units of log-likelihood, which a likelihood-ratio test sees,
# and iterations that gain a tenth of a unit a step along a direction the
# data hardly determine are still climbing towards a finite maximum.
watch_window <- 5L
stall_share <- 1e-5
stall_floor <- 0.1
creep_share <- 0.25
flat_ratio <- 1e-5
conic_ratio <- 1e-2

# A watch for fisher_scoring() in layout lay: a function of the iteration, its
# point, pieces and step (and the scoring's evaluations) that gives NULL while
# scoring should go on, or the reason ("conic" or "flat") to stop; a stall
# gains less than the share of the weight and less than `floor`. It keeps
# the sizes of the points it saw, for nonconvergence_cause().
identification_watch <- function(lay, floor = Inf) {
  lls <- sizes <- predicted <- numeric(0)
  watch <- function(it, psi, cur, st, W, evaluate = NULL) {
    sizes <<- c(sizes, max(abs(psi)))
    lls <<- c(lls, cur$ll)
    predicted <<- c(predicted, if (is.null(st$predicted)) NA else st$predicted)
    n <- length(lls)
    if (n <= watch_window) return(NULL)
    gained <- lls[n] - lls[n - watch_window]
    foreseen <- sum(predicted[(n - watch_window + 1L):n], na.rm = TRUE)
    if (gained >= min(stall_share * W, floor) || gained >= creep_share * foreseen)
      return(NULL)
    flat <- flat_direction(cur, lay, psi)
    if (is.null(flat)) NULL else flat$reason
  }
  attr(watch, "sizes") <- function() sizes
  watch
}

# The information at the pieces cur in the complement of the directions that
# change no probability, in its correlation form (unit diagonal), where a
# small eigenvalue does not depend on the units of the parameters, with the
# complement's basis (attribute "basis", NULL for all of psi) and the roots
# of the diagonal it was divided by ("scale"); NULL where the information is
# not positive on its diagonal.
identified_information <- function(cur, lay, psi) {
  I <- (cur$info + t(cur$info)) / 2
  Q <- NULL
  if (lay$free_dirs > 0L) {
    Q <- null_complement(lay, psi)
    I <- crossprod(Q, I %*% Q)
  }
  d <- diag(I)
  if (!length(d) || !all(is.finite(I)) || min(d) <= 0) return(NULL)
  structure(I / sqrt(outer(d, d)), basis = Q, scale = sqrt(d))
}

# A direction along which the information nearly vanishes: NULL, or its
# eigenvalue ratio, the direction in psi (of unit length) and the reason,
# "conic" where the categories lie close to a conic in a model with
# covariates and no intercepts (see conic_closeness()), "flat" otherwise;
# C is the identified information, where it has been made already.
flat_direction <- function(cur, lay, psi, C = identified_information(cur, lay, psi)) {
  if (is.null(C)) return(NULL)
  e <- eigen(C, symmetric = TRUE)
  r <- length(e$values)
  ratio <- max(e$values[r], 0) / e$values[1L]
  if (!(ratio < flat_ratio)) return(NULL)
  v <- e$vectors[, r] / attr(C, "scale")
  if (!is.null(attr(C, "basis"))) v <- as.vector(attr(C, "basis") %*% v)
  conic <- !lay$known && !lay$intercepts &&
    conic_closeness(unpack(lay, psi)$A) < conic_ratio
  list(ratio = ratio, direction = v / sqrt(sum(v^2)), reason = if (conic) "conic" else "flat")
}

# How close the category positions A (N x K) lie to a conic (a quadric for
# K > 2, a pair of points for K = 1): the smallest over the largest singular
# value of the matrix of their quadratic monomials, coordinates and a
# constant, with the positions centred and scaled and the columns
# normalised. Zero when they lie on one; then, without intercepts, a linear
# map of the categories that keeps -0.5 ||A_j||^2 up to terms linear in
# A_j, against the inverse map of Gamma, changes no probability, and the
# scale of the positions is not identified.
conic_closeness <- function(A) {
  A <- sweep(A, 2L, colMeans(A))
  A <- A / sqrt(mean(rowSums(A^2)))
  K <- ncol(A)
  pairs <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
  Q <- cbind(vapply(seq_len(nrow(pairs)), function(r) A[, pairs[r, 1L]] * A[, pairs[r, 2L]],
                    numeric(nrow(A))), A, 1)
  Q <- sweep(Q, 2L, sqrt(colSums(Q^2)), "/")
  d <- svd(Q, nu = 0L, nv = 0L)$d
  if (length(d) < ncol(Q)) return(0)
  d[length(d)] / d[1L]
}

# The likely cause of a fit that did not converge, among what was measured (sc
# the scoring, fin the final evaluation at psi in layout lay): fitted
# probabilities at 0 or 1 (separation), parameters that grew over the last
# iterations (by more than a hundredth, and by at least `runoff_growth`) by
# steps that did not shrink, as converging ones do, or one parameter far
# beyond the others (a position running off), a direction the information
# hardly sees, or steps that were still converging (too few iterations).
# NULL when none shows. Along a run-off each Newton step adds about one to
# the log-odds it drives, and in the standardised units of the fit the
# largest parameter grows by about as much or more a step (by 1.2 to 72
# over five steps in the run-offs of real and simulated data we checked);
# one that grows steadily by a few hundredths a step is climbing slowly
# towards a finite maximum.
runoff_growth <- 0.5

nonconvergence_cause <- function(sc, fin, lay, psi, sizes) {
  far <- far_parameter(lay, psi)
  if (isTRUE(fin$n_one > 0 || fin$n_zero > 0))
    return(paste0("fitted probabilities numerically 0 or 1 occurred: the data are separated",
                  " and the maximum lies at infinity", if (!is.null(far)) sprintf(" (%s)", far)))
  runs_off <- "a position runs off towards infinity (separated data, or a category never observed?)"
  n <- length(sizes)
  grew <- if (n >= 6L) diff(sizes[(n - 5L):n])
  if (n >= 6L && all(grew > 0) && grew[5L] >= 0.5 * grew[1L] &&
      sizes[n] > 1.01 * sizes[n - 5L] && sizes[n] - sizes[n - 5L] >= runoff_growth)
    return(sprintf("the largest parameter grew from %.3g to %.3g without slowing: %s",
                   sizes[n - 5L], sizes[n], runs_off))
  if (!is.null(far)) return(paste0(far, ": ", runs_off))
  flat <- if (is.finite(fin$ll)) flat_direction(fin, lay, psi)
  if (!is.null(flat)) return(identification_message(flat$reason, lay$K))
  last <- sc$history[nrow(sc$history), ]
  if (!sc$stalled && isTRUE(last$step == 1) && is.na(last$damping))
    return("the steps were still converging: more iterations ('maxit') may reach the maximum")
  NULL
}

# A parameter `far_share` times the median size of all (in the standardised
# units of the fit) puts a category or an observation far beyond the rest:
# far_parameters() gives the indices of all such, far_parameter() names the
# largest, or gives NULL.
far_share <- 10

far_parameters <- function(psi) {
  if (length(psi) <= 2L) return(integer(0))
  which(abs(psi) > far_share * max(stats::median(abs(psi)), 1))
}

far_parameter <- function(lay, psi) {
  big <- which.max(abs(psi))
  if (big %in% far_parameters(psi))
    sprintf("%s is %.3g, far beyond the other parameters", lay$labels[big], psi[big])
}

# What a direction the likelihood hardly determines means, in words, for a
# model of K dimensions: in one, the conic of the categories is a pair of
# points, and there is no smaller K to suggest.
identification_message <- function(reason, K) {
  switch(reason,
    conic = if (K == 1L)
      paste("the category positions lie close to two points: without intercepts the",
            "data hardly determine their scale; use intercepts = TRUE")
    else paste("the category positions lie close to a conic: without intercepts the",
               "data hardly determine their scale; use intercepts = TRUE or a smaller K"),
    flat = paste("the information is nearly singular: the data hardly determine a",
                 "combination of the parameters (more dimensions than the data support?)"),
    singular = "the information matrix is singular: the parameters are not identified here",
    saddle = paste("the iterations stopped at a saddle point of the likelihood, which",
                   "no step along its direction of negative curvature could leave"),
    unconfirmed = paste("the data's own information at the end does not confirm the",
                        "convergence of the steps"))
}

# The warnings of a fit (sc its scoring, fin its final evaluation at psi in
# layout lay, W the data's total weight in the scoring's units): stopped
# along a direction the likelihood does not determine, step halving that
# failed, too few iterations, fitted probabilities at 0 or 1; each naming
# the likely cause.
warn_fit <- function(sc, fin, lay, psi, control, iterations, W) {
  sizes <- attr(sc$watch, "sizes")
  cause <- function() {
    why <- nonconvergence_cause(sc, fin, lay, psi, if (is.null(sizes)) numeric(0) else sizes())
    if (is.null(why)) "" else paste0(": ", why)
  }
  if (identical(sc$reason, "conic")) {
    # the scale may still rise to a finite maximum far along the conic
    # direction, or run off to infinity: the watch cannot tell which
    warning(sprintf(paste("the fit stopped at iteration %d without converging, where the",
                          "log-likelihood may still rise: %s"), iterations,
                    identification_message(sc$reason, lay$K)), call. = FALSE)
  } else if (identical(sc$reason, "flat")) {
    # a direction the data hardly determine: the more specific cause first
    # (separation, a position running off), where one shows
    warning(sprintf("the fit stopped at iteration %d without converging%s", iterations,
                    cause()), call. = FALSE)
  } else if (!is.null(sc$reason) && sc$reason %in% c("singular", "saddle", "unconfirmed")) {
    warning(sprintf("the fit did not converge: %s", identification_message(sc$reason, lay$K)),
            call. = FALSE)
  } else if (sc$stalled) {
    warning(sprintf(paste("no step could increase the log-likelihood beyond its rounding",
                          "at iteration %d: the fit did not converge%s"), iterations + 1L,
                    cause()), call. = FALSE)
  } else if (!sc$converged) {
    warning(sprintf("the fit did not converge in %d iterations%s", control$maxit, cause()),
            call. = FALSE)
  }
  if (sc$converged && isTRUE(fin$n_one > 0 || fin$n_zero > 0)) {
    # a fit that runs off has a parameter far beyond the others, or a
    # direction the data hardly determine: along the way it runs, the
    # information vanishes with the probabilities it drives to 0 or 1. At a
    # maximum with neither, they belong to observations far out, where one
    # category takes all their probability.
    if (determined_maximum(fin, lay, psi, control$epsilon * W))
      warning(paste("fitted probabilities numerically 0 or 1 occurred at a finite maximum:",
                    "some observations lie far out in the latent space, where one category",
                    "takes all their probability (outlying covariates or positions?)"),
              call. = FALSE)
    else
      warning(paste("fitted probabilities numerically 0 or 1 occurred: the fit runs off",
                    "towards infinity (separated data, a category never observed, or more",
                    "dimensions than the data support?)"), call. = FALSE)
  }
}

# Whether the final evaluation fin at psi (in layout lay) is at a point the
# data determine: its log-likelihood finite, an information positive on its
# diagonal, held along any direction the data hardly determine
# (flat_held()), and every parameter far beyond the others determined
# (far_determined()). `stop_gain` is the gain at which the steps stop:
# epsilon times the data's total weight.
determined_maximum <- function(fin, lay, psi, stop_gain) {
  C <- if (is.finite(fin$ll)) identified_information(fin, lay, psi)
  if (is.null(C)) return(FALSE)
  flat <- flat_direction(fin, lay, psi, C)
  (is.null(flat) || flat_held(fin, flat$direction, stop_gain)) &&
    far_determined(fin, psi)
}

# Along a direction v (of unit length) in which the fit runs off, the
# log-likelihood approaches its supremum as sup - c exp(-a t), a the rate
# at which the linear predictors of the observations whose probabilities
# vanish change along v; its slope is g = a c exp(-a t) and the
# information along v is I = a g. The steps stop where the Newton
# decrement g^2 / I = I / a^2 falls below the stopping gain e: there
# I < a^2 e, and a is a few units in the standardised units of the fit (a
# few tens for observations far out). A direction the data hardly
# determine, relative to the others, yet whose information exceeds
# `flat_held_gains` stopping gains (a rate of 100 and more) holds the fit
# at a finite maximum.
flat_held_gains <- 1e4

flat_held <- function(fin, v, stop_gain)
  isTRUE(sum(v * (fin$info %*% v)) > flat_held_gains * stop_gain)

# A single parameter x that runs off (at a rate a = 1 for an intercept)
# has so I < e = epsilon W, its own information, the others held, where
# the steps stop. Its probabilities p are then below about epsilon, x is
# about log(1 / p) >= 23 (at epsilon = 10^-10), and x^2 I < epsilon W x^2,
# 0.05 at W = 10^6 and x = 23. A far parameter at a finite maximum (a
# category far out, its intercept matching its distance) has a standard
# error, the others held, of a small share of its size, the smaller the
# more data: x^2 I is large. far_determined() is whether every far
# parameter (far_parameters(), the one running off need not be the
# largest) has x^2 I > far_z^2 in the information of the final evaluation
# fin; a run-off passes it only beyond W = 10^8.
far_z <- 4

far_determined <- function(fin, psi) {
  far <- far_parameters(psi)
  isTRUE(all(psi[far]^2 * diag(fin$info)[far] > far_z^2))
}

# A converged fit at a maximum that the data hardly determine along some
# direction (its standard errors there are then large, or none): the
# warning names the cause, the conic of categories without intercepts
# where it is one.
warn_flat_maximum <- function(sc, fin, lay, psi) {
  if (!sc$converged || !is.finite(fin$ll)) return(invisible())
  flat <- flat_direction(fin, lay, psi)
  if (!is.null(flat))
    warning(sprintf("the fit converged, but %s", identification_message(flat$reason, lay$K)),
            call. = FALSE)
}

