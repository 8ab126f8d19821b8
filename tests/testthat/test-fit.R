# The fitting path of the demo, run on a small data set and checked against
# plain R computations of the same likelihood that use none of the kernels.

fit_file <- system.file("fit", "latpos_fit.R", package = "scalora")
if (!nzchar(fit_file)) stop("inst/fit/latpos_fit.R is not installed with scalora")
source(fit_file, local = TRUE)

# Plain R: eta(j, i) = -0.5 ||A_j - B_i||^2, log-softmax over j with the
# column maximum taken out, loglik = sum_ij w_i Y(j, i) log p(j, i).
plain_logp <- function(A, B) {
  eta <- matrix(0, nrow(A), nrow(B))
  for (k in seq_len(ncol(A))) eta <- eta - 0.5 * outer(A[, k], B[, k], "-")^2
  top <- apply(eta, 2, max)
  z <- sweep(eta, 2, top)
  sweep(z, 2, log(colSums(exp(z))))
}
plain_loglik <- function(phi, d) {
  A <- matrix(phi, d$N, d$K)
  sum(rep(d$w, each = d$N) * d$Y * plain_logp(A, d$B))
}
# d loglik / d A(j, k) = sum_i w_i (Y(j, i) - n_i p(j, i)) (B(i, k) - A(j, k))
plain_gradient <- function(phi, d) {
  A <- matrix(phi, d$N, d$K)
  E <- (d$Y - rep(d$n, each = d$N) * exp(plain_logp(A, d$B))) * rep(d$w, each = d$N)
  as.vector(E %*% d$B - rowSums(E) * A)
}
# sum_i w_i n_i J_i' (diag(p_i) - p_i p_i') J_i, J_i the N x (N K) derivative
# of eta(., i) with respect to vec(A), observation by observation.
plain_information <- function(phi, d) {
  A <- matrix(phi, d$N, d$K)
  p <- exp(plain_logp(A, d$B))
  I <- matrix(0, d$N * d$K, d$N * d$K)
  for (i in seq_len(d$M)) {
    J <- matrix(0, d$N, d$N * d$K)
    for (k in seq_len(d$K))
      J[cbind(seq_len(d$N), (k - 1) * d$N + seq_len(d$N))] <- d$B[i, k] - A[, k]
    V <- diag(p[, i]) - tcrossprod(p[, i])
    I <- I + d$w[i] * d$n[i] * crossprod(J, V %*% J)
  }
  I
}

sim <- latpos_simulate(N = 4, M = 300, K = 2, seed = 3)
dat <- sim$data
plain <- latpos_plain(dat$N, dat$K)
start <- plain$par(latpos_start_A(dat))
fit <- latpos_fit(plain, dat, start, trace = FALSE)

test_that("the plain fit climbs to the maximum found by optim with an analytic gradient", {
  expect_true(fit$converged)
  expect_true(all(diff(fit$history$loglik) >= 0))
  # score near zero, measured in the metric of the information
  expect_lt(sum(fit$score * solve(fit$info, fit$score)), 1e-10)
  expect_lt(max(abs(fit$score)), 1e-4)
  # the kernels' log-likelihood is the plain one
  expect_equal(fit$loglik, plain_loglik(fit$theta, dat), tolerance = 1e-12)
  opt <- optim(start, plain_loglik, plain_gradient, d = dat, method = "BFGS",
               control = list(fnscale = -1, reltol = 1e-15, maxit = 2000))
  expect_identical(opt$convergence, 0L)
  expect_lte(opt$value, fit$loglik + 1e-9)
  # optim stops on a relative change of the objective, which leaves its
  # estimate a small fraction of a standard error from the maximum
  se <- sqrt(diag(fit$vcov))
  expect_lt(max(abs(opt$par - fit$theta) / se), 1e-3)
  # and the estimate is near the truth on this data set
  expect_lt(max(abs(fit$theta - plain$par(sim$A)) / se), 4)
})

