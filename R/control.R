# The settings of a fit, checked once for latpos() and latpos_fit(): each
# argument on its own, with a message that names it.

latpos_control <- function(epsilon = 1e-10, maxit = 100, trace = FALSE, chunk_size = NULL,
                           cluster = NULL, collapse = NA,
                           information = c("observed", "expected"), max_halvings = 30,
                           progress_after = 3, nstart = 10) {
  information <- tryCatch(match.arg(information), error = function(e)
    stop("'information' must be \"observed\" or \"expected\"", call. = FALSE))
  if (!is.numeric(epsilon) || length(epsilon) != 1L || !is.finite(epsilon) || epsilon <= 0)
    stop("'epsilon' must be a positive number", call. = FALSE)
  check_whole(maxit, "maxit", 1)
  if (!is.logical(trace) || length(trace) != 1L || is.na(trace))
    stop("'trace' must be TRUE or FALSE", call. = FALSE)
  if (!is.null(chunk_size)) check_whole(chunk_size, "chunk_size", 1, "NULL or ")
  if (!is.null(cluster) && !inherits(cluster, "cluster"))
    stop("'cluster' must be NULL or a cluster of the parallel package", call. = FALSE)
  if (!is.logical(collapse) || length(collapse) != 1L)
    stop("'collapse' must be NA, TRUE or FALSE", call. = FALSE)
  check_whole(max_halvings, "max_halvings", 0)
  if (!is.numeric(progress_after) || length(progress_after) != 1L || is.na(progress_after) ||
      progress_after < 0)
    stop("'progress_after' must be a non-negative number of seconds", call. = FALSE)
  check_whole(nstart, "nstart", 1)
  list(epsilon = epsilon, maxit = as.integer(maxit), trace = trace,
       chunk_size = if (!is.null(chunk_size)) as.integer(chunk_size), cluster = cluster,
       collapse = collapse, information = information,
       max_halvings = as.integer(max_halvings),
       progress_after = progress_after, nstart = as.integer(nstart))
}

# Stops unless v is one whole number from `lo` to the largest integer, the
# range of the integer it is kept as; `or` names what else the argument may
# be.
check_whole <- function(v, name, lo, or = "") {
  if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < lo ||
      v > .Machine$integer.max || v != round(v))
    stop(sprintf("'%s' must be %sa whole number from %d to %d", name, or, lo,
                 .Machine$integer.max), call. = FALSE)
}
