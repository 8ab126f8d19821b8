# A latent-position model fitted with latpos(): simulated survey data in
# which two numeric covariates and a factor place each respondent in a
# two-dimensional latent space where eight products sit, and each respondent
# chooses a product with probability proportional to exp(-0.5 distance^2).
# Prints the iterations and the summary, compares with the truth, chooses K
# and draws the latent space.

library(scalora)
demo_t0 <- proc.time()[["elapsed"]]

# ---- the data: products on a ring off the centre, respondents around it ---
set.seed(1)
N <- 8
M <- 3000
products <- c("apple", "banana", "cherry", "date", "elder", "fig", "grape", "kiwi")
ang <- 2 * pi * (seq_len(N) - 1) / N + runif(N, -0.25, 0.25)
A_true <- cbind(1.7 * cos(ang) + 0.5, 1.7 * sin(ang) - 0.3) +
  matrix(rnorm(2 * N, sd = 0.2), N)
survey <- data.frame(age = round(runif(M, 18, 80)),
                     income = rlnorm(M, 0, 0.5),
                     region = factor(sample(c("north", "south", "west"), M, TRUE)))
Z <- model.matrix(~ age + income + region, survey)[, -1]
Z <- sweep(Z, 2, colMeans(Z))
Gamma_true <- rbind(age = c(0.04, 0.01), income = c(-0.3, 1.2),
                    regionsouth = c(0.8, -0.6), regionwest = c(-0.9, -0.2))
P_true <- latpos_p(A_true, Z %*% Gamma_true)
survey$choice <- factor(products[apply(P_true, 2, function(p) sample.int(N, 1, prob = p))],
                        levels = products)
survey$w <- runif(M, 0.5, 1.5)  # survey weights
cat(sprintf("Data: %d respondents choosing among %d products; covariates age, income, region\n\n",
            M, N))

# ---- the fit ----------------------------------------------------------------
fit <- latpos(choice ~ age + income + region, data = survey, weights = w, K = 2,
              control = latpos_control(trace = TRUE))
print(summary(fit))

# Probabilities do not depend on the orientation, so they compare with the
# truth directly; so do the distances between products.
P_fit <- t(fitted(fit))
cat(sprintf("\nFitted against true probabilities: mean |difference| %.4f, max %.4f\n",
            mean(abs(P_fit - P_true)), max(abs(P_fit - P_true))))
D_true <- as.matrix(dist(A_true))
D_fit <- as.matrix(dist(category_positions(fit)))
cat(sprintf("Distances between products: true against fitted, correlation %.4f\n",
            cor(D_true[lower.tri(D_true)], D_fit[lower.tri(D_fit)])))

# ---- how many dimensions --------------------------------------------------
fit1 <- update(fit, K = 1, control = latpos_control())
cat("\n")
print(anova(fit1, fit))

# ---- the picture --------------------------------------------------------------
png_file <- file.path(getwd(), "latent_positions.png")
grDevices::png(png_file, width = 1400, height = 1100, res = 150)
plot(fit, main = "Products and respondents in the fitted latent space")
grDevices::dev.off()
cat(sprintf("\nTotal time %.1f s. Picture of the latent space written to %s\n",
            proc.time()[["elapsed"]] - demo_t0, png_file))
