# Pieces of the benchmarks that run fits in child processes of their own
# (fit.R, shapes.R): their options, loading scalora in a child, the
# process's memory, and the evaluations of one scoring iteration. Sourced
# without side effects.

# The value of the option --name=value on the command line (a string), or
# `default`.
bench_arg <- function(name, default) {
  a <- grep(paste0("^--", name, "="), commandArgs(TRUE), value = TRUE)
  if (length(a)) sub("^[^=]*=", "", a[1]) else default
}

# The file of the configuration that a driver hands its child process
# (--child=FILE), or character(0) in the driver itself.
child_config <- function() sub("^--child=", "", grep("^--child=", commandArgs(TRUE), value = TRUE))

# scalora as built into the checkout's .lib/, in a child process.
load_scalora <- function(root) {
  source(file.path(root, "tools", "setup.R"))
  .libPaths(c(file.path(root, ".lib"), .libPaths()))
  suppressPackageStartupMessages(library(scalora))
}

# A field of /proc/self/status in MB: VmHWM is the process's peak resident
# memory, VmRSS its current one.
status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# The evaluations of one scoring iteration at psi on the evaluator ev: the
# score with the information, or, where the information comes from the
# evaluator's sample, the score on all the units and the information on the
# sample.
one_iteration <- function(ev, psi) {
  if (is.null(ev$ratio)) return(invisible(ev$eval(psi, "score")))
  ev$eval(psi, "gradient")
  invisible(ev$eval(psi, "info", sample = TRUE))
}
