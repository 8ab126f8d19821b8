# What the workers of a cluster run for a fit: each keeps its part of the
# units (whole leaves of the tree of tree.R), evaluates its chunks (chunk.R)
# and replies with the sums of its nodes of the tree, a large reply in
# slices. cluster.R sends the parts and calls these functions by name,
# through the stand-ins of cluster_calls.R.

# What each worker keeps, by fit: its parts of the data and of the sample,
# the layouts and the chunk size; and a large reply until the master has
# fetched it.
.worker_store <- new.env(parent = emptyenv())

# Keeps the parts sent by cluster.R: list(data, sample, lay), the first two
# each list(u, lfirst, ln, first, chunks), units with their leaves and
# chunks (as in chunk_parts()); the sample NULL where a worker has no part
# of it. Gives the observations it keeps of each.
worker_keep_part <- function(key, part, size) {
  part <- received(part)
  for (role in c("data", "sample"))
    if (!is.null(part[[role]])) part[[role]]$u <- keep_chunks(part[[role]]$u, size)
  assign(key, list(lay = part$lay, size = size, data = part$data, sample = part$sample,
                   large = large_units(part$data$u)), envir = .worker_store)
  c(part$data$u$M, if (is.null(part$sample)) 0 else part$sample$u$M)
}

# An argument as the master sent it: itself, or read from the file that
# by_file() (cluster_calls.R) wrote on this machine, in its byte order.
received <- function(x) {
  if (!inherits(x, "scalora_file")) return(x)
  con <- file(x, "rb")
  on.exit(close(con))
  unserialize(con)
}

# The layouts of the same units that evaluations name by their number
# (`layout` > 0), each sent once rather than with every evaluation.
worker_layout <- function(key, id, layout) {
  s <- get(key, envir = .worker_store)
  s$layouts[[id]] <- received(layout)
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

# The pieces of chunk.R at psi over the worker's part of the data (or of
# the sample), for the fit's layout or the one numbered `layout`.
worker_eval <- function(key, psi, what, layout, sample) {
  s <- get(key, envir = .worker_store)
  lay <- if (layout > 0L) s$layouts[[layout]] else s$lay
  worker_chunks(key, s, if (sample) s$sample else s$data, eval_chunk,
                eval_context(lay, received(psi)), what)
}

# A sum over the chunks by the function of this namespace named `f`: its
# name travels, not its byte code.
worker_reduce <- function(key, f, ...) {
  s <- get(key, envir = .worker_store)
  worker_chunks(key, s, s$data, get(f, envir = asNamespace("scalora")), ...)
}

# f(shared, jobs) of the function of this namespace named f, for
# workers_evaluator()'s apply(), replied as an evaluation is.
worker_apply <- function(key, f, task) {
  task <- received(task)
  worker_reply(key, get(f, envir = asNamespace("scalora"))(task$shared, task$jobs))
}

# A reply travels in slices that each fit one write of R's serialisation to
# a socket (4096 bytes with the message around it, see one_write in
# cluster_calls.R). A worker's reply in two writes waits for the master's
# acknowledgement of the first, which TCP delays, by 40 ms on Linux, in the
# hope of sending it with data; and a reply read in two pieces could be cut
# between them by an interrupt. A larger reply is kept, serialised, and the
# master fetches the rest of it a slice at a time, each fetch its own round
# trip.
reply_bytes <- 3300L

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

# Drops what the worker keeps of the fit `key`, or of every fit (key NULL).
worker_forget <- function(key = NULL) {
  all <- ls(.worker_store, all.names = TRUE)
  gone <- if (is.null(key)) all else intersect(c(key, paste0(key, "/reply")), all)
  rm(list = gone, envir = .worker_store)
  invisible(NULL)
}
