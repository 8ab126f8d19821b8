# The global search for the maximum: several starts, diverse by
# construction, screened by a few scoring steps each, the best few refined
# to convergence and the best of those handed to the fit. The likelihood of
# a latent-position model can have several local maxima (orderings of the
# categories along a line, mirror images of parts of a configuration); a
# single start finds one of them, and only the agreement of several tells
# the user that it is the best. Starts come from start.R, scoring from
# scoring.R; finish.R reports what was found.

# Whether the model is a multinomial logit, whose log-likelihood is concave
# in its logit and has one maximum, which one start finds: with intercepts,
# known positions (eta linear in the intercepts and the positions), or
# covariates at full rank (K = N - 1 or K = p: Gamma A' any matrix of slopes).
concave_model <- function(lay)
  lay$intercepts && (lay$known || lay$K == lay$N - 1L || lay$K == lay$p)

# The units the starts are screened on: a systematic sample of
# `screen_rows` of them where they are at least twice as many and the
# sample has every category they have, else NULL (all of them). Screening
# only ranks the starts, and each is refined on all the units.
screen_rows <- 2^11

screen_units <- function(units, totals) {
  idx <- systematic_rows(units$M, screen_rows, least = 2)
  if (is.null(idx)) return(NULL)
  s <- units_rows(units, idx)
  if (covers(s, totals)) s
}

# What the starts are screened on: the log-likelihood and the score from
# the screening's units u (screen_units(), or all of them), the expected
# information, which only shapes the steps, from `info`, a systematic
# sample of max(screen_information_rows, 16 q) of those where they are at
# least twice as many (fisher_scoring()'s sampled steps), as the refinement
# takes it (refine_evaluator()). The information is most of an
# evaluation's work, the more so the more categories, and the ranking of
# the starts is made on the log-likelihood alone. NULL where the
# screening is on the fit's evaluator: units too few for either sample, or
# many but with a screening sample that misses a category.
screen_information_rows <- 2^9

screen_job <- function(units, totals, lay) {
  few <- screen_units(units, totals)
  if (is.null(few) && units$M >= 2 * screen_rows) return(NULL)
  u <- if (is.null(few)) units else few
  info <- systematic_rows(u$M, max(screen_information_rows, 16 * lay$q), least = 2)
  if (is.null(few) && is.null(info)) return(NULL)
  list(u = u, info = info)
}

# The evaluator of a screening job (or of the starts' refinement on a
# worker: the units alone), in the data's units by `factor`.
screen_on <- function(job, lay, size, factor)
  weighed(local_evaluator(job$u, lay, size, job$info), scaled_weight(job$u), list(factor = factor))

# The starts screened on the evaluator ev under control: each advanced by
# its few steps, on ev's sample of the information where it has one.
screen_each <- function(ev, starts, lay, control)
  lapply(starts, function(psi) advance(ev, psi, lay, control, sampled = !is.null(ev$ratio)))

# The same on a worker of a cluster, which screens its share of the starts
# on the job's evaluator made there (`shared`: the job, the layout, the
# chunk size, the factor and the control), as this process would: the
# starts are independent, and each is screened by the same arithmetic.
screen_starts <- function(shared, starts)
  screen_each(screen_on(shared$job, shared$lay, shared$size, shared$factor), starts,
              shared$lay, shared$control)

