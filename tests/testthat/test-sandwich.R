# The robust covariances: each observation's score, the Huber-White and the
# cluster-robust sandwiches against a plain-R route, the same matrices
# through the sandwich package, and the layouts and collapsing of the same
# data, and the derivatives that carry the covariances between charts.

ns <- asNamespace("scalora")
s_sw <- sim_latpos(N = 6, M = 300, covariates = c("x1", "f"), seed = 21)
d_sw <- s_sw$data
d_sw$id <- rep(seq_len(75), each = 4)
fits_sw <- list(
  plain = latpos(y ~ x1 + f, data = d_sw, weights = w, K = 2),
  unweighted = latpos(y ~ x1 + f, data = d_sw, K = 2),
  intercepts = latpos(y ~ x1 + f, data = d_sw, weights = w, K = 2, intercepts = TRUE))
# directions of theta (all of A, Gamma, alpha) that change no probability:
# the rotations, or with intercepts the linear maps, a shift and a constant
null_sw <- c(plain = 1L, unweighted = 1L, intercepts = 7L)
Z_sw <- function(fit, d) sweep(model.matrix(~ x1 + f, d)[, -1], 2, fit$covariate_centre)

# A fit with what the plain-R route needs: its weights, the number of
# directions of theta that change no probability, and its covariates Z
# (centred as in the fit) or known positions B.
plain_case <- function(fit, w, null, Z = NULL, B = NULL)
  list(fit = fit, w = w, null = null, Z = Z, B = B)
s_kn <- sim_latpos(N = 4, M = 200, known = TRUE, seed = 22)
cases_sw <- c(
  lapply(names(fits_sw), function(nm)
    plain_case(fits_sw[[nm]], if (nm == "unweighted") rep(1, 300) else d_sw$w, null_sw[[nm]],
               Z = Z_sw(fits_sw[[nm]], d_sw))),
  list(known = plain_case(latpos(y ~ 1, data = s_kn$data, weights = w, positions = s_kn$B,
                                 intercepts = TRUE), s_kn$data$w, 3L, B = s_kn$B)))
names(cases_sw) <- c(names(fits_sw), "known")

test_that("estfun and the sandwiches are the plain-R scores, information and meat", {
  for (nm in names(cases_sw)) {
    cs <- cases_sw[[nm]]
    fit <- cs$fit
    expect_true(fit$converged)
    y <- model.frame(fit)[[1]]
    pl <- plain_scores(fit, count_matrix(y), Z = cs$Z, B = cs$B, w = cs$w, null = cs$null)
    # the scores in coef()'s coordinates, theta being linear in them
    J <- ns$full_jacobian(fit$layout)[seq_along(pl$theta), ]
    S <- ns$estfun.latpos(fit)
    expect_identical(dimnames(S), list(row.names(model.frame(fit)), names(coef(fit))))
    expect_equal(unname(S), pl$rows %*% J, tolerance = 1e-6, label = nm)
    # covariances compared where they do not depend on the parameterisation:
    # the standard errors of predicted probabilities
    at <- c(2, 50, 120, 199)
    for (type in c("model", "sandwich")) {
      got <- if (fit$known) predict(fit, positions = cs$B[at, ], se.fit = TRUE, vcov = type)
             else predict(fit, d_sw[at, ], se.fit = TRUE, vcov = type)
      want <- plain_prob_se(fit, pl[[type]], Znew = if (!fit$known) Z_sw(fit, d_sw[at, ]),
                            Bnew = if (fit$known) cs$B[at, ])
      expect_equal(unname(got$se.fit), want, tolerance = 1e-6, label = paste(nm, type))
    }
    # with unit weights too the sandwich is not the model-based matrix
    expect_gt(max(abs(vcov(fit, "sandwich") / vcov(fit) - 1)), 0.05)
  }
})

test_that("the covariances' maps are the derivatives of the maps they stand for", {
  # balance()'s derivative at a balanced point, in closed form, against its
  # central differences; and psi_to_data()'s, against differences over
  # unit steps of that linear map
  for (cs in list(c(K = 1, N = 4, p = 1), c(K = 1, N = 7, p = 3), c(K = 2, N = 4, p = 2),
                  c(K = 2, N = 7, p = 4), c(K = 3, N = 4, p = 3), c(K = 3, N = 7, p = 5))) {
    label <- paste(names(cs), cs, collapse = " ")
    lay <- ns$latpos_layout(paste0("c", seq_len(cs[["N"]])), cs[["K"]],
                            paste0("x", seq_len(cs[["p"]])), TRUE)
    S <- withr_seed(cs[["N"]] + cs[["p"]], crossprod(matrix(stats::rnorm(3 * cs[["p"]]^2),
                                                         ncol = cs[["p"]])))
    lw <- ns$working_layout(lay, ns$sqrt_sym(S / (3 * cs[["p"]])))
    psi <- ns$balance(lw, withr_seed(cs[["K"]], stats::rnorm(lw$q)))
    D <- ns$balance_jacobian(lw, psi)
    expect_equal(D, unname(ns$balance_differences(lw, psi)), tolerance = 1e-7, label = label)
    expect_lt(max(abs(D %*% ns$null_directions(lw, psi))), 1e-12, label = label)
  }
  differences <- function(lay, psi, std) vapply(seq_along(psi), function(k) {
    e <- replace(numeric(length(psi)), k, 1)
    (ns$psi_to_data(lay, psi + e, std) - ns$psi_to_data(lay, psi - e, std)) / 2
  }, numeric(length(psi)))
  for (known in c(TRUE, FALSE)) for (intercepts in c(TRUE, FALSE)) for (free in c(TRUE, FALSE)) {
    lay <- ns$latpos_layout(paste0("c", 1:5), 2L, if (!known) c("x1", "x2", "x3"), intercepts,
                            free = free)
    std <- list(centre = if (known) c(1.5, -2) else c(1.5, -2, 0.3),
                scale = if (!known) c(2, 0.5, 3), factor = 1.3)
    psi <- withr_seed(3, stats::rnorm(lay$q))
    expect_equal(ns$data_jacobian(lay, psi, std), unname(differences(lay, psi, std)),
                 tolerance = 1e-14,
                 label = paste("known", known, "intercepts", intercepts, "free", free))
  }
})

