# A complete latent-position fit by Fisher scoring, from the six scalora
# kernels alone, on simulated data with known truth; draws the latent space.
# The fitting code is shared with the package's tests:
#   system.file("fit", "latpos_fit.R", package = "scalora")

library(scalora)
source(system.file("fit", "latpos_fit.R", package = "scalora"))

demo_t0 <- proc.time()[["elapsed"]]

# Simulated data: N = 6 categories and M = 2000 observations in K = 2
# dimensions, per-observation totals n_i in 1..8, survey weights of mean 1.
sim <- latpos_simulate(N = 6, M = 2000, K = 2, seed = 1)
dat <- sim$data
cat(sprintf("Data: N = %d categories, M = %d observations, K = %d; %d counts in all (n_i %d..%d), weights %.2f..%.2f\n",
            dat$N, dat$M, dat$K, sum(dat$n), min(dat$n), max(dat$n),
            min(dat$w), max(dat$w)))

show_estimates <- function(tab) {
  out <- data.frame(parameter = tab$parameter,
                    truth = sprintf("%8.4f", tab$truth),
                    estimate = sprintf("%8.4f", tab$estimate),
                    se = sprintf("%7.4f", tab$se),
                    se_sandwich = sprintf("%7.4f", tab$se_sandwich),
                    z = sprintf("%6.2f", tab$z))
  print(out, row.names = FALSE, right = TRUE)
}

# 1. Plain parameterisation: A = matrix(phi, N, K), C the identity, B known.
#    Score: crossprod(d_eta_d_phi, latpos_resid); information: latpos_XWX.
cat("\nFit 1: A = matrix(phi, N, K), Jacobian C = identity (d_eta_d_phi)\n")
plain <- latpos_plain(dat$N, dat$K)
fit1 <- latpos_fit(plain, dat, start = plain$par(latpos_start_A(dat)))
cat(sprintf("converged: %s after %d iterations, %.2f s\n\n", fit1$converged,
            fit1$iterations, fit1$seconds))
tab1 <- latpos_estimates(fit1, truth = plain$par(sim$A))
cat("Estimates (se from the inverse information, se_sandwich with the survey weights,\n")
cat("z = (estimate - truth) / se_sandwich):\n")
show_estimates(tab1)
cat(sprintf("Distance of the estimated categories from the truth: mean %.4f, max %.4f; |z| < 1.96 for %d of %d\n",
            mean(sqrt(rowSums((fit1$A - sim$A)^2))), max(sqrt(rowSums((fit1$A - sim$A)^2))),
            sum(abs(tab1$z) < 1.96), nrow(tab1)))

# 2. Centred configuration (columns of A sum to zero, C the constant Jacobian
#    of that map) and a common shift beta of the observations; beta is
#    identified because the centring excludes translations of A. The score and
#    information come from d_eta_d_phibeta, whose beta block is A(j, k).
cat("\nFit 2: centred A = A(phi), Jacobian C, observations shifted by beta (d_eta_d_phibeta)\n")
centred <- latpos_centred(dat$N, dat$K)
fit2 <- latpos_fit(centred, dat, start = centred$par(latpos_start_A(dat), beta = c(0, 0)))
cat(sprintf("converged: %s after %d iterations, %.2f s\n", fit2$converged,
            fit2$iterations, fit2$seconds))
tab2 <- latpos_estimates(fit2, truth = c(as.vector(sweep(sim$A, 2, colMeans(sim$A))),
                                         -colMeans(sim$A)))
cat("beta (minus the category centroid in the frame of B):\n")
show_estimates(tab2[grepl("^beta", tab2$parameter), ])
cat(sprintf("Same maximum as fit 1: log-likelihoods differ by %.2e; max |A_1 - (A_2 - 1 beta')| = %.2e\n",
            fit1$loglik - fit2$loglik, max(abs(fit1$A - sweep(fit2$A, 2, fit2$beta)))))

# 3. The score and the information are sums over observations: evaluated on
#    chunks of observations (forked workers where the platform has them) and
#    added, they equal the whole-data ones to rounding.
chunks <- 4
apply_fun <- if (.Platform$OS.type == "unix") {
  function(X, FUN) parallel::mclapply(X, FUN, mc.cores = chunks)
} else lapply
# Compared at the start, where the score is far from zero.
whole <- latpos_evaluator(plain, dat)(fit1$path[[1]])
split4 <- latpos_chunked_evaluator(plain, dat, chunks, apply_fun)(fit1$path[[1]])
rel <- function(a, b) max(abs(a - b)) / max(abs(b))
cat(sprintf("\nChunked evaluation at the start (%d chunks, %s), relative difference from the whole data:\n",
            chunks, if (.Platform$OS.type == "unix") "forked workers" else "in turn"))
cat(sprintf("  log-likelihood %.1e, score %.1e, information %.1e\n",
            rel(split4$ll, whole$ll), rel(split4$score, whole$score),
            rel(split4$info, whole$info)))

# 4. The picture.
png_file <- file.path(getwd(), "latent_positions.png")
latpos_plot(fit1, dat, sim$A, png_file)
cat(sprintf("\nTotal time %.1f s. Picture of the latent space written to %s\n",
            proc.time()[["elapsed"]] - demo_t0, png_file))