# The search's constants: each start is screened by `screen_steps` scoring
# steps, and refined by at most `refine_steps` (a start that takes longer is
# left where it got to, and its fit goes on in finish_fit() if it is the
# best); starts are refined in the order of their screened log-likelihood
# until `agreeing_starts` of them have reached the best (within
# `reach_tolerance`, relative; within `sup_tolerance` where none converged,
# all running off towards a supremum at infinity, and then at most
# `sup_spread` apart, in the working units of the weights: a tenth of a unit
# of log-likelihood is far below what a likelihood-ratio test sees, while
# on many observations a relative tolerance alone spans differences that
# matter) or none is left. A start that neither converged nor reached the
# best (it fell behind, or ran out of steps) might have gone to a higher
# maximum: while such starts outnumber `unknown_ratio` times those that
# reached the best (while they are more than half as many), the agreement
# is of too few of the starts refined, and the search goes on. A maximum
# that several starts reach can hold the first few refined, and their
# agreement tells little while almost as many went where the search cannot
# tell (the screening's ranking only roughly foretells where a start
# converges). Nor does agreement end it while a lower maximum was reached
# by one start alone (lone_maximum()), nor before `least_refined` starts
# have been refined (or all there are, and every start on few units:
# least_refinements()): the screening's best few can all lie in the basin
# of one lower maximum, whose agreement then says nothing of the others (a
# maximum that half of all starts reach may be reached by none of the
# first two). Where the starts run out so, with some of them converged
# (to lower maxima: the likelihood has several, and the best may have a
# basin that few starts find; or to the best, with more of them gone where
# the search cannot tell than agreement allows, any of which may have been
# bound for a better maximum), as many starts again are made, screened and
# refined, `further_rounds` times at most.
screen_steps <- 3L
further_rounds <- 1L
refine_steps <- 30L
agreeing_starts <- 2L
least_refined <- 4L
unknown_ratio <- 0.5
reach_tolerance <- 1e-6
sup_tolerance <- 1e-3
sup_spread <- 0.1

# The starts refined before agreement can end the search: least_refined, or
# every start made where the units are few (at most `refine_all_cells`
# units by categories), where a refinement costs little and the screening's
# ranking is least to be trusted: on few observations its three steps
# often rank first the starts bound for one lower maximum, whose agreement
# then ends the search before a start bound for the best is refined. So
# too in one dimension, whatever the units: along a line the likelihood has
# a maximum for many orderings of the categories, the best often with a
# basin of a few starts in a hundred beside one of a quarter, and the
# screening's best four can all be bound for that one.
refine_all_cells <- 2^12

# Known positions without intercepts have few parameters (N K) and maxima
# with basins of every size (categories near the centre or out beyond
# their observations, each on either side of it): their starts are all
# refined on four times as many cells.
known_cells_factor <- 4

least_refinements <- function(units, lay, n) {
  cells <- refine_all_cells * (if (lay$known && !lay$intercepts) known_cells_factor else 1)
  if (units$M * lay$N <= cells || lay$K == 1L) n else min(least_refined, n)
}

