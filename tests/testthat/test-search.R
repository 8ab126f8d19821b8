# The search for the maximum and what a fit returns: the starts of the
# search and what it reports, starts given by the user, the point returned
# (always one evaluated, the best of the path) and saddles left.

s_se <- sim_latpos(N = 7, M = 400, covariates = c("x1", "x2"), seed = 11)

test_that("the search reports its starts, and is the same fit whenever it is made", {
  fit <- suppressWarnings(latpos(y ~ x1 + x2, data = s_se$data, K = 1))
  se <- fit$search
  expect_identical(se$starts, 10L)
  expect_identical(length(se$values), se$refined)
  expect_gte(se$reached, 2L)
  expect_true(se$settled)
  expect_equal(max(se$values), fit$loglik, tolerance = 1e-8)
  # drawn from a stream of its own: the session's random numbers do not move
  drawn <- withr_seed(3, {
    again <- suppressWarnings(latpos(y ~ x1 + x2, data = s_se$data, K = 1))
    stats::runif(1)
  })
  expect_identical(drawn, withr_seed(3, stats::runif(1)))
  expect_identical(again$coefficients, fit$coefficients)
  expect_match(capture.output(print(summary(fit))), "^Search: 10 starts, [0-9]+ refined; ",
               all = FALSE)
  one <- suppressWarnings(latpos(y ~ x1 + x2, data = s_se$data, K = 1, nstart = 1))
  expect_identical(one$search$starts, 1L)
  given <- latpos(y ~ x1 + x2, data = s_se$data, K = 1, start = fit)
  expect_null(given$search)
  expect_match(capture.output(print(summary(given))), "Start: given (no search)", fixed = TRUE,
               all = FALSE)
})

