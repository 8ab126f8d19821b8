# The evaluator of a fit in one process: the pieces of chunk.R at psi summed
# over all the units (tree.R), or over a sample of them, with the time its
# evaluations take and a progress bar for slow ones. cluster.R makes the same
# evaluator on the workers of a cluster.

eval_units <- function(u, size, psi, lay, what, tick = NULL) {
  reduce_chunks(u, size, eval_chunk, eval_context(lay, psi), what, tick = tick)
}

# An evaluator: eval(psi, what) gives the pieces on the whole data (for
# another layout of the same data when one is given; with sample = TRUE on
# the units `sample`, rows of u), and reduce(f, ...) any other sum over
# chunks; close() releases what it holds. `ratio` is the data's total weight
# over the sample's.
local_evaluator <- function(u, lay, size, sample = NULL) {
  progress <- NULL  # set by the scoring loop when an evaluation is slow
  s <- if (!is.null(sample)) keep_chunks(units_rows(u, sample), size)
  u <- keep_chunks(u, size)
  clock <- evaluation_clock()
  list(
    eval = function(psi, what, layout = NULL, sample = FALSE) {
      t0 <- proc.time()[["elapsed"]]
      out <- eval_units(if (sample) s else u, size, psi, if (is.null(layout)) lay else layout,
                        what, tick = if (!sample) progress)
      clock$add(proc.time()[["elapsed"]] - t0)
      out
    },
    timing = function() clock$get(),
    reduce = function(f, ...) reduce_chunks(u, size, f, ...),
    show_progress = function(on) {
      progress <<- if (on) progress_ticker() else NULL
    },
    close = function() invisible(NULL),
    workers = 0L,
    sample = sample,
    ratio = if (!is.null(s)) total_weight(u) / total_weight(s)
  )
}

# The time of an evaluator's evaluations, added up: their number, their
# elapsed seconds, and the seconds of computing in them of the slowest
# worker and of the average one (each the elapsed time on one core). Their
# gap is what unequal workers cost: each evaluation waits for the slowest.
evaluation_clock <- function() {
  tot <- c(evaluations = 0, elapsed = 0, slowest = 0, average = 0)
  list(
    add = function(elapsed, busy = NULL) {
      tot <<- tot + if (is.null(busy)) c(1, elapsed, elapsed, elapsed)
                    else c(1, elapsed, max(busy), mean(busy))
    },
    get = function() tot
  )
}

# The same evaluator on its sample.
on_sample <- function(ev) {
  whole <- ev$eval
  ev$eval <- function(psi, what, layout = NULL) whole(psi, what, layout, sample = TRUE)
  ev
}

# A text progress bar over the chunks of one evaluation.
progress_ticker <- function() {
  bar <- NULL
  function(b, total) {
    if (b == 1L) bar <<- utils::txtProgressBar(min = 0, max = total, style = 3)
    utils::setTxtProgressBar(bar, b)
    if (b == total) {
      close(bar)
      bar <<- NULL
    }
  }
}
