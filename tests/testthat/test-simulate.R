# simulate(): responses drawn from the fitted probabilities, in the shape of
# the response, with the random-number conventions of simulate.lm().

s_sim <- sim_latpos(N = 6, M = 200, covariates = c("x1", "f"), seed = 23)
fit_sim <- latpos(y ~ x1 + f, data = s_sim$data, K = 2)

test_that("simulated categories follow the fitted probabilities", {
  sims <- simulate(fit_sim, nsim = 400, seed = 5)
  expect_s3_class(sims, "data.frame")
  expect_identical(dim(sims), c(200L, 400L))
  expect_identical(names(sims)[1:2], c("sim_1", "sim_2"))
  expect_identical(levels(sims$sim_1), letters[1:6])
  # each observation's share of draws of each category, within five
  # standard errors where the normal approximation holds
  P <- fitted(fit_sim)
  codes <- vapply(sims, as.integer, integer(200))
  share <- vapply(1:6, function(j) rowMeans(codes == j), numeric(200))
  big <- P > 0.02
  expect_lt(max(abs(share - P)[big] / sqrt(P * (1 - P) / 400)[big]), 5)
  expect_lt(sum(share[!big]), 2 * sum(P[!big]) + 0.01)
})

test_that("a count matrix gets count matrices with the data's row totals", {
  os <- as.data.frame.matrix(unclass(occupationalStatus))
  Y <- as.matrix(os)
  os <- data.frame(father = factor(rownames(os)))
  os$Y <- Y
  fit <- latpos(Y ~ father, data = os, K = 1)
  sims <- simulate(fit, nsim = 200, seed = 6)
  expect_length(sims, 200L)
  expect_identical(dimnames(sims[[1]]), dimnames(fitted(fit)))
  for (s in sims[1:3]) expect_identical(rowSums(s), rowSums(Y), ignore_attr = TRUE)
  # each cell's mean count within five standard errors of n p
  E <- rowSums(Y) * fitted(fit)
  mean_counts <- Reduce(`+`, sims) / 200
  expect_lt(max(abs(mean_counts - E) / sqrt(E * (1 - fitted(fit)) / 200)), 5)
  half <- os
  half$Y <- Y / 2
  expect_error(simulate(suppressWarnings(update(fit, data = half))),
               "simulate() draws whole counts", fixed = TRUE)
})

test_that("a seed gives the same draws, records itself and leaves the session's random numbers alone", {
  set.seed(1)
  before <- .Random.seed
  a <- simulate(fit_sim, 2, seed = 99)
  expect_identical(.Random.seed, before)
  expect_identical(simulate(fit_sim, 2, seed = 99), a)
  expect_identical(as.vector(attr(a, "seed")), 99)
  expect_identical(attr(attr(a, "seed"), "kind"), as.list(RNGkind()))
  b <- simulate(fit_sim, 1)
  expect_identical(attr(b, "seed"), before)
  expect_false(identical(.Random.seed, before))
  # rows dropped under na.exclude come back as NA
  d <- s_sim$data
  d$x1[2] <- NA
  fx <- update(fit_sim, data = d, na.action = na.exclude)
  sx <- simulate(fx, 1, seed = 1)
  expect_identical(nrow(sx), 200L)
  expect_true(is.na(sx$sim_1[2]))
  for (bad in list(0, 1.5, "a", NA))
    expect_error(simulate(fit_sim, nsim = bad), "'nsim' must be a positive whole number",
                 fixed = TRUE)
})