test_that("sandwich::sandwich and vcovCL give vcov(type = \"sandwich\") with and without clusters", {
  skip_if_not_installed("sandwich")
  for (nm in names(fits_sw)) {
    fit <- fits_sw[[nm]]
    expect_equal(sandwich::sandwich(fit), vcov(fit, "sandwich"), tolerance = 1e-10, label = nm)
    cl <- vcov(fit, "sandwich", cluster = ~ id)
    expect_equal(sandwich::vcovCL(fit, cluster = ~ id), cl, tolerance = 1e-10, label = nm)
    expect_equal(vcov(fit, "sandwich", cluster = d_sw$id), cl, label = nm)
    expect_identical(dimnames(cl), dimnames(vcov(fit)))
  }
})

test_that("clusters of copies of an observation give that observation's sandwich", {
  # each row twice: the same fit, and its clusters of two the sandwich of
  # the single rows times G / (G - 1)
  d <- d_sw[rep(seq_len(nrow(d_sw)), each = 2), ]
  d$pair <- rep(seq_len(nrow(d_sw)), each = 2)
  fit <- fits_sw$plain
  twice <- update(fit, data = d)
  expect_equal(coef(twice), coef(fit), tolerance = 1e-7)
  G <- nrow(d_sw)
  expect_equal(vcov(twice, "sandwich", cluster = ~ pair), G / (G - 1) * vcov(fit, "sandwich"),
               tolerance = 1e-6)
  expect_equal(vcov(twice), vcov(fit) / 2, tolerance = 1e-6)
})

test_that("collapsed rows, count matrices and single observations give one sandwich", {
  d <- d_sw
  # the factor alone places the observations, so covariate rows repeat
  f_all <- latpos(y ~ f, data = d, weights = w, K = 1, collapse = FALSE)
  f_col <- latpos(y ~ f, data = d, weights = w, K = 1, collapse = TRUE)
  expect_true(f_col$collapsed)
  expect_equal(vcov(f_col, "sandwich"), vcov(f_all, "sandwich"), tolerance = 1e-10)
  expect_equal(vcov(f_col, "sandwich", cluster = ~ id), vcov(f_all, "sandwich", cluster = ~ id),
               tolerance = 1e-10)
  # a count matrix, each count an observation of its row's weight, against
  # the same observations one by one
  C <- unclass(table(interaction(d$f, d$x1 > 0), d$y))
  G <- nrow(C)
  tab <- data.frame(g = factor(sub("[.].*", "", rownames(C))), wt = seq(0.5, 2, length.out = G))
  tab$Y <- C
  row <- unlist(lapply(seq_len(G), function(r) rep(r, sum(C[r, ]))))
  one <- data.frame(y = factor(unlist(lapply(seq_len(G), function(r) rep(colnames(C), C[r, ]))),
                               levels = colnames(C)),
                    g = tab$g[row], wt = tab$wt[row])
  f_tab <- latpos(Y ~ g, data = tab, weights = wt, K = 1)
  f_one <- latpos(y ~ g, data = one, weights = wt, K = 1, collapse = FALSE)
  expect_equal(f_tab$loglik, f_one$loglik, tolerance = 1e-10)
  expect_equal(vcov(f_tab), vcov(f_one), tolerance = 1e-8)
  expect_equal(vcov(f_tab, "sandwich"), vcov(f_one, "sandwich"), tolerance = 1e-8)
  # estfun() has a row per row of the table: the sandwich of sandwich() is
  # then the one with a cluster for each row
  skip_if_not_installed("sandwich")
  expect_equal(sandwich::sandwich(f_tab),
               (G - 1) / G * vcov(f_tab, "sandwich", cluster = seq_len(G)), tolerance = 1e-10)
})

test_that("bad clusters and missing data get errors that say what is wrong", {
  fit <- fits_sw$plain
  cases <- list(
    list(quote(vcov(fit, cluster = ~ id)), "'cluster' needs type = \"sandwich\""),
    list(quote(vcov(fit, "sandwich", cluster = 1:10)),
         "'cluster' must have one value for each of the 300 observations, not 10"),
    list(quote(vcov(fit, "sandwich", cluster = replace(d_sw$id, 4, NA))),
         "'cluster' has missing values"),
    list(quote(vcov(fit, "sandwich", cluster = rep(1, 300))),
         "'cluster' must have at least two clusters"),
    list(quote(vcov(fit, "sandwich", cluster = ~ id + x1)),
         "'cluster' must be a formula of one variable, ~ id"),
    list(quote(vcov(fit, "sandwich", cluster = ~ nowhere)), "'cluster' cannot be found"),
    list(quote(vcov(fit, "sandwich", cluster = matrix(1:600, 300))),
         "'cluster' must be a formula ~ id or a vector"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
  # a fit without its model frame, whose data are gone
  local({
    dd <- d_sw
    f0 <- latpos(y ~ x1 + f, data = dd, weights = w, K = 2, model = FALSE)
    rm(dd)
    expect_error(ns$estfun.latpos(f0),
                 "estfun() needs the data the model was fitted to", fixed = TRUE)
  })
})
