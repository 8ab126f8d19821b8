# One of the processes that tools/valgrind runs under memcheck side by side:
# it takes the test files one at a time from a shared queue, claiming each
# by creating a directory (atomic, so that no file runs twice), runs it as
# test_check() would (the installed package, the helpers, in tests/testthat)
# and saves the results after every file, so that the caller knows which
# files ran even where the process dies.
#
#   cd tests && QUEUE=DIR SHARD=k R -d valgrind ... -f ../tools/valgrind-shard.R
#
# DIR/order lists the test files, the largest first.
library(testthat)
library(scalora)
queue <- Sys.getenv("QUEUE")
out <- file.path(queue, sprintf("results-%s.rds", Sys.getenv("SHARD")))
tests <- normalizePath("testthat")
results <- list()
for (file in readLines(file.path(queue, "order"))) {
  if (!dir.create(file.path(queue, paste0("claimed-", file)), showWarnings = FALSE)) next
  name <- sub("^test-?(.*)[.][rR]$", "\\1", file)
  res <- testthat::test_dir(tests, filter = paste0("^\\Q", name, "\\E$"), perl = TRUE,
                            package = "scalora", load_package = "installed",
                            reporter = "summary", stop_on_failure = FALSE)
  # the outcomes by kind, as testthat's own summary counts them
  kinds <- unlist(lapply(res, function(t) lapply(t$results, function(e) class(e)[1L])))
  results[[file]] <- table(factor(sub("^expectation_", "", kinds),
                                  c("success", "failure", "error", "skip", "warning")))
  saveRDS(results, out)
}
