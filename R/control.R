# The settings of a fit, checked once for latpos() and latpos_fit().

latpos_control <- function(epsilon = 1e-10, maxit = 100, trace = FALSE, chunk_size = NULL,
                           cluster = NULL, collapse = NA,
                           information = c("observed", "expected"), max_halvings = 30,
                           progress_after = 3, nstart = 10) {
  information <- match.arg(information)
  if (!is.numeric(epsilon) || length(epsilon) != 1L || !(epsilon > 0))
    stop("'epsilon' must be a positive number", call. = FALSE)
  if (!is.numeric(maxit) || length(maxit) != 1L || !(maxit >= 1))
    stop("'maxit' must be at least 1", call. = FALSE)
  if (!is.logical(trace) || length(trace) != 1L || is.na(trace))
    stop("'trace' must be TRUE or FALSE", call. = FALSE)
  if (!is.null(chunk_size) && (!is.numeric(chunk_size) || length(chunk_size) != 1L ||
                               !(chunk_size >= 1)))
    stop("'chunk_size' must be NULL or a number of observations, at least 1", call. = FALSE)
  if (!is.null(cluster) && !inherits(cluster, "cluster"))
    stop("'cluster' must be NULL or a cluster of the parallel package", call. = FALSE)
  if (!is.logical(collapse) || length(collapse) != 1L)
    stop("'collapse' must be NA, TRUE or FALSE", call. = FALSE)
  if (!is.numeric(max_halvings) || length(max_halvings) != 1L || !(max_halvings >= 0))
    stop("'max_halvings' must be a non-negative number", call. = FALSE)
  if (!is.numeric(nstart) || length(nstart) != 1L || is.na(nstart) || nstart < 1 ||
      nstart != round(nstart) || nstart > 1000)
    stop("'nstart' must be a whole number of starts, from 1 to 1000", call. = FALSE)
  list(epsilon = epsilon, maxit = as.integer(maxit), trace = trace,
       chunk_size = if (!is.null(chunk_size)) as.integer(chunk_size), cluster = cluster,
       collapse = collapse, information = information,
       max_halvings = as.integer(max_halvings),
       progress_after = progress_after, nstart = as.integer(nstart))
}