# The search in the working chart lay: the starts of start_candidates(),
# made and screened on a systematic sample of screen_rows units where the
# units are many (screen_units()), refined on the evaluator of the start's
# sample ev_s, on a cluster several at once on its workers (refine_ahead()),
# or on all the units, ev, where there is none (with the information from a
# sample of them where they are many enough, refine_evaluator()), more
# starts where they run out unsettled, the best then fitted on the
# evaluator's own sample where the units are many. Gives
# the best psi with what the search saw: the numbers of starts screened and
# refined, how many of the refined converged to the best, their
# log-likelihoods (in the data's units) and whether they converged, whether
# all this was on a sample and whether the search settled (agreement, or
# further starts that found nothing better), and then the other refined
# points, best first (`others`), for finish_fit() to fall back on, and
# those it fits too (`rival_starts`, sample_rivals()).
global_search <- function(units, ev_s, totals, moments, ev, lay, control, size) {
  on_all <- is.null(ev_s)
  fine <- if (on_all) ev else ev_s
  job <- screen_job(units, totals, lay)
  screen <- if (is.null(job)) fine else screen_on(job, lay, size, fine$factor)
  n <- if (concave_model(lay)) 1L else control$nstart
  cands <- start_candidates(screen, lay, moments, control, n)
  if (!length(cands))
    stop("no start has a finite log-likelihood; give 'start'", call. = FALSE)
  quiet <- utils::modifyList(control, list(trace = FALSE))
  refine <- if (on_all) refine_evaluator(units, lay, size, ev)
  short <- utils::modifyList(quiet, list(maxit = screen_steps, max_halvings = 10L,
                                         damp_overshoot = TRUE))
  # the starts are screened on the workers of a cluster of several (its
  # evaluator's apply()), a share each, and here otherwise
  screen_these <- function(cands) {
    if (!is.null(job) && !is.null(ev$apply) && length(cands) > 1L)
      ev$apply("screen_starts", list(job = job, lay = lay, size = size, factor = fine$factor,
                                     control = utils::modifyList(short, list(cluster = NULL))),
               cands)
    else screen_each(screen, cands, lay, short)
  }
  screened <- screen_these(cands)
  # refined to the fit's own tolerance where the refinement had all the data
  # (the fit then starts at a maximum), and as a start where it had a
  # sample, of the units or of their information
  long <- utils::modifyList(quiet, list(maxit = min(control$maxit, refine_steps)))
  if (!on_all || !is.null(refine)) long$epsilon <- max(control$epsilon, 1e-8)
  refined <- list()
  best <- -Inf
  settled <- concave_model(lay)
  ahead_of <- refine_ahead(ev, fine, lay, size, long)
  for (round in 0:further_rounds) {
    if (round > 0L) {
      # the starts ran out unsettled, some of them converged: as many
      # again, the next of the same makers (the first ones are made the
      # same again), screened and refined after the others
      more <- start_candidates(screen, lay, moments, control, (round + 1L) * n)
      if (length(more) <= length(cands)) break
      more <- more[-seq_along(cands)]
      cands <- c(cands, more)
      screened <- screen_these(more)
      before <- best
    }
    queue <- order(-vapply(screened, function(s) s$ll, 0))
    ahead <- list()
    for (i in seq_along(queue)) {
      psi_k <- screened[[queue[i]]]$psi
      # on a cluster, the next few starts refined at once on its workers,
      # each against the best so far, and taken in turn as if refined here
      # (the last one alone here)
      if (!is.null(ahead_of) && !length(ahead) && i < length(queue)) {
        ahead <- ahead_of(lapply(screened[utils::head(queue[i:length(queue)], ev$workers)],
                                 `[[`, "psi"), best)
        used <- best
      }
      refined[[length(refined) + 1L]] <- if (length(ahead)) behind_at(ahead[[1L]], best, used)
        else if (is.null(refine)) advance(fine, psi_k, lay, long, best)
        else advance(refine, psi_k, lay, long, best, sampled = TRUE)
      ahead[1L] <- NULL
      values <- vapply(refined, function(r) r$ll, 0)
      conv <- vapply(refined, function(r) r$converged, NA)
      running <- !vapply(refined, function(r) r$behind || isTRUE(r$conic), NA)
      best <- max(values)
      if (search_settled(values, conv, running, least_refinements(units, lay, length(cands)))) {
        settled <- TRUE
        break
      }
    }
    # further starts that find nothing above the best of those before them
    # bear it out, as agreement would, unless no more than agreeing_starts
    # of all the starts reached it while more of them went where the search
    # cannot tell than search_settled() allows
    if (round > 0L && reached_best(c(before, best))[1L] &&
        (sum(reached_best(values) & conv) > agreeing_starts || few_unknown(values, conv)))
      settled <- TRUE
    if (settled || n < 2L || !any(conv)) break
  }
  psi <- refined[[which.max(values)]]$psi
  if (!is.null(ev$sample) && covers(response_rows(units, ev$sample), totals)) {
    sev <- weighed(on_sample(ev), ev$weight / ev$ratio)
    sev$factor <- ev$factor
    psi <- advance(sev, psi, lay, utils::modifyList(long, list(maxit = 25L,
                                                             epsilon = 1e-8)))$psi
  }
  f <- if (is.null(fine$factor)) 1 else fine$factor
  reached <- sum(reached_best(values) & conv)
  others <- rival_starts <- NULL
  if (!on_all) {
    rank <- order(-values)
    others <- lapply(rank[-1L], function(k) refined[[k]]$psi)
    if (length(refined) > 1L && (reached < agreeing_starts || any(conv & !reached_best(values))))
      rival_starts <- sample_rivals(refined, rank, ev, lay)
  }
  found <- list(psi = psi, starts = length(cands), refined = length(refined),
                reached = reached, values = f * values,
                converged = conv, sample = !on_all, settled = settled, others = others,
                rival_starts = rival_starts)
  if (control$trace) cat(search_line(found), "\n", sep = "")
  found
}

