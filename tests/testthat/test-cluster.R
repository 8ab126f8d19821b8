# Fits on a cluster (cluster.R, cluster_calls.R, worker.R): the workers'
# sums against the one-process sums, bit for bit; replies in slices; calls
# matched to their replies; and a cluster that answers its next call
# correctly, with nothing left on the workers, after an interrupt or a dead
# worker at any moment. Tests that start processes are skipped on CRAN.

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
  # the parts of large data go to the workers one at a time, others all at
  # once, in files or with the calls (as to other machines): the same sums
  # every way, of a sample and for a layout named by its number too; with
  # three dimensions the information (24 x 24) is a reply in slices
  sam <- ns$systematic_rows(240, 30)
  for (K in 2:3) {
    e <- evaluator_for(d, y ~ x1 + f, K = K, weights = d$w)
    psi <- withr_seed(11, stats::rnorm(e$lay$q, sd = 0.4))
    ref <- ns$local_evaluator(e$u, e$lay, 50, sam)
    for (one_by_one in c(TRUE, FALSE)) for (files in c(TRUE, FALSE)) {
      ev <- ns$cluster_evaluator(cl, e$u, e$lay, 50, sam, one_by_one, files)
      how <- sprintf("K = %d, one by one %s, files %s", K, one_by_one, files)
      expect_identical(ev$eval(psi, "final"), ref$eval(psi, "final"), label = how)
      expect_identical(ev$eval(psi, "score", e$lay, sample = TRUE),
                       ref$eval(psi, "score", e$lay, sample = TRUE), label = how)
      expect_identical(ev$reduce(ns$start_sums), ref$reduce(ns$start_sums), label = how)
      ev$close()
    }
  }
  expect_gt(length(serialize(ref$eval(psi, "final")$info, NULL)), ns$reply_bytes)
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
  # a call of the user's that receives a reply of a fit stops, saying so
  ns$send_to(link, 1L, ns$remote("worker_forget"), list("no fit"))
  expect_error(parallel::clusterEvalQ(cl, 1 + 1), "left over from a scalora fit", fixed = TRUE)
})
