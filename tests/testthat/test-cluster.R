# Fits on a cluster (cluster.R, cluster_calls.R, cluster_settle.R,
# worker.R): the workers' sums against the one-process sums, bit for bit;
# replies in slices; calls matched to their replies; and a cluster that
# answers its next call correctly, with nothing left on the workers, after
# an interrupt or a dead worker at any moment. Tests that start processes
# are skipped on CRAN.

ns <- asNamespace("scalora")
s_cl <- sim_latpos(N = 6, M = 240, covariates = c("x1", "f"), seed = 41)

# A worker's whole reply, its slices fetched in this process.
reply_value <- function(reply, key) {
  if (!is.null(reply$value)) return(reply$value)
  bytes <- reply$slice
  while (length(bytes) < reply$size) bytes <- c(bytes, ns$worker_slice(length(bytes) + 1L, key))
  unserialize(bytes)
}

test_that("workers' sums of the tree's nodes add up to the one-process sum, bit for bit", {
  d <- s_cl$data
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

test_that("a reply too large for one write travels in slices, each reply within one write", {
  key <- "slice-test"
  big <- list(nodes = list(list(x = 0L, level = 3L, sum = list(info = diag(40)))), seconds = 1)
  r <- ns$worker_reply(key, big)
  expect_null(r$value)
  expect_length(r$slice, ns$reply_bytes)
  # a whole slice, as the worker's stand-in dresses it and parallel sends
  # it, fits one write: read at once, and never waiting for the delayed
  # acknowledgement of a first write
  dressed <- ns$remote("worker_slice")(2^40, ns$reply_bytes + 1L, key)
  expect_length(attr(dressed, "scalora")$value, ns$reply_bytes)
  sent <- list(type = "VALUE", value = dressed, success = TRUE, time = proc.time(), tag = NULL)
  expect_lte(length(serialize(sent, NULL)), ns$one_write)
  ns$worker_forget(key)
  expect_identical(reply_value(ns$worker_reply(key, big), key), big)
  expect_false(exists(paste0(key, "/reply"), envir = ns$.worker_store))
  small <- list(nodes = list(), seconds = 0)
  expect_identical(ns$worker_reply(key, small), list(value = small))
})

test_that("a fit on a cluster of two PSOCK workers is the plain fit", {
  skip_on_cran()
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  d <- s_cl$data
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
  # and so where the starts are refined with the information of a sample
  # of the units, made here, and the scores of all of them on the workers
  big <- sim_latpos(N = 6, M = 5000, covariates = c("x1", "f"), seed = 42)$data
  plain <- latpos(y ~ x1 + f, data = big, weights = w, intercepts = TRUE)
  on_cl <- latpos(y ~ x1 + f, data = big, weights = w, intercepts = TRUE, cluster = cl)
  expect_false(plain$search$sample)
  for (part in c("loglik", "coefficients", "vcov", "iterations", "search"))
    expect_identical(on_cl[[part]], plain[[part]], label = paste("5000 units:", part))
  # and where the starts are refined on a sample of the units, a few at a
  # time on the workers (with three starts, two and then the last alone)
  e <- evaluator_for(big, y ~ x1 + f, K = 2, size = 500, weights = big$w)
  totals <- ns$observed_totals(e$u)
  for (n in c(10L, 3L)) {
    # (the sample's best stops on all the data along the conic, where the
    # search would be made again on all of them: the search on the sample
    # is what is compared here)
    sampled <- function(ev) with_package_function("on_ridge", function(end, lay) FALSE,
      suppressWarnings(ns$fit_units(e$u, totals, ev, e$lay, 500, NULL,
                                    latpos_control(nstart = n), rows = 500)))
    here <- sampled(e$ev)
    ev <- ns$cluster_evaluator(cl, e$u, e$lay, 500)
    expect_identical(ev$workers, 2L)
    on_workers <- sampled(ev)
    ev$close()
    expect_true(here$search$sample)
    expect_gt(here$search$refined, 2L)
    for (part in c("loglik", "coefficients", "iterations", "search"))
      expect_identical(on_workers[[part]], here[[part]],
                       label = sprintf("%d starts refined on workers: %s", n, part))
  }
  # and the search made again on all the data, after it
  again <- function(ev) suppressWarnings(ns$fit_units(e$u, totals, ev, e$lay, 500, NULL,
                                                      latpos_control(nstart = 3L), rows = 500))
  here <- again(e$ev)
  ev <- ns$cluster_evaluator(cl, e$u, e$lay, 500)
  on_workers <- again(ev)
  ev$close()
  expect_false(here$search$sample)
  expect_lt(here$search$sample_best, here$loglik)
  for (part in c("loglik", "coefficients", "iterations", "search"))
    expect_identical(on_workers[[part]], here[[part]], label = paste("searched again:", part))
  # the parts of large data go to the workers one at a time, others all at
  # once, in files or with the calls (as to other machines), and the calls
  # go on the workers' sockets or by clusterApply(): the same sums
  # every way, of a sample and for a layout named by its number too; with
  # three dimensions the information (24 x 24) is a reply in slices
  sam <- ns$systematic_rows(240, 30)
  for (K in 2:3) {
    e <- evaluator_for(d, y ~ x1 + f, K = K, weights = d$w)
    psi <- withr_seed(11, stats::rnorm(e$lay$q, sd = 0.4))
    ref <- ns$local_evaluator(e$u, e$lay, 50, sam)
    for (one_by_one in c(TRUE, FALSE)) for (files in c(TRUE, FALSE)) {
      # calls on the sockets, or by clusterApply() as on a cluster without
      ev <- ns$cluster_evaluator(cl, e$u, e$lay, 50, sam, one_by_one, files, sockets = files)
      how <- sprintf("K = %d, one by one %s, files %s", K, one_by_one, files)
      expect_identical(ev$eval(psi, "final"), ref$eval(psi, "final"), label = how)
      expect_identical(ev$eval(psi, "score", e$lay, sample = TRUE),
                       ref$eval(psi, "score", e$lay, sample = TRUE), label = how)
      expect_identical(ev$eval(psi, "info", e$lay, sample = TRUE),
                       ref$eval(psi, "info", e$lay, sample = TRUE), label = how)
      expect_identical(ev$reduce(ns$start_sums), ref$reduce(ns$start_sums), label = how)
      ev$close()
    }
  }
  expect_gt(length(serialize(ref$eval(psi, "final")$info, NULL)), ns$reply_bytes)
  # psi of many parameters travels in a file too
  z <- withr_seed(13, matrix(stats::rnorm(240 * 150), 240,
                             dimnames = list(NULL, paste0("z", 1:150))))
  wide <- cbind(s_cl$data, z)
  e <- evaluator_for(wide, stats::reformulate(colnames(z), "y"), K = 2)
  psi <- withr_seed(14, stats::rnorm(e$lay$q, sd = 0.01))
  expect_gt(utils::object.size(psi), ns$one_write / 2)
  ev <- ns$cluster_evaluator(cl, e$u, e$lay, 50)
  expect_identical(ev$eval(psi, "ll"), ns$local_evaluator(e$u, e$lay, 50)$eval(psi, "ll"))
  ev$close()
  expect_error(ev$reduce(function(ch) 1), "takes a function of scalora", fixed = TRUE)
  # a fit on the cluster leaves the session's random numbers as they were
  drawn <- withr_seed(3, {
    latpos(y ~ x1 + f, data = d, weights = w, cluster = cl)
    stats::runif(1)
  })
  expect_identical(drawn, withr_seed(3, stats::runif(1)))
  # the workers forget the fit's data when it ends, and no file is left
  left <- parallel::clusterCall(cl, function() length(ls(asNamespace("scalora")$.worker_store)))
  expect_identical(unlist(left), c(0L, 0L))
  expect_length(list.files(tempdir(), "^scalora-"), 0L)
  if (.Platform$OS.type == "unix") {
    fk <- parallel::makeForkCluster(2)
    on_fork <- latpos(y ~ x1 + f, data = d, weights = w, cluster = fk)
    parallel::stopCluster(fk)
    expect_identical(on_fork$loglik, latpos(y ~ x1 + f, data = d, weights = w)$loglik)
  }
})

test_that("replies left over from calls cut short are read and discarded, never taken", {
  skip_on_cran()
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  d <- s_cl$data
  plain <- latpos(y ~ x1 + f, data = d, weights = w)
  link <- ns$cluster_link(cl)
  # replies an interrupt left unread: one of a fit's calls on worker 1, one
  # of the user's own on worker 2
  ns$send_to(link, 1L, ns$stand_in(quote(Sys.getpid())), list())
  parallel:::sendCall(cl[[2]], function() "the user's", list())
  on_cl <- latpos(y ~ x1 + f, data = d, weights = w, cluster = cl)
  expect_identical(on_cl$loglik, plain$loglik)
  expect_identical(on_cl$coefficients, plain$coefficients)
  expect_identical(parallel::clusterEvalQ(cl, 1 + 1), list(2, 2))
  # a worker's error ends the calls with one clear error; the reply the
  # other still owes is read when the calls end
  fails_first <- ns$stand_in(quote((function(i) if (i == 1) stop("no disk"))(...)))
  expect_error(ns$call_workers(link, 1:2, fails_first, function(i) list(i)),
               "a worker of the cluster failed: worker 1: no disk", fixed = TRUE)
  ns$close_link(link, "no fit")
  expect_identical(parallel::clusterEvalQ(cl, 1 + 1), list(2, 2))
  # without sockets (as on MPI) a reply left over is found and said, but
  # cannot be read away; on the sockets it can
  flat <- ns$cluster_link(cl, sockets = FALSE)
  parallel:::sendCall(cl[[2]], function() list(tag = 0, value = "stale"), list())
  expect_error(ns$call_workers(flat, 1:2, ns$stand_in(quote(1)), function(i) list()),
               "worker 2 of the cluster answered an earlier call", fixed = TRUE)
  expect_warning(ns$close_link(flat, "no fit"), "only a cluster on sockets (PSOCK, FORK) can mend",
                 fixed = TRUE)
  ns$close_link(link, "no fit")
  expect_identical(parallel::clusterEvalQ(cl, 1 + 1), list(2, 2))
  # a call of the user's that receives a reply of a fit stops, saying so
  ns$send_to(link, 1L, ns$remote("worker_forget"), list("no fit"))
  expect_error(parallel::clusterEvalQ(cl, 1 + 1), "left over from a scalora fit", fixed = TRUE)
})

test_that("a worker that dies at any moment ends the fit with one clear error", {
  skip_on_cran()
  skip_on_os("windows")
  d <- sim_latpos(N = 6, M = 1000, covariates = c("x1", "f"), seed = 41)$data
  # two dimensions on 2100 units: ten starts, screened on the workers
  d2 <- sim_latpos(N = 6, M = 2100, covariates = c("x1", "f"), seed = 41)$data
  fit <- function(cl, moment) {
    if (moment == "worker_apply")
      latpos(y ~ x1 + f, data = d2, K = 2, intercepts = TRUE, cluster = cl)
    else latpos(y ~ x1 + f, data = d, K = 3, intercepts = TRUE, chunk_size = 100, cluster = cl)
  }
  # worker 2 dies before the fit, or as it keeps its part, evaluates, is
  # asked for a slice of a reply (the information, 29 x 29), or screens
  # its share of the starts
  for (moment in c("before", "worker_keep_part", "worker_eval", "worker_slice", "worker_apply")) {
    cl <- parallel::makePSOCKcluster(2)
    if (moment == "before") {
      tools::pskill(parallel::clusterCall(cl[2], Sys.getpid)[[1]])
      Sys.sleep(0.3)
    } else {
      parallel::clusterCall(cl[2], function(paths, fun) {
        .libPaths(paths)
        trace(fun, quote(quit(save = "no")), where = asNamespace("scalora"), print = FALSE)
        NULL
      }, .libPaths(), moment)
    }
    expect_error(fit(cl, moment), "a worker of the cluster failed: worker 2: ", fixed = TRUE,
                 label = moment)
    # the surviving worker answers in step, and keeps nothing of the fit
    expect_identical(parallel::clusterEvalQ(cl[1], ls(asNamespace("scalora")$.worker_store)),
                     list(character(0)), label = moment)
    expect_error(fit(cl, moment), "a worker of the cluster failed: worker 2: ", fixed = TRUE,
                 label = moment)
    parallel::stopCluster(cl[1])
    close(cl[[2]]$con)
  }
  expect_length(list.files(tempdir(), "^scalora-"), 0L)
})

# Runs fixtures/<fixture> in a process group of its own (setsid) and, once
# the child announces case i (a file i.flag), sends it SIGINT: to the whole
# group, workers included, as a terminal's Ctrl-C does, or to the fitting
# process alone, as `kill -INT` or an IDE's stop button does; a second one
# a moment later where the case has `twice`; then lets the child go on
# (i.go). Gives the results the child wrote.
interrupted_child <- function(fixture, data, cases, pause = 0) {
  dir <- tempfile("interrupts-")
  dir.create(dir)
  saveRDS(data, file.path(dir, "data.rds"))
  saveRDS(cases, file.path(dir, "cases.rds"))
  log <- file.path(dir, "log")
  system2("setsid", c(file.path(R.home("bin"), "Rscript"), test_path("fixtures", fixture),
                      shQuote(paste(.libPaths(), collapse = .Platform$path.sep)), shQuote(dir)),
          stdout = log, stderr = log, wait = FALSE)
  pid <- NULL
  done <- FALSE
  on.exit({
    if (!done && !is.null(pid)) system2("kill", c("-s", "KILL", "--", paste0("-", pid)))
    unlink(dir, recursive = TRUE)
  })
  wait_for <- function(name) {
    file <- file.path(dir, name)
    t0 <- Sys.time()
    while (!file.exists(file)) {
      if (difftime(Sys.time(), t0, units = "secs") > 60)
        stop("the child wrote no ", name, ":\n", paste(readLines(log), collapse = "\n"))
      Sys.sleep(0.02)
    }
    file
  }
  pid <- as.integer(readLines(wait_for("pid")))
  for (i in seq_len(nrow(cases))) {
    wait_for(paste0(i, ".flag"))
    for (k in seq_len(1L + isTRUE(cases$twice[i]))) {
      Sys.sleep(if (k == 1L) pause else 0.3)
      if (cases$signal[i] == "Ctrl-C") system2("kill", c("-s", "INT", "--", paste0("-", pid)))
      else tools::pskill(pid, tools::SIGINT)
    }
    file.create(file.path(dir, paste0(i, ".go")))
  }
  res <- readRDS(wait_for("results.rds"))
  done <- TRUE
  res
}

test_that("an interrupt at any moment of a fit leaves the cluster answering its next call", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("setsid")), "no setsid to start a process group")
  # the moments: as a worker keeps its part, evaluates, is asked for a slice
  # of a reply, screens its share of the starts (a fit of its own, on more
  # units) and forgets the fit at its end; on a PSOCK cluster with either
  # signal, on a FORK cluster with Ctrl-C; and last a second interrupt while
  # the workers are brought back in step
  moments <- c("worker_keep_part", "worker_eval", "worker_slice", "worker_apply",
               "worker_forget")
  cases <- rbind(data.frame(cluster = "PSOCK", fun = moments, signal = "Ctrl-C"),
                 data.frame(cluster = "PSOCK", fun = moments, signal = "SIGINT"),
                 data.frame(cluster = "FORK", fun = moments, signal = "Ctrl-C"))
  cases$twice <- FALSE
  cases <- rbind(cases, data.frame(cluster = "PSOCK", fun = "worker_forget", signal = "SIGINT",
                                   twice = TRUE))
  d <- list(plain = sim_latpos(N = 6, M = 1000, covariates = c("x1", "f"), seed = 41)$data,
            starts = sim_latpos(N = 6, M = 2100, covariates = c("x1", "f"), seed = 41)$data)
  res <- interrupted_child("interrupted-fits.R", d, cases)
  expect_identical(res$warm, c(PSOCK = TRUE, FORK = TRUE))
  # two interrupts stop the settling: a warning says so, the user's next
  # call stops with the error of a left-over reply rather than taking it
  # for its answer, and the next fit brings the workers back in step
  twice <- res$cases[[nrow(cases)]]
  expect_identical(twice$ending, "interrupted")
  expect_match(twice$warned, "stopped the cluster's workers being brought back in step",
               fixed = TRUE)
  expect_match(twice$first, "left over from a scalora fit", fixed = TRUE)
  expect_true(twice$again)
  for (i in which(!cases$twice)) {
    r <- res$cases[[i]]
    how <- paste(cases[i, ], collapse = ", ")
    # the user's interrupt stops the fit, without a word about the cluster
    expect_identical(r$ending, "interrupted", label = how)
    expect_identical(r$warned, character(0), label = how)
    # the user's next call gets its own answer, the workers keep nothing
    # and no file is left; the next fit is the one-process fit, bit for bit
    expect_identical(r$first, list(2, 2), label = how)
    expect_identical(r$left, list(character(0), character(0)), label = how)
    expect_identical(r$files, character(0), label = how)
    expect_true(r$again, label = how)
  }
})

test_that("an interrupt within a part sent on a socket cuts off that worker, saying so", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("setsid")), "no setsid to start a process group")
  r <- interrupted_child("cut-off-part.R", NULL, data.frame(signal = "Ctrl-C"), pause = 0.5)
  expect_identical(r$ending, "interrupted")
  expect_match(r$warned, "cut short the data sent to worker 1 of the cluster", fixed = TRUE)
  expect_match(r$warned, "parallel::stopCluster(cl[-1])", fixed = TRUE)
  # the user's next call fails at once rather than waiting forever, and so
  # does a fit; the other worker answers in step and keeps nothing
  expect_match(r$first, "invalid connection", fixed = TRUE)
  expect_match(r$again, "a worker of the cluster failed: worker 1: invalid connection",
               fixed = TRUE)
  expect_identical(r$left, list(character(0)))
  expect_identical(r$rest, list(2))
  expect_null(r$stopped)
})
