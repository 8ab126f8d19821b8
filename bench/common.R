# Shared pieces of the benchmarks: set-up, compiled floors, and the report.
# Run a benchmark as   Rscript bench/<kernel>.R   from the repository root.

local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  root <- if (length(file)) dirname(dirname(normalizePath(file[1]))) else getwd()
  source(file.path(root, "tools", "setup.R"))
})
scalora_setup(c("Rcpp", "RcppArmadillo", "bench"))
suppressPackageStartupMessages(library(scalora))

# Compiles bench/<name>.c (plain C on R's API, outside the package) and loads it;
# returns the DLL's name for .Call(..., PACKAGE = ).
load_floor <- function(name) {
  src <- file.path(scalora_root(), "bench", paste0(name, ".c"))
  out <- file.path(tempdir(), paste0(name, .Platform$dynlib.ext))
  r <- file.path(R.home("bin"), "R")
  status <- system2(r, c("CMD", "SHLIB", "-o", shQuote(out), shQuote(src)),
                    stdout = FALSE, stderr = FALSE,
                    env = "PKG_CFLAGS=-ffp-contract=off")
  if (status != 0) stop("could not compile ", src)
  dyn.load(out)
  name
}

# Times named quoted expressions (an alist) side by side in one run, after
# check_equal() has confirmed agreement, and prints each one's median, the ratio
# of its median to the kernel's (the first expression), and the bytes it
# allocates. Against a competitor the ratio is the kernel's speed-up; against a
# floor it is the fraction of the floor's speed the kernel reaches.
compare <- function(shape, exprs, base = names(exprs)[1], min_time = 0.5,
                    env = parent.frame(), warmup = 20) {
  # bench::mark has no warm-up: the first calls of each expression come out slow
  for (e in exprs) for (q in seq_len(warmup)) eval(e, env)
  invisible(gc())
  b <- bench::mark(exprs = exprs, env = env, check = FALSE, min_time = min_time,
                   iterations = NULL, filter_gc = FALSE, time_unit = "us")
  med <- as.numeric(b$median)
  names(med) <- names(exprs)
  out <- data.frame(
    shape = shape, expression = names(exprs),
    median_us = signif(med, 4),
    time_over_first = signif(med / med[[base]], 3),
    mem_bytes = as.numeric(b$mem_alloc),
    row.names = NULL
  )
  print(out, row.names = FALSE)
  cat("\n")
  invisible(out)
}

# the first expression bench::mark ever times comes out slow: pay for it here
invisible(bench::mark(sqrt(2), iterations = 100))

check_equal <- function(what, a, b, tolerance = 0) {
  ok <- if (tolerance == 0) identical(a, b) else isTRUE(all.equal(a, b, tolerance = tolerance))
  if (!ok) stop("disagreement before timing: ", what)
  invisible(TRUE)
}