# Whether the refined starts so far (their log-likelihoods `values`,
# whether each converged, and whether each was still running, neither
# fallen behind nor stopped along the conic direction) end the search, once
# at least `least` of them have been refined: agreement on the best value,
# unless more starts went where the search cannot tell (the screening's
# ranking only roughly foretells where a start converges) or a lower
# maximum was met once, or agreement of starts that run off towards the
# same supremum (at infinity, where none converges and their values agree
# only roughly). A start that fell behind has shown only that it is slow,
# not where it goes; one stopped along the conic direction only that the
# data hardly determine its scale: the likelihood may rise to a finite
# maximum far along it, and two such starts stopped at like values, each
# somewhere on that ridge, agree on nothing.
search_settled <- function(values, conv, running, least = least_refined) {
  if (length(values) < least) return(FALSE)
  top <- reached_best(values)
  (sum(top) >= agreeing_starts && few_unknown(values, conv) &&
     !lone_maximum(values[conv & !top])) ||
    (!any(conv) && sum(reached_best(values, sup_tolerance, sup_spread) & running) >= agreeing_starts)
}

# Whether the starts that neither converged nor reached the best are at most
# unknown_ratio times those that reached it.
few_unknown <- function(values, conv) {
  top <- reached_best(values)
  sum(top) * unknown_ratio >= sum(!conv & !top)
}

# Whether some of the maxima below the best, `lower` (the log-likelihoods of
# the starts that converged there), was reached by one start alone, within
# the search's tolerance: the starts have not yet met each maximum twice,
# and one they have not met at all may be higher (the share of starts
# still to meet a new maximum is about the share of the maxima met once).
lone_maximum <- function(lower)
  any(vapply(lower, function(v) sum(abs(lower - v) <= reach_tolerance * max(abs(v), 1e-300)),
             0) == 1)

# The evaluator that refines the starts on all the units ev (where there is
# no start's sample): ev itself, with its information from a systematic
# sample of max(refine_information_rows, 16 q) of the units where they are
# at least twice as many (fisher_scoring()'s sampled steps), or ev's own
# sample where it has one; NULL where they are too few. The information is
# most of an evaluation's work when the parameters are many, O(q^2) a unit
# against the score's O(q), and only shapes the steps: their rate of
# convergence, about sqrt(q / rows) a step, costs a few more steps, each on
# a fraction of the work. The refined starts are then near a maximum, and
# the fit (finish_fit()) converges there with the information of all the
# units in a step or two.
refine_information_rows <- 2^11

refine_evaluator <- function(units, lay, size, ev) {
  if (!is.null(ev$ratio)) return(ev)
  idx <- systematic_rows(units$M, max(refine_information_rows, 16 * lay$q), least = 2)
  if (is.null(idx)) return(NULL)
  few <- units_rows(units, idx)
  s <- local_evaluator(few, lay, size)
  whole <- ev$eval
  ev$eval <- function(psi, what, layout = NULL, sample = FALSE)
    if (sample) s$eval(psi, what, layout) else whole(psi, what, layout)
  ev$ratio <- total_weight(units) / total_weight(few)
  ev
}

# A search on a sample that ends with its best reached by one start alone,
# or with starts converged to lower maxima, has ranked the refined starts
# by the sample's log-likelihood, whose sampling error at 1/n of the data
# can exceed the differences between them (a rare category's few
# observations in the sample can rank two maxima the other way round).
# The ranking is checked on the data (on the evaluator's sample of
# sample_rows units where it has one, all of them otherwise, a
# log-likelihood each): the refined points (in `refined`, `rank` their
# order on the sample, best first) that are higher there than the
# sample's best, best first, are its rivals, which finish_fit() fits too.
sample_rivals <- function(refined, rank, ev, lay) {
  judge <- if (is.null(ev$sample)) ev else on_sample(ev)
  on_data <- vapply(rank, function(k) judge$eval(refined[[k]]$psi, "ll", lay)$ll, 0)
  higher <- which(on_data[-1L] > on_data[1L]) + 1L
  lapply(higher[order(-on_data[higher])], function(i) refined[[rank[i]]]$psi)
}

