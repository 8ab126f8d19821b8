# The evaluator of a fit on a cluster of R's parallel package: the workers
# load scalora and receive their parts of the units once, whole leaves of
# the tree of tree.R; each evaluation sends only psi, and the master adds
# the sums of the workers' nodes (worker.R) over the tree, as evaluator.R
# does in one process; apply() shares out independent jobs, such as the
# search's screening and refining of its starts, among the workers. Every
# call goes through cluster_calls.R, which matches replies to calls and
# settles the workers when the fit ends.

# A key under which no worker keeps anything yet: this process and a count
# of its cluster fits. Not drawn at random, which would move the random
# number stream of the session.
.fits <- new.env(parent = emptyenv())
.fits$count <- 0L

new_key <- function() {
  .fits$count <- .fits$count + 1L
  sprintf("fit%d.%d", Sys.getpid(), .fits$count)
}

# The chunks of a cluster's data (or of its sample) in one contiguous part of
# whole leaves of the tree per worker, as even as whole leaves allow: the
# chunk grid is the one a single process uses, so that the tree adds the
# same pieces in the same way, bit for bit. Part j has leaves lfirst[j] +
# (1..ln[j]), chunks first[j] + (1..n[j]) and rows lo[j]..hi[j].
chunk_parts <- function(M, size, workers) {
  chunks <- nrow(chunk_bounds(M, size))
  B <- leaf_count(chunks)
  W <- min(workers, B)
  lend <- floor(seq_len(W) * B / W)
  lfirst <- c(0, lend[-W])
  first <- leaf_start(lfirst, chunks)
  ends <- leaf_start(lend, chunks)
  list(chunks = chunks, leaves = B, lfirst = as.integer(lfirst),
       ln = as.integer(lend - lfirst), first = as.integer(first),
       n = as.integer(ends - first), lo = as.integer(first * size + 1),
       hi = as.integer(pmin(ends * size, M)))
}

# What each worker runs first, before anything of this namespace can be
# sent to it: the library paths of this session that it has, then scalora
# in this version, whose store it empties of what fits cut short left
# there; and whether it reads `token` in the file `probe` of this session,
# that is, shares this machine's files.
worker_loader <- function() {
  stand_in(quote((function(paths, version, probe, token) {
    .libPaths(unique(c(paths[dir.exists(paths)], .libPaths())))
    ok <- suppressPackageStartupMessages(requireNamespace("scalora", quietly = TRUE))
    if (!ok) return(list(why = "scalora is not installed"))
    have <- as.character(utils::packageVersion("scalora"))
    if (have != version) return(list(why = paste("scalora", have, "is installed, not", version)))
    asNamespace("scalora")$worker_forget()
    list(why = "", local = file.exists(probe) && identical(readLines(probe, warn = FALSE), token))
  })(...)))
}

# Loads scalora on every worker (from the library paths they share with
# this session, or their own) and gives which of them share this machine's
# files, to which by_file() writes what is large.
load_workers <- function(link, key) {
  probe <- tempfile("scalora-probe-")
  writeLines(key, probe)
  on.exit(unlink(probe))
  version <- as.character(utils::packageVersion("scalora"))
  res <- call_workers(link, seq_along(link$nodes), worker_loader(),
                      function(i) list(.libPaths(), version, probe, key))
  why <- vapply(res, function(r) r$why, "")
  if (any(nzchar(why))) {
    k <- which(nzchar(why))[1L]
    stop(sprintf("worker %d of the cluster cannot load scalora: %s", k, why[k]), call. = FALSE)
  }
  vapply(res, function(r) isTRUE(r$local), TRUE)
}

# Worker j's parts of the units and of the sample (`sample` rows of u), as
# worker_keep_part() keeps them; NULL where it has no part of one.
worker_part <- function(u, sample, parts, sparts, j) {
  one <- function(p, rows) {
    if (is.null(p) || j > length(p$n)) return(NULL)
    list(u = units_rows(u, rows(p$lo[j]:p$hi[j])), lfirst = p$lfirst[j], ln = p$ln[j],
         first = p$first[j], chunks = p$chunks)
  }
  list(data = one(parts, identity), sample = one(sparts, function(r) sample[r]))
}

# Sends each of the first W workers its parts, made by part_of(j), and the
# layout. One worker's parts at a time (`one_by_one`), this process holds
# one copy of them (and their serialisation) beside the data, not a copy
# of all of them; all at once, a worker reads its parts while the next
# one's are written, in about half the time. Gives the observations the
# workers keep of the data and of the sample.
send_parts <- function(link, key, part_of, W, lay, size, one_by_one) {
  keep <- remote("worker_keep_part")
  send <- function(nodes) {
    kept <- call_workers(link, nodes, keep, function(i)
      list(key, by_file(link, nodes[i], c(part_of(nodes[i]), list(lay = lay))), size))
    Reduce(`+`, kept, c(0, 0))
  }
  if (one_by_one) Reduce(`+`, lapply(seq_len(W), send), c(0, 0)) else send(seq_len(W))
}

