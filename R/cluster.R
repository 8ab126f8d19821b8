# The evaluator of a fit on a cluster of R's parallel package: each worker
# keeps its part of the units (whole leaves of the tree of tree.R), evaluates
# its chunks (chunk.R) and returns the sums of its nodes, which the master
# adds as evaluator.R does in one process.

# What each worker keeps, by fit: its parts of the data and of the sample,
# the layout and the chunk size; and a large reply until the master has
# fetched it.
.worker_store <- new.env(parent = emptyenv())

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

# What a worker keeps of the parts sent by clusterApply(): list(data, sample),
# each list(u, lfirst, ln, first, chunks), units with their leaves and
# chunks (as in chunk_parts()); the sample NULL where a worker has no part of
# it. Gives the observations it keeps of each.
worker_keep_part <- function(part, key, lay, size) {
  for (role in c("data", "sample"))
    if (!is.null(part[[role]])) part[[role]]$u <- keep_chunks(part[[role]]$u, size)
  assign(key, list(lay = lay, size = size, data = part$data, sample = part$sample,
                   large = large_units(part$data$u)), envir = .worker_store)
  c(part$data$u$M, if (is.null(part$sample)) 0 else part$sample$u$M)
}

# The layouts of the same units that evaluations name by their number
# (`layout` > 0), each sent once rather than with every evaluation.
worker_layout <- function(key, id, layout) {
  s <- get(key, envir = .worker_store)
  s$layouts[[id]] <- layout
  assign(key, s, envir = .worker_store)
  invisible(NULL)
}

# f(chunk, ...) over the worker's part of the data or the sample: the sums
# of the largest nodes of the tree within it, with the seconds they took, as
# a reply to the master.
worker_chunks <- function(key, s, part, f, ...) {
  t0 <- proc.time()[["elapsed"]]
  collect_garbage(isTRUE(s$large))
  nodes <- list()
  if (!is.null(part)) {
    leaves <- chunk_leaves(part$chunks)
    at <- tree_nodes(part$lfirst, part$lfirst + part$ln)
    for (k in seq_along(at$x)) {
      ids <- seq.int(leaf_start(at$x[k], part$chunks) + 1,
                     leaf_start(at$x[k] + 2^at$level[k], part$chunks))
      nodes[[k]] <- list(x = at$x[k], level = at$level[k],
                         sum = reduce_chunks(part$u, s$size, f, ..., which = ids - part$first,
                                             leaves = leaves[ids]))
    }
  }
  worker_reply(key, list(nodes = nodes, seconds = proc.time()[["elapsed"]] - t0))
}

worker_eval <- function(key, psi, what, layout, sample) {
  s <- get(key, envir = .worker_store)
  lay <- if (layout > 0L) s$layouts[[layout]] else s$lay
  worker_chunks(key, s, if (sample) s$sample else s$data, eval_chunk, eval_context(lay, psi),
                what)
}

worker_reduce <- function(key, f, ...) {
  s <- get(key, envir = .worker_store)
  worker_chunks(key, s, s$data, f, ...)
}

# A reply travels in slices that each fit one write of R's serialisation to
# a socket (4096 bytes with the message around it). A worker's reply in two
# writes waits for the master's acknowledgement of the first, which TCP
# delays, by 40 ms on Linux, in the hope of sending it with data. A larger
# reply is kept, serialised, and the master fetches the rest of it a slice
# at a time, each fetch its own round trip.
reply_bytes <- 3500L

worker_reply <- function(key, value) {
  bytes <- serialize(value, NULL)
  if (length(bytes) <= reply_bytes) return(list(value = value))
  assign(paste0(key, "/reply"), bytes, envir = .worker_store)
  list(slice = bytes[seq_len(reply_bytes)], size = length(bytes))
}

worker_slice <- function(from, key) {
  name <- paste0(key, "/reply")
  bytes <- get(name, envir = .worker_store)
  to <- min(length(bytes), from + reply_bytes - 1L)
  if (to == length(bytes)) rm(list = name, envir = .worker_store)
  bytes[from:to]
}

worker_drop <- function(key) {
  gone <- intersect(c(key, paste0(key, "/reply")), ls(.worker_store, all.names = TRUE))
  rm(list = gone, envir = .worker_store)
  invisible(NULL)
}

# A stand-in for this namespace's function `name` to send to the workers with
# each evaluation: a function of the global environment, a few hundred bytes,
# that finds the worker's own. The namespace's closure would travel with its
# byte code, some 3 KB, and a call over 4 KB waits on a socket for the
# worker's delayed acknowledgement, about 40 ms.
remote <- function(name) {
  f <- eval(bquote(function(...) get(.(name), envir = asNamespace("scalora"))(...)))
  environment(f) <- globalenv()
  f
}

# Runs a call on the cluster; a worker's error, or a worker that has died,
# becomes one clear R error.
cluster_run <- function(run, ...) {
  tryCatch(run(...), error = function(e)
    stop("a worker of the cluster failed: ", conditionMessage(e), call. = FALSE))
}

