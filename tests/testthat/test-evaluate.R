# The sums a fit is built on: the score and the observed information against
# numerical derivatives of the log-likelihood, and the same sums chunk by
# chunk, with collapsed covariate rows and on a cluster, against the whole.

ns <- asNamespace("scalora")

# An evaluator over a data set, as latpos_fit() makes it.
evaluator_for <- function(d, formula, K, intercepts = FALSE, size = 10^6, collapse = FALSE,
                          weights = NULL) {
  mf <- model.frame(formula, d)
  y <- model.response(mf)
  x <- model.matrix(formula, mf)[, -1, drop = FALSE]
  lay <- ns$latpos_layout(levels(y), K, colnames(x), intercepts)
  u <- ns$make_units(as.integer(y), x, weights, nlevels(y))
  u$centre <- ns$covariate_means(x, u)
  if (collapse) u <- ns$collapse_units(u)
  list(ev = ns$local_evaluator(u, lay, size), lay = lay, u = u)
}

s_ev <- sim_latpos(N = 6, M = 240, covariates = c("x1", "f"), seed = 41)

test_that("score and observed information are the derivatives of the log-likelihood", {
  for (intercepts in c(FALSE, TRUE)) {
    e <- evaluator_for(s_ev$data, y ~ x1 + f, K = 2, intercepts, weights = s_ev$data$w)
    psi <- withr_seed(3, stats::rnorm(e$lay$q, sd = 0.4))
    cur <- e$ev$eval(psi, "score")
    h <- 1e-5
    num <- vapply(seq_along(psi), function(k) {
      d <- replace(numeric(length(psi)), k, h)
      c(ll = (e$ev$eval(psi + d, "ll")$ll - e$ev$eval(psi - d, "ll")$ll) / (2 * h),
        (e$ev$eval(psi + d, "score")$score - e$ev$eval(psi - d, "score")$score) / (2 * h))
    }, numeric(1 + length(psi)))
    expect_equal(cur$score, num[1, ], tolerance = 1e-7, label = paste("score", intercepts))
    observed <- cur$info - ns$curvature(e$lay, cur$rsum, cur$rz)
    expect_equal(observed, -t(unname(num[-1, ])), tolerance = 1e-6,
                 label = paste("observed information", intercepts))
  }
})

test_that("evaluations chunk by chunk and over collapsed rows add up to the whole", {
  d <- s_ev$data
  whole <- evaluator_for(d, y ~ x1 + f, K = 2, weights = d$w)
  psi <- withr_seed(4, stats::rnorm(whole$lay$q, sd = 0.4))
  ref <- whole$ev$eval(psi, "final")
  same <- function(got, label) {
    for (nm in c("ll", "score", "info", "meat", "rsum", "rz"))
      expect_equal(got[[nm]], ref[[nm]], tolerance = 1e-12, label = paste(label, nm))
  }
  for (size in c(1, 7, 100)) {
    ev <- evaluator_for(d, y ~ x1 + f, K = 2, size = size, weights = d$w)$ev
    same(ev$eval(psi, "final"), paste("chunks of", size))
  }
  # rows repeat when only the factor places the observations
  fonly <- evaluator_for(d, y ~ f, K = 1, weights = d$w)
  coll <- evaluator_for(d, y ~ f, K = 1, collapse = TRUE, weights = d$w)
  expect_identical(coll$u$M, 3L)
  psi1 <- c(0.3, -0.2, 0.1, 0.4, -0.5, 0.2, 0.7, -0.3)
  a <- fonly$ev$eval(psi1, "final")
  b <- coll$ev$eval(psi1, "final")
  for (nm in c("ll", "score", "info", "meat"))
    expect_equal(b[[nm]], a[[nm]], tolerance = 1e-12, label = paste("collapsed", nm))
})

test_that("chunks kept with small units give the sums of chunks made afresh", {
  d <- s_ev$data
  e <- evaluator_for(d, y ~ x1 + f, K = 2, weights = d$w)
  psi <- withr_seed(6, stats::rnorm(e$lay$q, sd = 0.4))
  for (size in c(7, 10^6)) {
    ev <- ns$local_evaluator(e$u, e$lay, size)
    kept <- environment(ev$eval)$u
    expect_length(kept$chunks, ceiling(240 / min(size, 240)))
    for (what in c("ll", "gradient", "final"))
      expect_identical(ev$eval(psi, what), ns$eval_units(e$u, size, psi, e$lay, what),
                       label = paste(what, "in chunks of", size))
    # chunks kept for one size are not read for another
    expect_identical(ns$eval_units(kept, 13, psi, e$lay, "final"),
                     ns$eval_units(e$u, 13, psi, e$lay, "final"))
  }
  big <- e$u
  big$M <- 2^18
  expect_null(ns$keep_chunks(big, 100)$chunks)
})