# The refinement of starts on the workers of a cluster of several, where the
# search refines on the start's sample (`fine`, whose units travel to each
# worker with the job): a function of the starts and the best
# log-likelihood so far giving advance() of each against that best, with
# the trail that behind_at() reads; NULL where the refinements are made
# here (no cluster, one worker, or the search on all the units).
refine_ahead <- function(ev, fine, lay, size, control) {
  if (is.null(ev$apply) || is.null(fine$units) || !(ev$workers > 1L)) return(NULL)
  shared <- list(units = fine$units, lay = lay, size = size, factor = fine$factor,
                 control = utils::modifyList(control, list(cluster = NULL)))
  function(starts, best) ev$apply("refine_starts", c(shared, list(best = best)), starts)
}

# The same on a worker: its share of the starts, each refined on the
# sample's evaluator made there, as fit_units() makes it.
refine_starts <- function(shared, starts) {
  ev <- screen_on(list(u = shared$units), shared$lay, shared$size, shared$factor)
  lapply(starts, function(psi) advance(ev, psi, shared$lay, shared$control, shared$best,
                                       record = TRUE))
}

# A refinement r made against the best log-likelihood `used`, as advance()
# makes it against best >= used: the scoring does not depend on the best
# but through race_behind(), which calls a start behind at the same
# iteration or sooner against a higher best (the gap it weighs only grows),
# so that the same iterations, cut where race_behind(best) ends them, are
# that refinement, bit for bit.
behind_at <- function(r, best, used) {
  trail <- r$trail
  r$trail <- NULL
  if (!(best > used)) return(r)
  behind <- race_behind(best)
  for (e in trail)
    if (identical(behind(e$ll, e), "behind"))
      return(list(psi = e$psi, ll = e$ll, converged = FALSE, behind = TRUE, conic = FALSE))
  r
}

# Scoring from psi under control, stopped early along a direction the
# likelihood does not determine (the identification watch: a start that
# runs off) and, below the best log-likelihood found so far, where the
# start falls behind (race_behind()); a failure (a singular information on
# the way) leaves the point where it is; with `sampled`, the steps take
# their information from the evaluator's sample. Gives the point reached,
# its log-likelihood, whether it converged, and whether it fell behind or
# was stopped along the conic direction (diagnose.R); with `record`, also
# what race_behind() was given at each iteration, with the point (`trail`).
advance <- function(ev, psi, lay, control, best = -Inf, sampled = FALSE, record = FALSE) {
  ident <- identification_watch(lay)
  behind <- race_behind(best)
  trail <- list()
  watch <- function(it, psi, cur, st, W, evaluate) {
    why <- ident(it, psi, cur, st, W, evaluate)
    if (!is.null(why)) return(why)
    if (record)
      trail[[length(trail) + 1L]] <<- list(ll = cur$ll, step = st$step, damping = st$damping,
                                           psi = psi)
    behind(cur$ll, st)
  }
  sc <- tryCatch(fisher_scoring(ev, psi, lay, control, sampled, watch), error = function(e) NULL)
  out <- if (is.null(sc))
    list(psi = psi, ll = ev$eval(psi, "ll", lay)$ll, converged = FALSE, behind = FALSE)
  else list(psi = sc$psi, ll = sc$last$ll, converged = sc$converged,
            behind = identical(sc$reason, "behind"), conic = identical(sc$reason, "conic"))
  if (record) out$trail <- trail
  out
}

# A start refined below the best log-likelihood `best` falls behind when,
# after `race_iterations` iterations, its last `race_window` together gained
# less than `race_share` of its distance to the best, with steps held back
# (halved or damped): at that pace it would not reach the best within the
# refinement's steps. A start taking full steps is converging to a maximum,
# which the search should see, and is left to it.
race_iterations <- 5L
race_window <- 3L
race_share <- 0.05

race_behind <- function(best) {
  lls <- numeric(0)
  held <- 0L
  function(ll, st) {
    lls <<- c(lls, ll)
    held <<- if (st$step < 1 || !is.na(st$damping)) held + 1L else 0L
    n <- length(lls)
    gap <- best - ll
    if (n < race_iterations || held < race_window || !(gap > reach_tolerance * abs(best)))
      return(NULL)
    if (ll - lls[n - race_window] < race_share * gap) "behind"
  }
}