test_that("one dimension with categories that fit in two orders: the best maximum, and a warning of the other", {
  ws <- character()
  fit <- withCallingHandlers(latpos(y ~ x1 + x2, data = s_se$data, K = 1),
                             warning = function(w) {
                               ws <<- c(ws, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })
  expect_true(fit$converged)
  expect_match(ws, "the likelihood has several maxima: ", fixed = TRUE, all = FALSE)
  lower <- fit$search$values[!scalora:::reached_best(fit$search$values) & fit$search$converged]
  expect_true(length(lower) > 0 && all(lower < fit$loglik - 1))
  # each maximum is a fit of its own from a start near it, whose
  # log-likelihood the search reported
  expect_gt(fit$loglik, max(lower))
})

test_that("the search's warnings say how many starts converged at the best, and none where none did", {
  search <- function(reached, values, converged, sample = FALSE, settled = TRUE)
    list(starts = 10L, refined = length(values), reached = reached, values = values,
         converged = converged, sample = sample, settled = settled)
  warned <- function(s, rivals = NULL, converged = FALSE) {
    ws <- character()
    withCallingHandlers(scalora:::warn_search(s, rivals, converged), warning = function(w) {
      ws <<- c(ws, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    ws
  }
  cases <- list(
    "none converged at the best" = list(
      search(0L, c(-10, -10.5, -11), c(FALSE, TRUE, TRUE)),
      "was reached by a refined start that did not converge there, and others converged to lower maxima (-10.5, -11.0)"),
    "one converged at the best" = list(
      search(1L, c(-10, -10.5, -11), c(TRUE, TRUE, FALSE)),
      "was reached by only 1 of 3 refined starts, and others converged to lower maxima (-10.5)"),
    "two at the best, on a sample" = list(
      search(2L, c(-10, -10, -11), c(TRUE, TRUE, TRUE), sample = TRUE),
      "2 of 3 refined starts reached the best, -10 (on a sample of the data), and others converged to -11"),
    # the search ran out of starts with more stopped short than agree
    "two at the best, more stopped short" = list(
      search(2L, c(-10, -10, -11, -10.6, -10.7, -10.8), c(TRUE, TRUE, TRUE, FALSE, FALSE, FALSE),
             settled = FALSE),
      paste("was reached by 2 of 6 refined starts, 3 stopped where their maximum is not",
            "known, and others converged to lower maxima (-11), some of them reached by one",
            "start alone: the likelihood may have a better maximum elsewhere")),
    "two at the best, lower maxima met twice" = list(
      search(2L, c(-10, -10, -11, -11, -10.8), c(TRUE, TRUE, TRUE, TRUE, FALSE), settled = FALSE),
      paste("was reached by 2 of 5 refined starts, 1 stopped where their maximum is not known,",
            "and others converged to lower maxima (-11 by 2 starts): the likelihood may")),
    "lower maxima, some met several times" = list(
      search(2L, c(-10, -10, -12.25, -11, -12.25, -11, -12.25, -11.5), rep(TRUE, 8)),
      paste("2 of 8 refined starts reached the best, -10, and others converged to",
            "-11.00 by 2 starts, -11.50, -12.25 by 3 starts")),
    # no lower maximum, but the best borne out by too few of the starts
    "one at the best, the others stopped short" = list(
      search(1L, c(-10, -10.5, -10.7), c(TRUE, FALSE, FALSE), settled = FALSE),
      paste("was reached by only 1 of 3 refined starts, and 2 stopped where their maximum",
            "is not known: the likelihood may have a better maximum elsewhere")),
    "two at the best, more stopped short, no lower maximum" = list(
      search(2L, c(-10, -10, -10, -10.6, -10.7, -10.8), c(TRUE, TRUE, FALSE, FALSE, FALSE, FALSE),
             settled = FALSE),
      paste("was reached by 2 of 6 refined starts (1 more stopped there before converging),",
            "and 3 stopped where their maximum is not known:")),
    # the same, with further starts that found nothing better
    "two at the best, more stopped short, borne out" = list(
      search(2L, c(-10, -10, -11, -10.6, -10.7, -10.8), c(TRUE, TRUE, TRUE, FALSE, FALSE, FALSE)),
      "the likelihood has several maxima: 2 of 6 refined starts reached the best, -10,"))
  for (nm in names(cases)) {
    ws <- warned(cases[[nm]][[1]])
    expect_length(ws, 1L)
    expect_match(ws, cases[[nm]][[2]], fixed = TRUE, label = nm)
  }
  # nothing converged below the best: no evidence against it
  expect_length(warned(search(0L, c(-10, -10.5), c(FALSE, FALSE))), 0L)
  expect_length(warned(search(1L, c(-10, -10.5), c(TRUE, FALSE))), 0L)
  # nor where none converged at all: the fit's own warnings say so; but
  # where the fit converged from the best of them, that maximum is one start's
  none <- search(0L, c(-10, -10.5), c(FALSE, FALSE), settled = FALSE)
  expect_length(warned(none), 0L)
  expect_match(warned(none, converged = TRUE),
               paste("none of the 2 refined starts converged (the best reached -10), and the fit,",
                     "which converged from one of them, is borne out by no other: the likelihood",
                     "may have a better maximum"), fixed = TRUE)
  # a best reached by one start alone, borne out on all the data by a
  # sample's rival that converged there too, and not by one that stopped short
  lone <- search(1L, c(-10, -10.5, -10.7), c(TRUE, FALSE, FALSE), sample = TRUE,
                 settled = FALSE)
  expect_length(warned(lone, list(values = c(-2e4, -2e4), converged = c(TRUE, TRUE))), 0L)
  expect_match(warned(lone, list(values = c(-2e4, -2e4 - 3), converged = c(TRUE, FALSE))),
               "reached by only 1 of 3 refined starts", fixed = TRUE)
})

test_that("a best that too few starts bore out is told, though no start converged lower, and more starts settle it", {
  skip_on_cran()
  # six categories in two dimensions near a conic: of the 20 refined starts
  # two converge at the best, the others stop short of their maxima, none
  # converges lower; with nstart = 40 the search settles at the same maximum
  args <- simulated_problem(6, 2, 4, M = 200, seed = 936746, spread = 0.84404729899615316)
  told <- "refined starts.*stopped where their maximum is not known: the likelihood may have a better"
  few <- fit_quietly(args)
  expect_true(few$fit$converged)
  expect_false(any(few$fit$search$converged & few$fit$search$values < few$fit$loglik - 1e-6))
  expect_true(any(grepl(told, few$warnings)))
  many <- fit_quietly(args, control = latpos_control(nstart = 40))
  expect_true(many$fit$search$settled)
  expect_false(any(grepl(told, many$warnings)))
  expect_equal(many$fit$loglik, few$fit$loglik, tolerance = 1e-9)
  # the maximum is flat along the conic: the probabilities agree as closely
  # as its convergence determines them
  expect_equal(unname(fitted(many$fit)), unname(fitted(few$fit)), tolerance = 1e-4)
})

test_that("starts given as a fit, its coefficients or its matrices give the fit back in one or two iterations", {
  s_k <- sim_latpos(N = 5, M = 300, known = TRUE, seed = 14)
  models <- list(
    covariates = list(y ~ x1 + x2, data = s_se$data, K = 2),
    intercepts = list(y ~ x1 + x2, data = s_se$data, K = 2, intercepts = TRUE),
    known = list(y ~ 1, data = s_k$data, positions = s_k$B + 50),
    known_intercepts = list(y ~ 1, data = s_k$data, positions = s_k$B + 50, intercepts = TRUE)
  )
  for (nm in names(models)) {
    fit <- do.call(latpos, models[[nm]])
    starts <- list(fit = fit, coef = coef(fit),
                   matrices = list(A = fit$A, Gamma = fit$Gamma, alpha = fit$alpha))
    for (how in names(starts)) {
      back <- do.call(latpos, c(models[[nm]], list(start = starts[[how]])))
      label <- paste(nm, "from", how)
      expect_true(back$converged, label = label)
      expect_lte(back$iterations, 2L, label = label)
      expect_equal(back$loglik, fit$loglik, tolerance = 1e-12, label = label)
      expect_lt(max(abs(fitted(back) - fitted(fit))), 1e-8, label = label)
    }
  }
  # the reported coordinates of a fit with covariates and intercepts are the
  # balanced ones, K^2 more than the free parameters: both lengths are taken
  fi <- do.call(latpos, models$intercepts)
  expect_identical(length(coef(fi)) - fi$df, 4L)
  expect_error(do.call(latpos, c(models$intercepts, list(start = coef(fi)[-1]))),
               "'start' must be a fit of the same model, a list of A, Gamma, or 18 or 22 finite numbers",
               fixed = TRUE)
})

test_that("the point returned is the best one evaluated, never below the start or an iterate", {
  fit <- latpos(y ~ x1 + x2, data = s_se$data, K = 2)
  poor <- latpos(y ~ x1 + x2, data = s_se$data, K = 2,
                 start = list(A = 3 * fit$A, Gamma = fit$Gamma))
  for (f in list(fit, poor)) {
    h <- f$history
    expect_identical(h$loglik[nrow(h)], f$loglik)
    expect_gte(f$loglik, max(h$loglik) - 1e-12 * abs(f$loglik))
    expect_true(all(diff(h$loglik) >= -1e-12 * abs(h$loglik[-1])))
  }
  expect_equal(poor$loglik, fit$loglik, tolerance = 1e-10)
})

test_that("a saddle of the likelihood is left, not taken for a maximum", {
  # the one-dimensional maximum with a second dimension of zeros is a
  # stationary point of the two-dimensional likelihood, but no maximum
  f1 <- suppressWarnings(latpos(y ~ x1 + x2, data = s_se$data, K = 1))
  f2 <- latpos(y ~ x1 + x2, data = s_se$data, K = 2)
  flat <- suppressWarnings(latpos(y ~ x1 + x2, data = s_se$data, K = 2,
                 start = list(A = cbind(f1$A, 0), Gamma = cbind(f1$Gamma, 0))))
  expect_gt(nrow(flat$history), 2L)
  expect_gt(flat$loglik, f1$loglik + 10)
  # where it goes from there is the ascent's, and it says so when that is
  # not the maximum
  if (flat$converged) expect_equal(flat$loglik, f2$loglik, tolerance = 1e-10)
})

test_that("a configuration with every position at the origin leaves no direction to step in: singular, in the package's own words", {
  # three gears of 32 cars in one dimension with intercepts: from a start at
  # the origin (A = 0, Gamma = 0) no direction changes a probability there
  # but those the constraints remove, and the scoring stops as singular; the
  # default search meets such a point among its starts
  mt <- datasets::mtcars
  mt$gear <- factor(mt$gear)
  fits <- list(
    origin = function() latpos(gear ~ mpg + hp + wt, data = mt, K = 1, intercepts = TRUE,
                               start = list(A = matrix(0, 3, 1), Gamma = matrix(0, 3, 1),
                                            alpha = c(0, 0, 0))),
    search = function() latpos(gear ~ mpg + hp + wt, data = mt, K = 1, intercepts = TRUE))
  for (nm in names(fits)) {
    warn <- character(0)
    fit <- withCallingHandlers(fits[[nm]](), warning = function(w) {
      warn <<- c(warn, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_false(any(grepl("non-missing|returning -Inf", warn)), label = nm)
    expect_true(is.finite(fit$loglik), label = nm)
  }
  expect_error(scalora:::metric_root(matrix(0, 0, 0)), "the information matrix is singular")
})

test_that("starts that fell behind, or stopped along the conic, are no agreement on a supremum: the search goes on", {
  # screened starts at distinct values; refined, none converges: the first
  # runs on, the next falls behind (or is stopped along the conic
  # direction) within the supremum's tolerance of it, and the last runs on
  # to the same value, which ends the search (the data are taken as many
  # units, in two dimensions, whose search agreement may end before every
  # start is refined)
  run <- function(scripted) {
    refinements <- 0L
    scripted_advance <- function(ev, psi, lay, control, best = -Inf, sampled = FALSE) {
      if (control$maxit == 3L)
        return(list(psi = psi, ll = -100 - sum(psi^2), converged = FALSE, behind = FALSE))
      refinements <<- refinements + 1L
      r <- scripted[[min(refinements, length(scripted))]]
      list(psi = psi, ll = r$ll, converged = FALSE, behind = isTRUE(r$behind),
           conic = isTRUE(r$conic))
    }
    fit <- with_package_function("refine_all_cells", 0, with_package_function(
      "advance", scripted_advance, suppressWarnings(latpos(y ~ x1 + x2, data = s_se$data, K = 2))))
    expect_identical(fit$search$refined, refinements)
    refinements
  }
  expect_identical(run(list(list(ll = -1000), list(ll = -1000.05, behind = TRUE),
                            list(ll = -1000.04, behind = TRUE), list(ll = -1000.02))), 4L)
  expect_identical(run(list(list(ll = -1000, conic = TRUE), list(ll = -1000.05, conic = TRUE),
                            list(ll = -1000.01, behind = TRUE), list(ll = -1000.02),
                            list(ll = -1000.03))), 5L)
})

test_that("agreement on the best ends the search only where it is twice the starts whose end is unknown", {
  # each case: the refined starts' log-likelihoods, whether each converged,
  # whether each was still running (not fallen behind), and whether the
  # search may end there
  cases <- list(
    "two agree at once" = list(c(-10, -10), c(TRUE, TRUE), c(TRUE, TRUE), TRUE),
    "one alone" = list(c(-10, -11), c(TRUE, TRUE), c(TRUE, TRUE), FALSE),
    "lower maxima each met twice" = list(c(-10, -11, -12, -10, -11, -12), rep(TRUE, 6),
                                         rep(TRUE, 6), TRUE),
    # maxima met once: the starts have not yet met every maximum, and one they
    # have not met may be higher
    "a lower maximum met once" = list(c(-10, -11, -12, -10, -11), rep(TRUE, 5), rep(TRUE, 5),
                                      FALSE),
    "two agree against one unknown" = list(c(-10, -10.5, -10), c(TRUE, FALSE, TRUE),
                                           c(TRUE, FALSE, TRUE), TRUE),
    "two agree against two unknown" = list(c(-10, -11, -12, -10), c(TRUE, FALSE, FALSE, TRUE),
                                           c(TRUE, FALSE, TRUE, TRUE), FALSE),
    "three agree against two unknown" = list(c(-10, -11, -12, -10, -10),
                                             c(TRUE, FALSE, FALSE, TRUE, TRUE),
                                             c(TRUE, FALSE, TRUE, TRUE, TRUE), FALSE),
    "four agree against two unknown" = list(c(-10, -11, -12, -10, -10, -10),
                                            c(TRUE, FALSE, FALSE, TRUE, TRUE, TRUE),
                                            c(TRUE, FALSE, TRUE, TRUE, TRUE, TRUE), TRUE),
    # three starts held at a lower maximum, with three that fell behind or
    # ran out of steps, ended a search whose best came from the tenth
    "three agree against three unknown" = list(c(-10, -11, -12, -13, -10, -10),
                                               c(TRUE, FALSE, FALSE, FALSE, TRUE, TRUE),
                                               c(TRUE, FALSE, FALSE, TRUE, TRUE, TRUE), FALSE),
    "a start not converged at the best agrees" = list(c(-10, -10 - 1e-7), c(TRUE, FALSE),
                                                      c(TRUE, TRUE), TRUE),
    "two running off to one supremum" = list(c(-1000, -1000.05), c(FALSE, FALSE),
                                             c(TRUE, TRUE), TRUE),
    "one running off, one behind" = list(c(-1000, -1000.5), c(FALSE, FALSE),
                                         c(TRUE, FALSE), FALSE),
    # within the relative tolerance of many observations' log-likelihood,
    # but a difference a likelihood-ratio test sees
    "two stopped short a unit apart" = list(c(-23511.6, -23512.6), c(FALSE, FALSE),
                                            c(TRUE, TRUE), FALSE))
  for (nm in names(cases)) {
    k <- cases[[nm]]
    expect_identical(scalora:::search_settled(k[[1]], k[[2]], k[[3]], least = 1L), k[[4]],
                     label = nm)
  }
  # and none ends it before four starts are refined, or all there are (the
  # screening's best few may all lie in one lower maximum's basin)
  least <- list(
    "two agree, the first two of ten" = list(c(-10, -10), 4L, FALSE),
    "two agree, three refined" = list(c(-10, -10, -11), 4L, FALSE),
    "two agree, four refined" = list(c(-10, -10, -11, -11), 4L, TRUE),
    "two agree, the two there are" = list(c(-10, -10), 2L, TRUE))
  for (nm in names(least)) {
    k <- least[[nm]]
    n <- length(k[[1]])
    expect_identical(scalora:::search_settled(k[[1]], rep(TRUE, n), rep(TRUE, n), least = k[[2]]),
                     k[[3]], label = nm)
  }
})

test_that("a common factor of the weights changes no search made on samples of the data", {
  skip_on_cran()
  s <- sim_latpos(N = 6, M = 40000, covariates = c("x1", "x2"), seed = 5)
  fits <- lapply(c(1, 1e6), function(by) {
    d <- s$data
    d$w <- d$w * by
    got <- fit_quietly(list(formula = y ~ x1 + x2, data = d, K = 2, weights = "w"))
    got$by <- by
    got
  })
  base <- fits[[1L]]
  expect_true(base$fit$search$sample)
  # the sample's search is inconclusive here (its best reached by one start
  # alone), and the starts the data rank above that best are fitted on all
  # the data: those that converge reach the fit's maximum, no evidence of
  # another one (a search on all the data finds this one), and no warning
  riv <- base$fit$search$rivals
  expect_true(any(riv$converged))
  expect_equal(riv$values[riv$converged], rep(base$fit$loglik, sum(riv$converged)),
               tolerance = 1e-9)
  expect_false(any(grepl("inconclusive", base$warnings, fixed = TRUE)))
  for (got in fits[-1L]) {
    expect_identical(got$warnings, base$warnings)
    expect_identical(got$fit$search$refined, base$fit$search$refined)
    expect_identical(got$fit$search$converged, base$fit$search$converged)
    expect_identical(got$fit$search$rivals$converged, riv$converged)
    conv <- base$fit$search$converged
    expect_equal(got$fit$search$values[conv] / got$by, base$fit$search$values[conv],
                 tolerance = 1e-9)
    expect_equal(got$fit$loglik / got$by, base$fit$loglik, tolerance = 1e-10)
    expect_identical(got$fit$iterations, base$fit$iterations)
  }
})

test_that("a sample's ranking of the refined starts is checked on the data: the points it ranks higher", {
  # refined points whose log-likelihoods on the sample ranked them 3, 1, 4,
  # 2 (best first); on the data (or on the evaluator's own sample, where it
  # has one) the table says what they are
  refined <- lapply(c(1, 2, 3, 4), function(k) list(psi = k))
  rank <- c(3L, 1L, 4L, 2L)
  judge <- function(table, sample = NULL)
    list(sample = sample, eval = function(psi, what, layout = NULL, sample = FALSE)
      list(ll = if (sample) -table[psi] else table[psi]))
  cases <- list(
    list(table = c(-10, -30, -20, -15), want = list(1, 4)),
    list(table = c(-25, -30, -20, -21), want = list()),
    list(table = c(-25, -19, -20, -21), want = list(2)),
    # the evaluator's sample, whose log-likelihoods are the table's negated
    list(table = c(-10, -30, -20, -15), sample = 1:3, want = list(2)))
  for (cs in cases)
    expect_identical(scalora:::sample_rivals(refined, rank, judge(cs$table, cs$sample), NULL),
                     cs$want)
})

test_that("a sample that ranks two maxima the other way round has its ranking checked on the data, though its best was borne out", {
  # 4 x 10^4 observations at known positions, searched on a systematic
  # sample of a fifth of them: there the best, reached by two starts, is
  # the basin of a maximum 71.7 below the data's, whose basin the sample
  # puts 151 below it (a rare category's 606 observations weigh in)
  s <- simulated_problem(7, 2, 2, intercepts = TRUE, weights = TRUE, M = 4e4, seed = 381722,
                         spread = 1.391493571107276)
  B <- as.matrix(s$data[c("x1", "x2")]) * 1.1167069346411154
  got <- fit_quietly(list(formula = y ~ 1, data = s$data, positions = B, weights = "w"))
  expect_null(got$error)
  expect_true(got$fit$converged)
  # the maximum of the plain likelihood (case_maximum(args, starts = 8): 5
  # of the 8 reach it, the others the lower one)
  expect_equal(got$fit$loglik, -63762.7999238, tolerance = 1e-10)
  s_fit <- got$fit$search
  expect_true(s_fit$sample)
  expect_gte(s_fit$reached, 2L)
  expect_equal(s_fit$rivals$values[1L], got$fit$loglik, tolerance = 1e-12)
  expect_true(any(abs(s_fit$rivals$values - -63834.5274422) < 1e-5))
  expect_match(got$warnings, "the search on a sample of the data was inconclusive", all = FALSE,
               fixed = TRUE)
})

test_that("rivals of an inconclusive search are fitted: the better maximum is the fit, and a lower one is told", {
  # the two maxima of s_se in one dimension, from a search's refinements
  maxima <- list()
  real_advance <- scalora:::advance
  keep <- function(ev, psi, lay, control, best = -Inf, sampled = FALSE) {
    r <- real_advance(ev, psi, lay, control, best, sampled)
    if (control$maxit > 3L && r$converged) maxima[[length(maxima) + 1L]] <<- r
    r
  }
  fit <- with_package_function("advance", keep,
                               suppressWarnings(latpos(y ~ x1 + x2, data = s_se$data, K = 1)))
  lls <- vapply(maxima, function(r) r$ll, 0)
  hi <- maxima[[which.max(lls)]]$psi
  lo <- maxima[[which.min(lls)]]$psi
  expect_gt(max(lls) - min(lls), 1)
  real_search <- scalora:::global_search
  from <- function(psi, rivals) function(...) {
    s <- real_search(...)
    utils::modifyList(s, list(psi = psi, sample = TRUE, reached = 1L, rival_starts = rivals))
  }
  cases <- list(
    list(psi = lo, rivals = list(hi), told = TRUE),
    list(psi = hi, rivals = list(lo), told = TRUE),
    list(psi = hi, rivals = list(hi + 1e-3), told = FALSE))
  for (cs in cases) {
    got <- with_package_function("global_search", from(cs$psi, cs$rivals),
                                 fit_quietly(list(formula = y ~ x1 + x2, data = s_se$data, K = 1)))
    expect_true(got$fit$converged)
    expect_equal(got$fit$loglik, fit$loglik, tolerance = 1e-9)
    # what the rival reached on all the data, next to the fit's maximum
    riv <- got$fit$search$rivals
    expect_equal(riv$values[1L], got$fit$loglik, tolerance = 1e-12)
    expect_identical(length(riv$values), 2L)
    expect_identical(riv$converged, c(TRUE, TRUE))
    expect_identical(any(grepl("the search on a sample of the data was inconclusive",
                               got$warnings, fixed = TRUE)), cs$told)
    expect_match(scalora:::search_line(got$fit$search),
                 "the sample's best and 1 start the data ranked above it reached -[0-9.]+, -[0-9.]+$")
  }
})

test_that("a sample's best that stops on a ridge of all the data, misled by the sample, gives way to a search on all of them", {
  skip_on_cran()
  # one dimension without intercepts and a covariate value far out (x1 = 30
  # in row 1, which the systematic sample of every fifth row holds, weighed
  # as the five rows it stands for): on the sample the best maximum puts
  # the categories at two points, whose scale the data hardly determine, and
  # on all the data scoring from it stops along that ridge, 7.8 below the
  # data's maximum, which the sample's search never came near
  args <- simulated_problem(4, 1, 5, outlier = TRUE, M = 4e4, seed = 588417,
                            spread = 0.33340541302272791)
  got <- fit_quietly(args)
  expect_null(got$error)
  expect_identical(got$warnings, character(0))
  expect_true(got$fit$converged)
  # the maximum of the plain likelihood (case_maximum(args, starts = 5): BFGS
  # from random starts and a Newton polish)
  expect_equal(got$fit$loglik, -55119.1613665, tolerance = 1e-11)
  s <- got$fit$search
  expect_false(s$sample)
  expect_lt(s$sample_best, got$fit$loglik - 7)
  expect_match(scalora:::search_line(s),
               paste("; made again on all the data, where the best start of a search on a sample",
                     "stopped without converging at -55126.99"), fixed = TRUE)
})

test_that("known positions without intercepts: a maximum with the categories out beyond their observations is found", {
  # every start of the positions' spread, scored, falls back to a maximum
  # with the categories nearer the centre, and they agree on it; the
  # maximum has them out beyond most positions, where their observations'
  # means moved out from the centre lead, or their directions. The values
  # are the plain likelihood's maxima (case_maximum(): BFGS from random
  # starts and a Newton polish; in one dimension none of 40 random starts
  # reaches it, their best is -581.4154, and the polish from the fit's
  # point confirms it)
  cases <- list(
    "two dimensions, near-separated" = list(N = 6, K = 2, M = 300, weights = TRUE, seed = 169440,
                                            spread = 2.7733003306668254, by = 1.7193593151168898,
                                            max = -179.3966307,
                                            told = "several maxima.*-179.39663.*-215.78071"),
    "one dimension, rare categories" = list(N = 9, K = 1, M = 300, weights = TRUE, seed = 111655,
                                            spread = 1.8791464179055766, by = 1.1497984592569992,
                                            max = -571.372416162,
                                            told = "several maxima.*-571.37241.*-592.08983"),
    # 9000 cells, more than other fits refine every start on
    "every start refined on 9000 cells" = list(N = 9, K = 2, M = 1000, weights = FALSE,
                                               seed = 575574, spread = 1.3501324710203335,
                                               by = 1.0509092451538891, max = -1522.1182094,
                                               told = "several maxima.*-1522.1182.*-1557.8570"),
    "three dimensions, searched on a sample" = list(N = 6, K = 3, M = 4e4, weights = FALSE,
                                                    seed = 786120, spread = 1.7854855304583908,
                                                    by = 1.855283384793438, max = -30954.9937066,
                                                    told = "lower maxima \\(-6455.478"))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    s <- simulated_problem(cs$N, cs$K, cs$K, intercepts = TRUE, weights = cs$weights, M = cs$M,
                           seed = cs$seed, spread = cs$spread)
    B <- as.matrix(s$data[paste0("x", seq_len(cs$K))]) * cs$by
    args <- list(formula = y ~ 1, data = s$data, positions = B)
    if (cs$weights) args$weights <- "w"
    got <- fit_quietly(args)
    expect_null(got$error, label = nm)
    expect_true(got$fit$converged, label = nm)
    expect_equal(got$fit$loglik, cs$max, tolerance = 1e-9, label = nm)
    # the lower maximum, which the other starts reached, is told
    expect_match(got$warnings, cs$told, all = FALSE, label = nm)
  }
})

test_that("only a fit that stops on a ridge, running off nowhere, calls for the search again", {
  lay <- list(labels = c("A[a,1]", "A[b,1]", "Gamma[x,1]"))
  near <- c(1.2, -0.8, 2.2)
  end <- function(reason, converged = FALSE, psi = near, n_one = 0, n_zero = 0)
    list(sc = list(converged = converged, reason = reason), psi = psi,
         fin = list(ll = -10, n_one = n_one, n_zero = n_zero))
  cases <- list(
    conic = list(end("conic"), TRUE),
    flat = list(end("flat"), TRUE),
    converged = list(end(NULL, converged = TRUE), FALSE),
    out_of_iterations = list(end(NULL), FALSE),
    singular = list(end("singular"), FALSE),
    unconfirmed = list(end("unconfirmed"), FALSE),
    flat_separated = list(end("flat", n_one = 3), FALSE),
    flat_unobserved_category = list(end("flat", n_zero = 1), FALSE),
    flat_far_parameter = list(end("flat", psi = c(1.2, -0.8, 60, 1, 0.5)), FALSE))
  for (nm in names(cases)) {
    l <- if (nm == "flat_far_parameter") list(labels = c(lay$labels, "b", "c")) else lay
    expect_identical(scalora:::on_ridge(cases[[nm]][[1]], l), cases[[nm]][[2]], label = nm)
  }
})

test_that("a fit from another start replaces one that did not converge only where it does no worse", {
  end <- function(ll, converged) list(sc = list(converged = converged), fin = list(ll = ll))
  stuck <- end(-100, FALSE)
  cases <- list(
    higher = list(end(-99, FALSE), stuck, TRUE),
    converged_higher = list(end(-99, TRUE), stuck, TRUE),
    converged_level = list(end(-100 - 1e-11, TRUE), stuck, TRUE),
    # a maximum below a point already reached is not the maximum
    converged_lower = list(end(-101, TRUE), stuck, FALSE),
    lower = list(end(-101, FALSE), stuck, FALSE),
    from_nothing = list(end(-5e3, FALSE), end(-Inf, FALSE), TRUE),
    to_nothing = list(end(NaN, TRUE), stuck, FALSE))
  for (nm in names(cases))
    expect_identical(scalora:::better_end(cases[[nm]][[1]], cases[[nm]][[2]]), cases[[nm]][[3]],
                     label = nm)
})

test_that("the closed-form Jacobian of the embedding into the intercepts' chart is its derivative", {
  # central differences of change_chart() against embed_jacobian(), for
  # known positions and covariates, one to three dimensions
  cases <- expand.grid(known = c(TRUE, FALSE), N = c(6L, 11L), K = 1:3)
  set.seed(11)
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    cats <- sprintf("c%d", seq_len(cs$N))
    cov <- if (!cs$known) sprintf("z%d", 1:4)
    lay <- scalora:::latpos_layout(cats, cs$K, cov, FALSE, free = TRUE)
    lay_i <- scalora:::latpos_layout(cats, cs$K, cov, TRUE)
    psi <- stats::rnorm(lay$q)
    h <- 1e-5
    numeric_J <- vapply(seq_along(psi), function(k) {
      e <- replace(numeric(lay$q), k, h)
      (scalora:::change_chart(lay, lay_i, psi + e) -
         scalora:::change_chart(lay, lay_i, psi - e)) / (2 * h)
    }, numeric(lay_i$q))
    J <- scalora:::embed_jacobian(lay, lay_i, psi)
    expect_equal(dim(J), c(lay_i$q, lay$q))
    expect_equal(J, unname(numeric_J), tolerance = 1e-7, label = paste(names(cs), cs, collapse = " "))
  }
})

test_that("a start refined against a lower best is cut where the best of its turn calls it behind", {
  # the log-likelihoods and steps race_behind() saw at each iteration of a
  # start refined against no best at all: full steps, then halved ones
  lls <- c(-110, -109, -108.5, -108.4, -108.35, -108.33, -108.32)
  trail <- lapply(seq_along(lls), function(t)
    list(ll = lls[t], step = if (t <= 2L) 1 else 0.5, damping = NA_real_, psi = c(t, -t)))
  r <- list(psi = c(8, -8), ll = -108.32, converged = FALSE, behind = FALSE, conic = FALSE,
            trail = trail)
  cut_at <- function(t) list(psi = c(t, -t), ll = lls[t], converged = FALSE, behind = TRUE,
                             conic = FALSE)
  whole <- r[names(r) != "trail"]
  cases <- list(
    # five iterations at least, three held steps, a gain over three below a
    # twentieth of the distance to the best: 0.17 < 0.05 * 8.33 at the sixth
    "a best far above" = list(best = -100, used = -Inf, want = cut_at(6L)),
    # further above, sooner: 0.65 < 0.05 * 18.35 at the fifth
    "a best further above" = list(best = -90, used = -Inf, want = cut_at(5L)),
    # so near that every gain keeps pace with the gap: never behind
    "a best just above" = list(best = -108.2, used = -Inf, want = whole),
    # refined against the best of its turn already
    "the same best" = list(best = -100, used = -100, want = whole))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_identical(scalora:::behind_at(r, cs$best, cs$used), cs$want, label = nm)
  }
})

test_that("starts refined on a cluster's workers, a few at a time, are the search made here", {
  # the workers' shares run here (an evaluator whose apply() is local), on
  # a start sample of 200 units: each batch of three is refined against the
  # best before it, and the later starts of a batch are cut where the best
  # of their turn calls them behind, which this search needs twice
  args <- simulated_problem(14, 2, 5, M = 1000, seed = 41517, spread = 0.5211555234534444)
  e <- evaluator_for(args$data, args$formula, K = 2)
  ns <- asNamespace("scalora")
  totals <- ns$observed_totals(e$u)
  ctl <- latpos_control()
  fit_with <- function(ev) suppressWarnings(ns$fit_units(e$u, totals, ev, e$lay, 10^6, NULL, ctl,
                                                         rows = 200))
  plain <- fit_with(e$ev)
  shared <- e$ev
  shared$apply <- function(f, task, jobs) get(f, envir = ns)(task, jobs)
  shared$workers <- 3L
  ahead <- fit_with(shared)
  expect_true(plain$search$sample)
  expect_identical(plain$search$refined, 20L)
  for (part in c("loglik", "coefficients", "iterations", "converged", "search"))
    expect_identical(ahead[[part]], plain[[part]], label = part)
})