# The units (and the sample) split into one contiguous part of whole leaves
# of the chunks' tree per worker, sent once; each evaluation sends only psi
# and adds the workers' sums of their nodes over the tree. Workers load
# scalora from the library paths they share with this session, or their
# own. The parts of large units are made and sent one at a time
# (`one_by_one`).
cluster_evaluator <- function(cl, u, lay, size, sample = NULL, one_by_one = large_units(u)) {
  if (!inherits(cl, "cluster"))
    stop("'cluster' must be a cluster of the parallel package", call. = FALSE)
  nw <- length(cl)
  if (nw < 1L) stop("'cluster' has no workers", call. = FALSE)
  # Loaded in the global environment of each worker before anything of this
  # namespace is sent, which would need the package there already.
  load_here <- function(paths, version) {
    .libPaths(unique(c(paths[dir.exists(paths)], .libPaths())))
    ok <- suppressPackageStartupMessages(requireNamespace("scalora", quietly = TRUE))
    if (!ok) return("scalora is not installed")
    have <- as.character(utils::packageVersion("scalora"))
    if (have != version) return(paste("scalora", have, "is installed, not", version))
    ""
  }
  environment(load_here) <- globalenv()
  version <- as.character(utils::packageVersion("scalora"))
  why <- unlist(cluster_run(parallel::clusterCall, cl, load_here, .libPaths(), version))
  if (any(nzchar(why))) {
    k <- which(nzchar(why))[1L]
    stop(sprintf("worker %d of the cluster cannot load scalora: %s", k, why[k]), call. = FALSE)
  }
  parts <- chunk_parts(u$M, size, nw)
  W <- length(parts$n)
  used <- cl[seq_len(W)]
  # the sample's chunks, on its own grid, go to the first workers likewise
  sparts <- if (!is.null(sample)) chunk_parts(length(sample), size, W)
  key <- new_key()
  # worker j receives part j of the data and of the sample. One worker's
  # parts at a time (`one_by_one`), this process holds one copy of them (and
  # their serialisation) beside the data, not a copy of all of them; all at
  # once, a worker reads its parts while the next one's are written, in
  # about half the time.
  part_of <- function(role, j) {
    p <- if (role == "data") parts else sparts
    if (j > length(p$n)) return(NULL)
    rows <- p$lo[j]:p$hi[j]
    list(u = units_rows(u, if (role == "data") rows else sample[rows]),
         lfirst = p$lfirst[j], ln = p$ln[j], first = p$first[j], chunks = p$chunks)
  }
  keep <- remote("worker_keep_part")
  send <- function(nodes)
    Reduce(`+`, cluster_run(parallel::clusterApply, used[nodes],
                            lapply(nodes, function(j) list(data = part_of("data", j),
                                                            sample = part_of("sample", j))),
                            keep, key, lay, size), c(0, 0))
  kept <- if (one_by_one) Reduce(`+`, lapply(seq_len(W), send), c(0, 0)) else send(seq_len(W))
  if (kept[1L] != u$M || kept[2L] != length(sample))
    stop("the workers of the cluster did not keep every observation", call. = FALSE)
  slice <- remote("worker_slice")
  # the workers' whole replies, fetching the rest of the large ones
  whole <- function(res) {
    big <- which(vapply(res, function(r) is.null(r$value), TRUE))
    if (!length(big)) return(lapply(res, `[[`, "value"))
    bytes <- lapply(res[big], function(r) r$slice)
    whole_size <- vapply(res[big], function(r) r$size, 0)
    repeat {
      due <- which(lengths(bytes) < whole_size)
      if (!length(due)) break
      more <- cluster_run(parallel::clusterApply, used[big[due]], as.list(lengths(bytes)[due] + 1),
                          slice, key)
      for (i in seq_along(due)) bytes[[due[i]]] <- c(bytes[[due[i]]], more[[i]])
    }
    for (i in seq_along(big)) res[[big[i]]]$value <- unserialize(bytes[[i]])
    lapply(res, `[[`, "value")
  }
  # the total over the tree of the chunks, from the nodes the workers sum
  collect <- function(res, p, t0 = NULL) {
    res <- whole(res)
    if (!is.null(t0))
      clock$add(proc.time()[["elapsed"]] - t0, vapply(res, function(r) r$seconds, 0))
    tree_root(unlist(lapply(res, `[[`, "nodes"), recursive = FALSE), p$leaves)
  }
  sent <- list()  # the layouts the workers keep, by number
  evaluate <- remote("worker_eval")
  clock <- evaluation_clock()
  list(
    eval = function(psi, what, layout = NULL, sample = FALSE) {
      t0 <- proc.time()[["elapsed"]]
      if (sample && is.null(sparts)) return(NULL)
      id <- 0L
      if (!is.null(layout)) {
        id <- Position(function(l) identical(l, layout), sent, nomatch = 0L)
        if (id == 0L) {
          sent[[length(sent) + 1L]] <<- layout
          id <- length(sent)
          cluster_run(parallel::clusterCall, used, worker_layout, key, id, layout)
        }
      }
      collect(cluster_run(parallel::clusterCall, used, evaluate, key, unname(psi), what, id,
                          sample), if (sample) sparts else parts, t0)
    },
    timing = function() clock$get(),
    reduce = function(f, ...)
      collect(cluster_run(parallel::clusterCall, used, remote("worker_reduce"), key, f, ...),
              parts),
    show_progress = function(on) invisible(NULL),
    close = function() try(parallel::clusterCall(used, worker_drop, key), silent = TRUE),
    workers = W,
    sample = sample,
    ratio = if (!is.null(sample)) total_weight(u) / total_weight(response_rows(u, sample))
  )
}
