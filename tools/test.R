# Installs what is missing, builds scalora into .lib/ and runs the whole test
# suite; ends with one line "N passed, M failed" and a non-zero exit on failure.
local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  source(file.path(dirname(normalizePath(file[1])), "setup.R"))
})
scalora_setup()
# the cluster tests start local PSOCK workers: skipped on CRAN, run here
Sys.setenv(NOT_CRAN = "true")
library(testthat)
library(scalora)
# every file runs however many tests fail before it, so that the count is whole
options(testthat.progress.max_fails = .Machine$integer.max)
res <- testthat::test_dir(file.path(scalora_root(), "tests", "testthat"),
                          package = "scalora", load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped) - sum(df$warning)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