test_that("score and information from the kernels are the plain-R gradient and expected information", {
  # away from the maximum, where the score is not itself a rounding error
  for (theta in list(start, plain$par(sim$A) + 0.3)) {
    ev <- latpos_eval(plain, theta, dat)
    expect_equal(ev$score, plain_gradient(theta, dat), tolerance = 1e-10)
    expect_equal(ev$info, plain_information(theta, dat), tolerance = 1e-12)
  }
  expect_equal(fit$info, plain_information(fit$theta, dat), tolerance = 1e-12)
})

test_that("step halving keeps the log-likelihood from falling on the way in from a poor start", {
  far <- latpos_fit(plain, dat, 5 * start, trace = FALSE)
  h <- far$history
  expect_gt(max(h$halvings, na.rm = TRUE), 0)   # full steps were refused
  expect_true(all(diff(h$loglik) >= 0))
  expect_equal(far$theta, fit$theta, tolerance = 1e-6)
})

test_that("the centred parameterisation with beta is the plain model reparameterised", {
  centred <- latpos_centred(dat$N, dat$K)
  fit2 <- latpos_fit(centred, dat, centred$par(latpos_start_A(dat), c(0, 0)),
                     trace = FALSE)
  expect_true(fit2$converged)
  expect_true(all(diff(fit2$history$loglik) >= 0))
  expect_equal(colSums(fit2$A), c(0, 0), tolerance = 1e-12)
  expect_equal(fit2$loglik, fit$loglik, tolerance = 1e-12)
  expect_equal(sweep(fit2$A, 2, fit2$beta), fit$A, tolerance = 1e-6)
  # A_plain = C phi - 1 beta' is linear in theta = (phi, beta), so the
  # information transforms with its matrix L at every point, here at the start
  # of the centred fit; the beta block (A(j, k) in d_eta_d_phibeta) agrees
  # because the multinomial weights cancel what is constant over categories.
  L <- cbind(centred$C(NULL), -kronecker(diag(dat$K), matrix(1, dat$N, 1)))
  theta2 <- fit2$path[[1]]
  ev2 <- latpos_eval(centred, theta2, dat)
  ev1 <- latpos_eval(plain, as.vector(L %*% theta2), dat)
  expect_equal(ev2$ll, ev1$ll, tolerance = 1e-12)
  expect_equal(ev2$score, as.vector(crossprod(L, ev1$score)), tolerance = 1e-10)
  expect_equal(ev2$info, crossprod(L, ev1$info %*% L), tolerance = 1e-12)
})

test_that("evaluations on chunks of observations add up to the whole-data evaluation", {
  theta <- start
  whole <- latpos_eval(plain, theta, dat, "final")
  check <- function(ev, label) {
    got <- ev(theta, "final")
    for (nm in names(whole))
      expect_equal(got[[nm]], whole[[nm]], tolerance = 1e-12, label = paste(label, nm))
  }
  for (k in c(1, 3, 7, dat$M)) check(latpos_chunked_evaluator(plain, dat, k), paste(k, "chunks"))
  if (.Platform$OS.type == "unix")
    check(latpos_chunked_evaluator(plain, dat, 2, function(X, FUN)
      parallel::mclapply(X, FUN, mc.cores = 2)), "forked")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  check(latpos_cluster_evaluator(cl, plain, dat, dirname(find.package("scalora"))), "PSOCK")
})

test_that("unusable data and degenerate starts give clear errors", {
  bad <- list(
    list(quote(latpos_data(dat$B[-1, ], dat$Y, dat$w)), "one row per observation"),
    list(quote(latpos_data(dat$B, dat$Y, dat$w[-1])), "one weight per observation"),
    list(quote(latpos_data(dat$B, replace(dat$Y, 1, -1), dat$w)), "non-negative"),
    list(quote(latpos_data(dat$B, replace(dat$Y, 1, NA), dat$w)), "non-negative"),
    list(quote(latpos_data(dat$B, dat$Y, replace(dat$w, 2, 0))), "positive and finite"),
    list(quote(latpos_data(dat$B, cbind(dat$Y[, -1], 0), dat$w)), "at least one count"),
    list(quote(latpos_fit(plain, dat, start[-1], trace = FALSE)), "wrong length"),
    # every category at one point: the information is zero
    list(quote(latpos_fit(plain, dat, rep(0.5, 8), trace = FALSE)), "information matrix is singular")
  )
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], fixed = TRUE, info = deparse(b[[1]]))
})