# The whole replies `res` of the workers `nodes`: the rest of each large one
# (worker_reply()) fetched a slice at a time, from all that owe one at once.
whole_replies <- function(link, key, nodes, res) {
  big <- which(vapply(res, function(r) is.null(r$value), TRUE))
  if (!length(big)) return(lapply(res, `[[`, "value"))
  slice <- remote("worker_slice")
  bytes <- lapply(res[big], `[[`, "slice")
  size <- vapply(res[big], `[[`, 0, "size")
  repeat {
    due <- which(lengths(bytes) < size)
    if (!length(due)) break
    more <- call_workers(link, nodes[big[due]], slice,
                         function(i) list(length(bytes[[due[i]]]) + 1L, key))
    for (i in seq_along(due)) bytes[[due[i]]] <- c(bytes[[due[i]]], more[[i]])
  }
  for (i in seq_along(big)) res[[big[i]]]$value <- unserialize(bytes[[i]])
  lapply(res, `[[`, "value")
}

# The name of the function f in this namespace, which the workers find in
# theirs.
namespace_name <- function(f) {
  ns <- asNamespace("scalora")
  for (name in ls(ns, all.names = TRUE)) if (identical(get(name, envir = ns), f)) return(name)
  stop("a sum over a cluster's chunks takes a function of scalora", call. = FALSE)
}

# The units (and the sample) split into one contiguous part of whole leaves
# of the chunks' tree per worker, sent once; each evaluation sends only psi.
# Anything that ends the making of the evaluator settles the workers, and
# so does its close() (run from on.exit of latpos_fit()). `files = FALSE`
# sends every part with its call, as to workers on other machines, and
# `sockets = FALSE` calls the workers as on a cluster without sockets.
cluster_evaluator <- function(cl, u, lay, size, sample = NULL, one_by_one = large_units(u),
                              files = TRUE, sockets = TRUE) {
  if (!inherits(cl, "cluster"))
    stop("'cluster' must be a cluster of the parallel package", call. = FALSE)
  if (length(cl) < 1L) stop("'cluster' has no workers", call. = FALSE)
  link <- cluster_link(cl, sockets)
  key <- new_key()
  made <- FALSE
  on.exit(if (!made) close_link(link, key))
  link$local <- load_workers(link, key) & files
  parts <- chunk_parts(u$M, size, length(cl))
  W <- length(parts$n)
  # the sample's chunks, on its own grid, go to the first workers likewise
  sparts <- if (!is.null(sample)) chunk_parts(length(sample), size, W)
  kept <- send_parts(link, key, function(j) worker_part(u, sample, parts, sparts, j),
                     W, lay, size, one_by_one)
  if (kept[1L] != u$M || kept[2L] != length(sample))
    stop("the workers of the cluster did not keep every observation", call. = FALSE)
  ev <- c(workers_evaluator(link, key, W, parts, sparts),
          list(sample = sample, ratio = if (!is.null(sample))
            total_weight(u) / total_weight(response_rows(u, sample))))
  made <- TRUE
  ev
}

# The evaluator's members (see local_evaluator()) over the first W workers,
# which keep the parts `parts` of the data and `sparts` of the sample.
workers_evaluator <- function(link, key, W, parts, sparts) {
  used <- seq_len(W)
  sent <- list()  # the layouts the workers keep, by number
  clock <- evaluation_clock()
  # the number of another layout, sent to the workers the first time
  layout_id <- function(layout) {
    if (is.null(layout)) return(0L)
    id <- Position(function(l) identical(l, layout), sent, nomatch = 0L)
    if (id > 0L) return(id)
    call_workers(link, used, remote("worker_layout"),
                 function(i) list(key, length(sent) + 1L, by_file(link, i, layout)))
    sent[[length(sent) + 1L]] <<- layout
    length(sent)
  }
  # the total over the tree of the chunks, from the nodes the workers sum
  collect <- function(res, p, t0 = NULL) {
    res <- whole_replies(link, key, used, res)
    if (!is.null(t0))
      clock$add(proc.time()[["elapsed"]] - t0, vapply(res, function(r) r$seconds, 0))
    tree_root(unlist(lapply(res, `[[`, "nodes"), recursive = FALSE), p$leaves)
  }
  evaluate <- remote("worker_eval")
  list(
    eval = function(psi, what, layout = NULL, sample = FALSE) {
      t0 <- proc.time()[["elapsed"]]
      if (sample && is.null(sparts)) return(NULL)
      id <- layout_id(layout)
      args <- function(i) list(key, by_file(link, i, unname(psi)), what, id, sample)
      collect(call_workers(link, used, evaluate, args), if (sample) sparts else parts, t0)
    },
    timing = function() clock$get(),
    reduce = function(f, ...) {
      args <- list(key, namespace_name(f), ...)
      collect(call_workers(link, used, remote("worker_reduce"), function(i) args), parts)
    },
    # the function of this namespace named f on a share of the jobs each,
    # f(shared, jobs) on a worker, on every worker of the cluster (those
    # that keep no part of the data too): the values of all the jobs, in
    # order; none with one worker, where the jobs are as quick here
    apply = if (length(link$nodes) > 1L) function(f, shared, jobs) {
      nodes <- seq_len(min(length(link$nodes), length(jobs)))
      share <- split(seq_along(jobs), cut(seq_along(jobs), length(nodes), labels = FALSE))
      res <- call_workers(link, nodes, remote("worker_apply"), function(i)
        list(key, f, by_file(link, nodes[i], list(shared = shared, jobs = jobs[share[[i]]]))))
      unlist(whole_replies(link, key, nodes, res), recursive = FALSE)
    },
    show_progress = function(on) invisible(NULL),
    close = function() close_link(link, key),
    workers = W
  )
}