test_that("the start's scale is the grid's first best point, bisected where that is exact", {
  grid <- 2^seq(-6, 4, by = 0.5)
  # a log-likelihood of every point alone, and the first of the best
  check <- function(ev, lay, A, Gamma, b0, grid, label) {
    n <- 0L
    counted <- ev
    counted$eval <- function(...) {
      n <<- n + 1L
      ev$eval(...)
    }
    got <- ns$scale_start(counted, lay, A, Gamma, b0, grid)
    each <- lapply(grid, function(s) ns$scale_start(ev, lay, A, Gamma, b0, s))
    ll <- vapply(each, function(t) t$ll, 0)
    expect_true(any(is.finite(ll)), label = label)
    expect_identical(got, each[[which.max(replace(ll, !is.finite(ll), -Inf))]], label = label)
    list(n = n, ll = ll)
  }
  d <- s_ev$data
  A <- withr_seed(7, matrix(stats::rnorm(12), 6))
  Gamma <- withr_seed(8, matrix(stats::rnorm(6), 3))
  b0 <- withr_seed(9, stats::rnorm(6))
  for (intercepts in c(FALSE, TRUE)) {
    e <- evaluator_for(d, y ~ x1 + f, K = 2, intercepts)
    b <- if (intercepts) b0
    expect_lt(check(e$ev, e$lay, A, Gamma, b, grid, paste("covariates", intercepts))$n,
              length(grid) / 2)
    # far out the probabilities of observed categories underflow: a tail of
    # -Inf, and the bisection still finds the maximum
    far <- check(e$ev, e$lay, A, Gamma, b, 2^seq(-6, 60, by = 2), paste("tail", intercepts))
    expect_true(all(far$ll[length(far$ll) - 0:3] == -Inf))
  }
  # known positions without intercepts: eta is quadratic in the scale, and
  # every point of the grid is tried
  B <- withr_seed(10, matrix(stats::rnorm(480, sd = 1.2), 240))
  y <- s_ev$data$y
  for (intercepts in c(FALSE, TRUE)) {
    lay <- ns$latpos_layout(levels(y), 2L, NULL, intercepts)
    ev <- ns$local_evaluator(ns$make_units(as.integer(y), B, NULL, 6L), lay, 10^6)
    n <- check(ev, lay, A, NULL, if (intercepts) b0, grid, paste("known", intercepts))$n
    if (intercepts) expect_lt(n, length(grid) / 2) else expect_identical(n, length(grid))
  }
})

test_that("chunked and collapsed fits are the plain fit", {
  d <- s_ev$data
  plain <- latpos(y ~ x1 + f, data = d, weights = w, chunk_size = 10^6)
  chunked <- latpos(y ~ x1 + f, data = d, weights = w, chunk_size = 13)
  expect_equal(chunked$loglik, plain$loglik, tolerance = 1e-12)
  expect_equal(coef(chunked), coef(plain), tolerance = 1e-9)
  expect_equal(vcov(chunked), vcov(plain), tolerance = 1e-9)
  f_all <- latpos(y ~ f, data = d, weights = w, K = 1, collapse = FALSE)
  f_col <- latpos(y ~ f, data = d, weights = w, K = 1)
  expect_false(f_all$collapsed)
  expect_true(f_col$collapsed)
  expect_equal(f_col$loglik, f_all$loglik, tolerance = 1e-12)
  expect_equal(coef(f_col), coef(f_all), tolerance = 1e-9)
  expect_equal(vcov(f_col, "sandwich"), vcov(f_all, "sandwich"), tolerance = 1e-9)
  expect_equal(fitted(f_col), fitted(f_all), tolerance = 1e-8)
})