# Which of the log-likelihoods `values` are the best, within the search's
# tolerance (relative) and at most `most` below it.
reached_best <- function(values, tolerance = reach_tolerance, most = Inf) {
  top <- max(values)
  values >= top - min(tolerance * max(abs(top), 1e-300), most)
}

# n starts in the working chart lay on the evaluator ev, each made where its
# log-likelihood is finite: the default start of the reduced-rank logit
# first, the categories all but at one place (equal_start(), whose
# log-likelihood is always finite), then others from the same logit's
# further components and from a logit of standardised residuals (as
# correspondence analysis decomposes a table), then random configurations
# scaled to the data. Starts that fail are passed over. The makers come in
# groups, each made only when the starts before it are too few (a single
# start, as a concave likelihood takes, needs the first alone). Known
# positions without intercepts have the centroid starts (centroid_start())
# as well, made first where several starts are, besides the n others (so
# that the starts of a further round follow the same ones).
start_candidates <- function(ev, lay, moments, control, n) {
  groups <- list(function() list(function() default_start(ev, lay, moments, control),
                                 function() equal_start(lay, moments)),
                 function() start_variants(ev, lay, moments, control),
                 function() random_starts(ev, lay, moments, 3L * n))
  out <- list()
  add <- function(make) {
    psi <- tryCatch(make(), error = function(e) NULL)
    if (!is.null(psi) && all(is.finite(psi))) out[[length(out) + 1L]] <<- psi
  }
  if (n > 1L && lay$known && !lay$intercepts && !is.null(moments$XtY))
    for (cs in centroid_spread) add(function() centroid_start(ev, lay, moments, cs$s, cs$direction))
  n <- n + length(out)
  for (group in groups) {
    if (length(out) >= n) break
    for (make in group()) {
      if (length(out) >= n) break
      add(make)
    }
  }
  out
}

# Starts from other reduced-rank logits than the default's: the slopes'
# components after the first K (the K-th replaced by the next, and for
# K = 1 the third too), and the logit of the residuals from the categories'
# overall frequencies divided by those frequencies (d log p = dp / p), whose
# decomposition weighs rare categories as correspondence analysis does.
start_variants <- function(ev, lay, moments, control) {
  K <- lay$K
  from <- function(lg) if (!is.null(lg)) function() logit_start(ev, lay, lg, control)
  dims <- if (lay$known) list()
          else if (K == 1L) list(2L, 3L) else list(c(seq_len(K - 1L), K + 1L))
  out <- lapply(dims, function(d) from(logit_parts(moments, lay, dims = d)))
  if (!is.null(moments$XtY))
    out <- c(list(from(logit_parts(moments, lay, residual_logit(moments)))), out)
  Filter(Negate(is.null), out)
}

# Known positions without intercepts: each category at the weighted mean of
# its observations' positions (from the start's sums, about their centre)
# moved out from the centre by the factor s, or (`direction`) s times the
# positions' spread out from the centre in the direction of that mean, in
# the metric of the positions. The distances alone set the probabilities,
# exp(-0.5 ||B_i - A_j||^2) up to a factor of the observation's, and a
# category's frequency ties its distance to the positions: rare ones, and
# ones that the positions separate from the others, lie out beyond their
# observations. A maximum with the categories out there has a basin that
# starts near the centre miss, scoring from them falling back towards it;
# from the categories' means moved out, or from their directions, the
# scoring finds it (each where the other does not, on some data). A
# category whose observations centre on the positions' centre (or that has
# none) starts at the centre.
centroid_spread <- list(list(s = 3, direction = TRUE), list(s = 1.5, direction = TRUE),
                        list(s = 3, direction = FALSE), list(s = 1.5, direction = FALSE))

