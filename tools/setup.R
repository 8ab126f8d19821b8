# Shared set-up for the project's commands: installs what is missing from CRAN
# into the project library .lib/ and builds scalora from this checkout into it.
# Sourced by tools/test.R, tools/demo.R and the benchmarks.

scalora_root <- function() {
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  here <- if (length(file)) dirname(normalizePath(file[1])) else getwd()
  while (!file.exists(file.path(here, "DESCRIPTION")) && dirname(here) != here)
    here <- dirname(here)
  here
}

# Installs from CRAN into .lib/ whichever of `packages` R cannot find.
scalora_packages <- function(packages, quiet = TRUE) {
  lib <- file.path(scalora_root(), ".lib")
  dir.create(lib, showWarnings = FALSE)
  .libPaths(c(lib, .libPaths()))
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@"))
    options(repos = c(CRAN = "https://cloud.r-project.org"))
  missing <- packages[!vapply(packages, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing)) {
    message("installing from CRAN: ", paste(missing, collapse = ", "))
    utils::install.packages(missing, lib = lib, quiet = quiet,
                            Ncpus = max(1L, parallel::detectCores() %/% 2L))
    still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
    if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
  }
  invisible(lib)
}

# The packages, then scalora itself built from this checkout into .lib/; the
# tests also need the suggested packages whose generics scalora has methods for.
scalora_setup <- function(packages = c("Rcpp", "RcppArmadillo", "testthat", "sandwich",
                                       "generics"),
                          quiet = TRUE) {
  lib <- scalora_packages(packages, quiet)
  root <- scalora_root()
  r <- file.path(R.home("bin"), "R")
  jobs <- paste0("MAKEFLAGS=-j", max(1L, min(4L, parallel::detectCores())))
  out <- system2(r, c("CMD", "INSTALL", "--no-multiarch", "-l", shQuote(lib),
                      shQuote(root)), stdout = TRUE, stderr = TRUE, env = jobs)
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) {
    writeLines(out)
    stop("R CMD INSTALL of scalora failed")
  }
  invisible(lib)
}
