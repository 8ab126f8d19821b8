# How often latpos()'s default fit reaches the maximum likelihood, on a
# seeded suite of simulated problems over N = 3..12 categories, K = 1..3
# dimensions and p = 1..6 covariates, with and without intercepts, weights
# and an outlying covariate value (tests/testthat/helper-problems.R). The
# reference for each problem is the best of an independent maximiser's
# random starts (plain-R likelihood, BFGS and Newton steps, none of the
# package's code: tests/testthat/helper-optimum.R), started also from the
# fits' own points, so that it is the best anything found.
#
#   Rscript bench/optimum.R [--problems=100] [--seed=1] [--starts=30] [--M=300]
#
# Prints the share of problems with a finite maximum that the default fit
# reaches within 1e-6 (relative), the share where it says converged while
# more than 1e-4 (relative) below it, which must be 0, the problems whose
# supremum lies at infinity (excluded and listed), the median time of the
# default fit against a single start (latpos_control(nstart = 1), where
# latpos_control() has that argument), and the worst problems.

local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  root <- if (length(file)) dirname(dirname(normalizePath(file[1]))) else getwd()
  source(file.path(root, "tools", "setup.R"))
})
scalora_setup(c("Rcpp", "RcppArmadillo"))
suppressPackageStartupMessages(library(scalora))
for (h in c("latpos", "optimum", "problems"))
  source(file.path(scalora_root(), "tests", "testthat", sprintf("helper-%s.R", h)))

arg <- function(name, default) {
  a <- grep(paste0("^--", name, "="), commandArgs(TRUE), value = TRUE)
  if (length(a)) as.numeric(sub("^[^=]*=", "", a[1])) else default
}
n_problems <- arg("problems", 100)
seed <- arg("seed", 1)
starts <- arg("starts", 30)
M <- arg("M", 300)
single <- "nstart" %in% names(formals(latpos_control))
options(width = 160)

# The warnings of a fit in a few words each, for the table.
short_warnings <- function(w) {
  key <- c("did not converge in" = "maxit", "step halving" = "stalled",
           "numerically 0 or 1" = "0/1", "is never observed" = "unseen", "singular" = "singular",
           "conic" = "conic", "local" = "local", "starts" = "starts")
  hit <- vapply(names(key), function(k) any(grepl(k, w, fixed = TRUE)), NA)
  paste(c(key[hit], if (length(w) > sum(hit)) "other"), collapse = ",")
}

# One problem: the default fit, the single start, the reference and how
# they compare.
run_problem <- function(label, args) {
  def <- fit_quietly(args)
  one <- if (single) fit_quietly(args, control = latpos_control(nstart = 1)) else def
  d <- case_data(args)
  fits <- Filter(Negate(is.null), list(def$fit, one$fit))
  t0 <- proc.time()[["elapsed"]]
  ref <- independent_maximum(d, args$K, isTRUE(args$intercepts), starts, seed = 1,
                             extra = lapply(fits, fit_point, d = d))
  ref_seconds <- proc.time()[["elapsed"]] - t0
  best <- max(ref$loglik, vapply(fits, function(f) f$loglik, 0))
  gap <- function(f) if (is.null(f$fit)) NA_real_ else best - f$fit$loglik
  # the fit's reported log-likelihood against the plain one at its own point
  plain <- if (!is.null(def$fit)) ref$model$ll(fit_point(def$fit, d)) * d$total else NA_real_
  data.frame(problem = label, finite = ref$finite, status = ref$status, best = best,
             gap = gap(def), rel = gap(def) / abs(best),
             converged = if (is.null(def$fit)) NA else def$fit$converged,
             iterations = if (is.null(def$fit)) NA else def$fit$iterations,
             warnings = if (!is.null(def$error)) paste("error:", def$error)
                        else short_warnings(def$warnings),
             seconds = def$seconds, gap_one = gap(one), seconds_one = one$seconds,
             reported = if (is.null(def$fit)) NA else def$fit$loglik - plain,
             reached = ref$reached, starts = ref$starts, ref_seconds = ref_seconds)
}

suite <- simulated_suite(n_problems, seed, M)
cat(sprintf("%d problems (seed %g, M = %g), reference: best of %g independent starts%s\n\n",
            length(suite), seed, M, starts, " and of the fits"))
t_all <- proc.time()[["elapsed"]]
rows <- do.call(rbind, Map(run_problem, names(suite), suite))
t_all <- proc.time()[["elapsed"]] - t_all

fin <- rows[rows$finite, ]
reach <- fin$rel <= 1e-6
false_conv <- fin$converged & fin$rel > 1e-4
cat(sprintf("finite maximum:                       %d of %d problems\n", nrow(fin), nrow(rows)))
cat(sprintf("default fit reaches it (1e-6 rel.):   %d of %d (%.1f%%)\n", sum(reach, na.rm = TRUE),
            nrow(fin), 100 * mean(reach, na.rm = TRUE)))
cat(sprintf("says converged, > 1e-4 rel. below:    %d of %d (%.1f%%)  [must be 0]\n",
            sum(false_conv, na.rm = TRUE), nrow(fin), 100 * mean(false_conv, na.rm = TRUE)))
cat(sprintf("did not say converged:                %d of %d\n", sum(!fin$converged, na.rm = TRUE),
            nrow(fin)))
cat(sprintf("fit errors:                           %d\n", sum(grepl("^error", rows$warnings))))
off <- which.max(abs(rows$reported))
cat(sprintf("reported loglik off its own point:    max %.2e (%s)\n", abs(rows$reported[off]),
            rows$problem[off]))
if (single) {
  cat(sprintf("single start reaches it (1e-6 rel.):  %d of %d\n",
              sum(fin$gap_one / abs(fin$best) <= 1e-6, na.rm = TRUE), nrow(fin)))
  cat(sprintf("median seconds: default %.3f, nstart = 1 %.3f (ratio %.2f)\n",
              stats::median(rows$seconds), stats::median(rows$seconds_one),
              stats::median(rows$seconds) / stats::median(rows$seconds_one)))
} else {
  cat(sprintf("median seconds of the default fit: %.3f (latpos_control() has no nstart:",
              stats::median(rows$seconds)), "the default is the single start)\n")
}
cat(sprintf("median seconds of the reference: %.2f; whole run %.0f s\n\n",
            stats::median(rows$ref_seconds), t_all))

show <- function(x) {
  x$best <- sprintf("%.4f", x$best)
  x$gap <- signif(x$gap, 3)
  x$rel <- signif(x$rel, 2)
  x$seconds <- round(x$seconds, 2)
  print(x[, c("problem", "status", "best", "gap", "rel", "converged", "iterations", "warnings",
              "seconds", "reached")], row.names = FALSE)
}
if (any(!rows$finite)) {
  cat("supremum at infinity (excluded):\n")
  show(rows[!rows$finite, ])
  cat("\n")
}
worst <- fin[order(-fin$rel), ]
worst <- worst[seq_len(min(15L, sum(worst$rel > 1e-6, na.rm = TRUE))), ]
if (nrow(worst)) {
  cat("worst problems with a finite maximum:\n")
  show(worst)
}