centroid_start <- function(ev, lay, moments, s, direction) {
  tot <- moments$XtY[1L, ]
  means <- t(moments$XtY[-1L, , drop = FALSE]) / ifelse(tot > 0, tot, 1)
  if (direction) {
    root <- sqrt_sym(covariance_of(moments))
    Z <- t(solve(root, t(means)))
    len <- sqrt(rowSums(Z^2))
    means <- (Z / ifelse(len > 0, len, 1)) %*% root
  }
  scale_start(ev, lay, s * means, NULL, NULL, 1)$psi
}

# The categories all but at one place, at the observations' centre, with
# the probabilities of the categories' overall frequencies (with
# intercepts) or equal ones: a start whose log-likelihood is finite
# whatever the scale of the data, from which every other configuration is
# reached by moving the categories apart. They lie a hundredth of the
# observations' spread apart, on a fixed pattern, and with covariates the
# observations are placed along the covariates' principal axes, each of
# unit variance.
equal_start <- function(lay, moments) {
  N <- lay$N
  K <- lay$K
  S <- covariance_of(moments)
  A <- 1e-2 * outer(seq_len(N), seq_len(K), function(j, k) sin(j * k + k))
  Gamma <- NULL
  if (lay$known) {
    A <- A %*% sqrt_sym(S)
  } else {
    e <- eigen(S, symmetric = TRUE)
    Gamma <- e$vectors[, seq_len(K), drop = FALSE] %*%
      diag(1 / sqrt(pmax(e$values[seq_len(K)], 1e-12 * e$values[1L])), K)
  }
  alpha <- if (lay$intercepts) {
    freq <- pmax(moments$XtY[1L, ], 0.5)
    log(freq / sum(freq)) + 0.5 * rowSums(A^2)
  }
  cand <- normalise(lay, A, Gamma, alpha)
  balance(lay, pack(lay, cand$A, cand$Gamma, cand$alpha))
}

# Random starts, m of them, scaled to the data: categories and observations
# spread over the latent space as the data's positions or standardised
# covariates are (unit variance, or the covariance of the known positions;
# the screening's steps find their scale),
# with random rotations and reflections of the categories against the
# observations, and with intercepts the log frequencies of the categories.
# Drawn from a stream of their own, so that a fit is the same whenever it
# is made and the session's random numbers are not moved.
random_starts <- function(ev, lay, moments, m) {
  N <- lay$N
  K <- lay$K
  S <- covariance_of(moments)
  tot <- moments$XtX[1L, 1L]
  b0 <- if (lay$intercepts) {
    freq <- pmax(moments$XtY[1L, ], 0.5) / tot
    log(freq) - mean(log(freq))
  }
  draws <- with_private_seed(20261225L, lapply(seq_len(m), function(r) {
    list(A = matrix(stats::rnorm(N * K), N, K),
         G = if (!lay$known) matrix(stats::rnorm(lay$p * K), lay$p, K) / sqrt(lay$p))
  }))
  root <- if (lay$known) sqrt_sym(S)
  lapply(draws, function(d) function() {
    A <- if (lay$known) d$A %*% root else d$A
    scale_start(ev, lay, A, d$G, b0, 1, scale_b0 = FALSE)$psi
  })
}

# expr evaluated with the random number stream seeded by `seed` (of the
# default kinds), and the session's stream and kinds as they were after.
with_private_seed <- function(seed, expr) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = globalenv(), inherits = FALSE)
  kinds <- RNGkind()
  on.exit({
    RNGkind(kinds[1L], kinds[2L], kinds[3L])
    if (had) assign(".Random.seed", old, envir = globalenv())
    else rm(".Random.seed", envir = globalenv())
  })
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  set.seed(seed)
  expr
}

# Lower maxima as the search's messages tell them, highest first, each once
# with the number of starts that converged to it where that is more than
# one: values within the search's tolerance below the highest of a run are
# one maximum, told by that highest.
lower_maxima <- function(lower, digits = 10) {
  v <- sort(lower, decreasing = TRUE)
  first <- 1L
  group <- integer(length(v))
  for (i in seq_along(v)) {
    if (v[i] < v[first] - reach_tolerance * max(abs(v[first]), 1e-300)) first <- i
    group[i] <- first
  }
  tops <- unique(group)
  times <- tabulate(match(group, tops), length(tops))
  shown <- format(v[tops], digits = digits)
  paste(ifelse(times > 1L, sprintf("%s by %d starts", shown, times), shown), collapse = ", ")
}

