# Sums over the chunks of the units, added over a fixed binary tree of the
# chunks, in one process and on a cluster alike (cluster.R sends workers
# whole leaves of it); chunk.R makes each chunk's pieces.

# The chunks' pieces are added over a fixed, complete binary tree: its
# leaves are 2^floor(log2 c) runs of one or two of the c chunks (the pairs
# spread evenly), and a node's sum is its left half's plus its right half's.
# Streamed in order, the sum keeps a stack of the complete nodes so far, as a
# binary counter keeps its digits: log2(c) pieces at a time. A cluster's
# workers return the sums of the largest nodes within their leaves (one
# node each where their number is a power of two), and the master adds
# them over the same tree: the total does not depend on how the chunks were
# shared. A pairwise sum's rounding error also grows as log c, not c.
leaf_count <- function(chunks) 2^floor(log2(chunks))

# The chunks before leaf l (0-based) of the tree of `chunks` chunks.
leaf_start <- function(l, chunks) floor(l * chunks / leaf_count(chunks))

# The leaf of each chunk.
chunk_leaves <- function(chunks) {
  B <- leaf_count(chunks)
  rep.int(seq_len(B), diff(leaf_start(seq.int(0, B), chunks)))
}

tree_push <- function(stack, piece) {
  n <- length(stack) + 1L
  stack[[n]] <- list(level = 0L, sum = piece)
  while (n >= 2L && stack[[n]]$level == stack[[n - 1L]]$level) {
    stack[[n - 1L]] <- list(level = stack[[n]]$level + 1L,
                            sum = add_pieces(stack[[n - 1L]]$sum, stack[[n]]$sum))
    stack[[n]] <- NULL
    n <- n - 1L
  }
  stack
}

# What is left on the stack once a whole node has been pushed: that node.
tree_total <- function(stack) {
  if (length(stack) != 1L) stop("a sum over chunks ended within a node of its tree")
  stack[[1L]]$sum
}

# The largest nodes within the leaves a..b - 1 (0-based): their first leaves
# and levels.
tree_nodes <- function(a, b) {
  x <- level <- integer(0)
  while (a < b) {
    l <- 0L
    while (a %% 2^(l + 1L) == 0 && a + 2^(l + 1L) <= b) l <- l + 1L
    x <- c(x, a)
    level <- c(level, l)
    a <- as.integer(a + 2^l)
  }
  list(x = x, level = level)
}

# The total of the tree of `leaves` leaves from the sums of nodes that cover
# them.
tree_root <- function(nodes, leaves) {
  got <- list()
  for (nd in nodes) got[[sprintf("%d.%d", nd$x, nd$level)]] <- nd$sum
  node_sum <- function(x, l) {
    v <- got[[sprintf("%d.%d", x, l)]]
    if (!is.null(v)) return(v)
    if (l == 0L) stop(sprintf("the cluster gave no sum for leaf %d", x + 1L), call. = FALSE)
    h <- as.integer(2^(l - 1L))
    add_pieces(node_sum(x, l - 1L), node_sum(x + h, l - 1L))
  }
  node_sum(0L, as.integer(log2(leaves)))
}

# f(chunk, ...) over the chunks of units u, added over the tree; or over the
# chunks `which` of u, whole leaves of a node whose leaf of each chunk is
# `leaves`. `tick` is called after each chunk (a progress bar).
reduce_chunks <- function(u, size, f, ..., tick = NULL, which = NULL, leaves = NULL) {
  kept <- identical(attr(u$chunks, "size"), as.integer(size))
  if (kept && is.null(which) && length(u$chunks) == 1L) {
    # a single chunk, kept: its pieces are the sum (small data, evaluated
    # many times over, where the loop below would cost as much as the chunk)
    out <- f(u$chunks[[1L]], ...)
    if (.chunk_cells$on) chunk_done(u$N * u$chunks[[1L]]$m)
    if (!is.null(tick)) tick(1L, 1L)
    return(out)
  }
  bounds <- if (kept) attr(u$chunks, "bounds") else chunk_bounds(u$M, size)
  fixed <- if (!kept) chunk_constants(u$N, bounds[1L, 2L])
  if (is.null(which)) {
    which <- seq_len(nrow(bounds))
    leaves <- if (kept) attr(u$chunks, "leaves") else chunk_leaves(nrow(bounds))
  }
  stack <- list()
  leaf <- NULL
  for (i in seq_along(which)) {
    b <- which[i]
    ch <- if (kept) u$chunks[[b]] else chunk_data(u, bounds[b, 1L], bounds[b, 2L], fixed)
    leaf <- add_pieces(leaf, f(ch, ...))
    if (i == length(which) || leaves[i + 1L] != leaves[i]) {
      stack <- tree_push(stack, leaf)
      leaf <- NULL
    }
    if (.chunk_cells$on) chunk_done(u$N * ch$m)
    if (!is.null(tick)) tick(i, length(which))
  }
  tree_total(stack)
}