test_that("starts and Newton steps made with samples of the units reach the same fit", {
  d <- s_ev$data
  ctl <- latpos_control()
  for (intercepts in c(FALSE, TRUE)) {
    e <- evaluator_for(d, y ~ x1 + f, K = 2, intercepts, weights = d$w)
    totals <- ns$observed_totals(e$u)
    # every 4th unit for the start and for the information
    ev <- ns$local_evaluator(e$u, e$lay, 10^6, sample = ns$systematic_rows(240, 60))
    expect_false(is.null(ns$start_sample(e$u, totals, 60)))
    fit <- ns$fit_units(e$u, totals, ev, e$lay, 10^6, NULL, ctl, rows = 60)
    ref <- latpos(y ~ x1 + f, data = d, weights = w, K = 2, intercepts = intercepts)
    expect_true(fit$converged)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10, label = paste("loglik", intercepts))
    # both within the convergence criterion, the last step of one from the
    # information of 60 units: the same probabilities to about 1e-5, and
    # coefficients within about 1e-4 of each other (this model of six
    # categories without intercepts has a direction the data hardly
    # determine, along which the criterion leaves them freer)
    st <- ns$unpack(fit$layout, fit$coefficients)
    P <- ns$probabilities(st$A, st$alpha, sweep(e$u$x, 2, e$u$centre) %*% st$Gamma)
    expect_lt(max(abs(t(P) - unname(fitted(ref)))), 1e-5)
    expect_equal(unname(fit$coefficients), unname(coef(ref)), tolerance = 1e-4)
    expect_equal(unname(fit$vcov), unname(vcov(ref)), tolerance = 1e-4)
    if (!intercepts) plain <- list(e = e, ev = ev, ref = ref, totals = totals)
  }
  # steps far too short, as from a sample whose information is wrong, stop
  # early; the data's own information at the end sees it and scoring goes on
  short <- plain$ev
  short$ratio <- short$ratio * 1e4
  ref <- plain$ref
  near <- coef(ref) + withr_seed(5, stats::rnorm(length(coef(ref)), sd = 1e-5))
  fit <- ns$fit_units(plain$e$u, plain$totals, short, plain$e$lay, 10^6, near, ctl)
  expect_true(fit$converged)
  expect_gt(fit$iterations, 0L)
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10)
  expect_equal(unname(fit$coefficients), unname(coef(ref)), tolerance = 1e-6)
  # a category seen only in row 2, which no sample of every 4th row has: no
  # start on that sample
  d$y[d$y == "f"] <- "a"
  d$y[2] <- "f"
  e <- evaluator_for(d, y ~ x1 + f, K = 2)
  expect_null(ns$start_sample(e$u, ns$observed_totals(e$u), 60))
})

# A worker's whole reply, its slices fetched in this process.
reply_value <- function(reply, key) {
  if (!is.null(reply$value)) return(reply$value)
  bytes <- reply$slice
  while (length(bytes) < reply$size) bytes <- c(bytes, ns$worker_slice(length(bytes) + 1L, key))
  unserialize(bytes)
}

test_that("workers' sums of the tree's nodes add up to the one-process sum, bit for bit", {
  d <- s_ev$data
  e <- evaluator_for(d, y ~ x1 + f, K = 2, weights = d$w)
  psi <- withr_seed(12, stats::rnorm(e$lay$q, sd = 0.4))
  ctx <- ns$eval_context(e$lay, psi)
  key <- "tree-test"
  # 1 to 240 chunks, shared by 1 to 7 workers (powers of two and others)
  for (size in c(240, 120, 80, 48, 30, 19, 7, 1)) {
    whole <- ns$eval_units(e$u, size, psi, e$lay, "final")
    for (W in c(1:5, 7)) {
      p <- ns$chunk_parts(240, size, W)
      expect_identical(sum(p$n), p$chunks)
      expect_identical(c(p$lo[-1], 241L), p$hi + 1L)
      nodes <- list()
      for (j in seq_along(p$n)) {
        part <- list(u = ns$units_rows(e$u, p$lo[j]:p$hi[j]), lfirst = p$lfirst[j], ln = p$ln[j],
                     first = p$first[j], chunks = p$chunks)
        got <- reply_value(ns$worker_chunks(key, list(size = size), part, ns$eval_chunk, ctx,
                                            "final"), key)
        nodes <- c(nodes, got$nodes)
      }
      expect_identical(ns$tree_root(nodes, p$leaves), whole,
                       label = sprintf("%d chunks on %d workers", p$chunks, length(p$n)))
      # a power of two of workers sums one node each
      if (W %in% c(1, 2, 4) && length(p$n) == W) expect_length(nodes, W)
    }
  }
  # large replies went in slices, and none is left behind
  expect_false(exists(paste0(key, "/reply"), envir = ns$.worker_store))
  expect_error(ns$tree_root(nodes[-2], p$leaves), "gave no sum for leaf")
})