# The warnings of the search: refined starts that converged at distinct
# maxima below the best, the more so when the best was reached by one
# start alone, or by none that converged there, or when the search did not
# settle (`settled`, FALSE: more of the others stopped where their maximum
# is not known than search_settled() allows, or a lower maximum was reached
# by one start alone, and no further starts bore the best out: the search
# ran out of starts, or its further starts found a better maximum still).
# Starts that ran off towards infinity, or fell behind, below the best are
# no evidence against it by themselves: summary() reports them. Nor are
# they evidence for it: where they left the search unsettled with no lower
# maximum, the best that some start converged to was borne out by too few
# starts, which is said too, unless the fits on all the data from a
# sample's rivals (`rivals`, rival_ends(), or NULL) converged there too;
# so too where no refined start converged and the fit (`converged`, from
# the best of them or the next) did: its maximum is then one start's alone.
warn_search <- function(search, rivals = NULL, converged = FALSE) {
  if (search$starts < 2L) return(invisible())
  top <- reached_best(search$values)
  lower <- search$values[!top & search$converged]
  unknown <- sum(!top & !search$converged)
  best <- format(max(search$values), digits = 10)
  where <- if (search$sample) " (on a sample of the data)" else ""
  if (!length(lower)) {
    borne_out <- !is.null(rivals) &&
      sum(reached_best(rivals$values) & rivals$converged) >= agreeing_starts
    if (!isFALSE(search$settled) || borne_out) return(invisible())
    near <- sum(top & !search$converged)
    if (search$reached == 0L && converged)
      warning(sprintf(paste("none of the %d refined starts converged (the best reached %s%s),",
                            "and the fit, which converged from one of them, is borne out by no",
                            "other: the likelihood may have a better maximum elsewhere; try a",
                            "larger 'nstart'"),
                      search$refined, best, where), call. = FALSE)
    else if (search$reached > 0L)
      warning(sprintf(paste("the best log-likelihood, %s%s, was reached by %s%d of %d",
                            "refined starts%s, and %d stopped where their maximum is not",
                            "known: the likelihood may have a better maximum elsewhere; try a",
                            "larger 'nstart'"), best, where,
                      if (search$reached < agreeing_starts) "only " else "", search$reached,
                      search$refined,
                      if (near) sprintf(" (%d more stopped there before converging)", near)
                      else "", unknown),
              call. = FALSE)
    return(invisible())
  }
  others <- lower_maxima(lower)
  if (search$reached == 0L) {
    # the best point is where a start stopped short of converging
    warning(sprintf(paste("the best log-likelihood, %s%s, was reached by a refined start",
                          "that did not converge there, and others converged to lower",
                          "maxima (%s): the likelihood may have a better maximum elsewhere;",
                          "try a larger 'nstart'"), best, where, others), call. = FALSE)
  } else if (search$reached < agreeing_starts) {
    warning(sprintf(paste("the best log-likelihood, %s%s, was reached by only %d of %d",
                          "refined starts, and others converged to lower maxima (%s): the",
                          "likelihood may have a better maximum elsewhere; try a larger",
                          "'nstart'"), best, where, search$reached, search$refined, others),
            call. = FALSE)
  } else if (isFALSE(search$settled)) {
    stopped <- if (unknown) sprintf(" %d stopped where their maximum is not known,", unknown)
               else ""
    lone <- if (lone_maximum(lower)) ", some of them reached by one start alone" else ""
    warning(sprintf(paste("the best log-likelihood, %s%s, was reached by %d of %d refined",
                          "starts,%s and others converged to lower maxima (%s)%s: the",
                          "likelihood may have a better maximum elsewhere; try a larger",
                          "'nstart'"),
                    best, where, search$reached, search$refined, stopped, others, lone),
            call. = FALSE)
  } else {
    warning(sprintf(paste("the likelihood has several maxima: %d of %d refined starts",
                          "reached the best, %s%s, and others converged to %s"),
                    search$reached, search$refined, best, where, others), call. = FALSE)
  }
}
