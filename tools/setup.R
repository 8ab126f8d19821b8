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
# tests also need the suggested packages whose generics scalora has methods
# for. With vignettes = TRUE (litedown among the packages) the package is
# first built by R CMD build, which renders the vignette, and the tarball is
# installed, so that vignette("getting-started", package = "scalora") finds
# it; R CMD INSTALL of the checkout itself installs no vignette.
scalora_setup <- function(packages = c("Rcpp", "RcppArmadillo", "testthat", "sandwich",
                                       "generics"),
                          quiet = TRUE, vignettes = FALSE) {
  lib <- scalora_packages(packages, quiet)
  root <- scalora_root()
  env <- c(paste0("MAKEFLAGS=-j", max(1L, min(4L, parallel::detectCores()))),
           paste0("R_LIBS=", paste(shQuote(.libPaths()), collapse = ":")))
  source <- root
  if (vignettes) {
    dir <- tempfile("scalora-build")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    r_cmd(c("build", "--no-manual", shQuote(root)), env, dir, "R CMD build of scalora")
    source <- list.files(dir, "^scalora_.*[.]tar[.]gz$", full.names = TRUE)
  }
  r_cmd(c("INSTALL", "--no-multiarch", "-l", shQuote(lib), shQuote(source)), env, getwd(),
        "R CMD INSTALL of scalora")
  invisible(lib)
}

# Runs R CMD `args` in the directory `dir` with the environment `env`;
# prints its output and stops with `what` failed where it fails.
r_cmd <- function(args, env, dir, what) {
  old <- setwd(dir)
  on.exit(setwd(old))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", args), stdout = TRUE, stderr = TRUE,
                 env = env)
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) {
    writeLines(out)
    stop(what, " failed", call. = FALSE)
  }
}
