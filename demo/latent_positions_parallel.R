# The log-likelihood, score and information of the latent-position model are
# sums over observations, so the M observations can be split into chunks,
# evaluated apart (in turn, on forked workers, or on a PSOCK cluster that may
# span machines) and added. This demo checks that the pieces add up to the
# whole-data evaluation and times one scoring evaluation each way.

library(scalora)
source(system.file("fit", "latpos_fit.R", package = "scalora"))

par_M <- 200000
sim_big <- latpos_simulate(N = 6, M = par_M, K = 2, seed = 2)
big <- sim_big$data
plain_big <- latpos_plain(big$N, big$K)
theta0 <- plain_big$par(latpos_start_A(big))
cores <- max(1L, min(8L, parallel::detectCores() - 1L))
cat(sprintf("N = %d, M = %d, K = %d; derivative matrix %d x %d (%.0f MB); %d cores used\n",
            big$N, big$M, big$K, big$M * big$N, plain_big$P,
            big$M * big$N * plain_big$P * 8 / 2^20, cores))

timed <- function(evaluate, reps = 3) {
  out <- NULL
  secs <- vapply(seq_len(reps), function(r) {
    t0 <- proc.time()[["elapsed"]]
    out <<- evaluate(theta0)
    proc.time()[["elapsed"]] - t0
  }, numeric(1))
  list(value = out, seconds = stats::median(secs))
}
rel <- function(a, b) max(abs(a - b)) / max(abs(b))

ways <- list(whole = latpos_evaluator(plain_big, big),
             `chunks in turn` = latpos_chunked_evaluator(plain_big, big, cores))
if (.Platform$OS.type == "unix")
  ways[["forked workers"]] <- latpos_chunked_evaluator(plain_big, big, cores,
    function(X, FUN) parallel::mclapply(X, FUN, mc.cores = cores))
cl <- parallel::makePSOCKcluster(cores)
ways[["PSOCK cluster"]] <- latpos_cluster_evaluator(cl, plain_big, big,
                                                    dirname(find.package("scalora")))

res <- lapply(ways, timed)
base <- res$whole
cat(sprintf("\n%-16s %9s %8s %12s %12s %12s\n", "evaluation", "seconds", "speed-up",
            "rel.diff ll", "rel.diff U", "rel.diff I"))
for (nm in names(res)) {
  v <- res[[nm]]$value
  cat(sprintf("%-16s %9.3f %8.2f %12.1e %12.1e %12.1e\n", nm, res[[nm]]$seconds,
              base$seconds / res[[nm]]$seconds, rel(v$ll, base$value$ll),
              rel(v$score, base$value$score), rel(v$info, base$value$info)))
}

# A whole fit with the cluster's evaluator: only theta travels per evaluation.
cat("\nFit on the PSOCK cluster:\n")
fit_big <- latpos_fit(plain_big, big, theta0, evaluate = ways[["PSOCK cluster"]])
parallel::stopCluster(cl)
cat(sprintf("%d iterations in %.1f s; largest distance of a category from the truth %.4f\n",
            fit_big$iterations, fit_big$seconds,
            max(sqrt(rowSums((fit_big$A - sim_big$A)^2)))))