test_that("a reply too large for one write travels in slices", {
  key <- "slice-test"
  big <- list(nodes = list(list(x = 0L, level = 3L, sum = list(info = diag(40)))), seconds = 1)
  r <- ns$worker_reply(key, big)
  expect_null(r$value)
  expect_length(r$slice, ns$reply_bytes)
  expect_identical(reply_value(r, key), big)
  expect_false(exists(paste0(key, "/reply"), envir = ns$.worker_store))
  small <- list(nodes = list(), seconds = 0)
  expect_identical(ns$worker_reply(key, small), list(value = small))
})

test_that("a fit on a cluster of two PSOCK workers is the plain fit", {
  skip_on_cran()
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  d <- s_ev$data
  plain <- latpos(y ~ x1 + f, data = d, weights = w, chunk_size = 50)
  on_cl <- latpos(y ~ x1 + f, data = d, weights = w, cluster = cl, chunk_size = 50)
  expect_identical(on_cl$workers, 2L)
  # the evaluations' time: each waits for the slower worker, whose computing
  # is within the round trip; without a cluster all three are one
  tm <- on_cl$evaluation_time
  expect_gt(tm[["evaluations"]], 0)
  expect_true(tm[["elapsed"]] >= tm[["slowest"]] && tm[["slowest"]] >= tm[["average"]])
  expect_gt(tm[["average"]], 0)
  expect_identical(plain$evaluation_time[["elapsed"]], plain$evaluation_time[["slowest"]])
  expect_identical(plain$evaluation_time[["average"]], plain$evaluation_time[["slowest"]])
  # the same sums in the same order: the same fit, bit for bit
  for (part in c("loglik", "coefficients", "vcov", "vcov_sandwich", "iterations"))
    expect_identical(on_cl[[part]], plain[[part]], label = part)
  # the parts of large data go to the workers one at a time, others all at
  # once: the same sums either way, of a sample too; with three dimensions
  # the information (24 x 24) is a reply in slices
  sam <- ns$systematic_rows(240, 30)
  for (K in 2:3) {
    e <- evaluator_for(d, y ~ x1 + f, K = K, weights = d$w)
    psi <- withr_seed(11, stats::rnorm(e$lay$q, sd = 0.4))
    for (one_by_one in c(TRUE, FALSE)) {
      ev <- ns$cluster_evaluator(cl, e$u, e$lay, 50, sam, one_by_one)
      ref <- ns$local_evaluator(e$u, e$lay, 50, sam)
      expect_identical(ev$eval(psi, "final"), ref$eval(psi, "final"))
      expect_identical(ev$eval(psi, "score", sample = TRUE), ref$eval(psi, "score", sample = TRUE))
      expect_identical(ev$reduce(ns$start_sums), ref$reduce(ns$start_sums))
      ev$close()
    }
  }
  expect_gt(length(serialize(ref$eval(psi, "final")$info, NULL)), ns$reply_bytes)
  # a fit on the cluster leaves the session's random numbers as they were
  drawn <- withr_seed(3, {
    latpos(y ~ x1 + f, data = d, weights = w, cluster = cl)
    stats::runif(1)
  })
  expect_identical(drawn, withr_seed(3, stats::runif(1)))
  # the workers forget the fit's data when it ends
  left <- parallel::clusterCall(cl, function() length(ls(asNamespace("scalora")$.worker_store)))
  expect_identical(unlist(left), c(0L, 0L))
  # a worker's error reaches the caller as one clear R error
  expect_error(ns$cluster_run(parallel::clusterCall, cl, function() stop("no disk")),
               "a worker of the cluster failed: .*no disk")
  if (.Platform$OS.type == "unix") {
    fk <- parallel::makeForkCluster(2)
    on_fork <- latpos(y ~ x1 + f, data = d, weights = w, cluster = fk)
    parallel::stopCluster(fk)
    expect_identical(on_fork$loglik, latpos(y ~ x1 + f, data = d, weights = w)$loglik)
  }
})

test_that("a worker that dies ends the fit with an error, not a hang", {
  skip_on_cran()
  skip_on_os("windows")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(for (node in cl) try(close(node$con), silent = TRUE))
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  tools::pskill(pids[2])
  Sys.sleep(0.5)
  expect_error(latpos(y ~ x1 + f, data = s_ev$data, cluster = cl),
               "a worker of the cluster failed", fixed = TRUE)
})
