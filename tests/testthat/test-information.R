# The information from the structure of the design against latpos_XWX over
# the design itself, chunk by chunk and in whole evaluations.

ns <- asNamespace("scalora")

# The largest difference of two matrices relative to the largest entry.
relative_gap <- function(a, b) max(abs(a - b)) / max(abs(b))

# One chunk of m units of N categories, placed by p covariates (known
# positions when p is NULL), with a random psi of the layout; counts (a
# count matrix with totals above 1) and weights optional.
information_case <- function(N, K, p, intercepts = FALSE, free = FALSE, m = 30,
                             counts = FALSE, weights = FALSE, seed = 1) {
  withr_seed(seed, {
    cats <- c(letters, LETTERS)[seq_len(N)]  # N up to 52 distinct categories
    lay <- ns$latpos_layout(cats, K, if (!is.null(p)) paste0("x", seq_len(p)), intercepts, free)
    x <- matrix(stats::rnorm(m * (if (is.null(p)) K else p), sd = 1.3), m)
    y <- if (counts) matrix(stats::rpois(m * N, 1.5), m) + diag(N)[rep_len(seq_len(N), m), ]
         else factor(sample(cats, m, TRUE), cats)
    u <- ns$make_units(y, x, if (weights) stats::runif(m, 0.3, 3), N)
    if (!is.null(p)) u$centre <- ns$covariate_means(x, u)
    list(lay = lay, psi = stats::rnorm(lay$q, sd = 0.6),
         ch = ns$chunk_data(u, 1L, as.integer(m), ns$chunk_constants(N, m)))
  })
}

test_that("the structured information and meat are the design's, for every layout", {
  cases <- list(
    "covariates"                          = list(N = 6, K = 2, p = 3),
    "covariates, working chart, weights"  = list(N = 6, K = 2, p = 3, free = TRUE, weights = TRUE),
    "intercepts (rows of Gamma fixed)"    = list(N = 5, K = 2, p = 3, intercepts = TRUE),
    "intercepts, working chart, counts"   = list(N = 5, K = 2, p = 3, intercepts = TRUE,
                                                 free = TRUE, counts = TRUE, weights = TRUE),
    "three dimensions, four covariates"   = list(N = 10, K = 3, p = 4, counts = TRUE),
    "known positions"                     = list(N = 4, K = 2, p = NULL),
    "known positions, intercepts, counts" = list(N = 4, K = 2, p = NULL, intercepts = TRUE,
                                                 counts = TRUE, weights = TRUE),
    "N = 2, K = 1, p = 1"                 = list(N = 2, K = 1, p = 1),
    "N = 2, K = 1, p = 1, intercepts"     = list(N = 2, K = 1, p = 1, intercepts = TRUE,
                                                 weights = TRUE),
    "one unit"                            = list(N = 3, K = 2, p = 2, intercepts = TRUE,
                                                 free = TRUE, m = 1, counts = TRUE,
                                                 weights = TRUE),
    "one unit, known positions"           = list(N = 3, K = 1, p = NULL, m = 1)
  )
  for (label in names(cases)) {
    a <- do.call(information_case, cases[[label]])
    ctx <- ns$eval_context(a$lay, a$psi)
    st <- ctx$st
    B <- if (a$lay$known) a$ch$x else a$ch$x %*% st$Gamma
    P <- ns$probabilities(st$A, st$alpha, B)
    # the information's weights w n, and other positive weights in place
    # of them (the sandwich middle's v)
    for (s in list(a$ch$s, withr_seed(2, stats::runif(a$ch$m, 0.1, 4)))) {
      want <- ns$kernel_information(ctx, a$ch, B, P, s)
      got <- ns$chunk_information(a$lay, st, B, a$ch$x, P, s)
      expect_identical(dim(got), rep(as.integer(a$lay$q), 2L), label = label)
      expect_lt(relative_gap(got, want), 1e-12, label = label)
    }
    # the outer products of the observations' scores, from the design and
    # from its structure, with the squared weights of the counts by cell
    V <- a$ch$Y * rep(a$ch$w^2, each = a$lay$N)
    want <- ns$score_meat(ns$design(ctx, B, a$ch$x, a$ch$m), P, V, a$ch$m)
    expect_lt(relative_gap(ns$chunk_meat(a$lay, st, B, a$ch$x, P, V), want), 1e-12,
              label = paste(label, "meat"))
  }
})

test_that("an evaluation's information is the kernel's sum, in one chunk and in many", {
  # weighted units in one chunk (by the structured route), in chunks of 7
  # and of one unit (by the kernel, the cheaper there)
  d <- sim_latpos(N = 5, M = 600, covariates = c("x1", "f"), seed = 8)$data
  x <- stats::model.matrix(~ x1 + f, d)[, -1]
  u <- ns$make_units(d$y, x, d$w, 5L)
  u$centre <- ns$covariate_means(x, u)
  by_kernel <- function(ch, ctx) {
    B <- ch$x %*% ctx$st$Gamma
    P <- ns$probabilities(ctx$st$A, ctx$st$alpha, B)
    list(info = ns$kernel_information(ctx, ch, B, P, ch$s))
  }
  for (intercepts in c(FALSE, TRUE)) {
    lay <- ns$latpos_layout(levels(d$y), 2L, colnames(x), intercepts)
    psi <- withr_seed(3, stats::rnorm(lay$q, sd = 0.5))
    for (size in c(600, 7, 1)) {
      ev <- ns$local_evaluator(u, lay, size)
      got <- ev$eval(psi, "final")
      want <- ev$reduce(by_kernel, ns$eval_context(lay, psi))
      label <- paste("intercepts", intercepts, "chunks of", size)
      expect_lt(relative_gap(got$info, want$info), 1e-12, label = label)
    }
  }
})

test_that("a chunk too large for the kernel's cost to count in integers takes the structured route", {
  # m N q (N + q) above 2^31, the counts integers as in a fit
  a <- information_case(N = 40L, K = 2L, p = 3L, m = 6000L)
  ctx <- ns$eval_context(a$lay, a$psi)
  B <- a$ch$x %*% ctx$st$Gamma
  P <- ns$probabilities(ctx$st$A, ctx$st$alpha, B)
  expect_gt(as.double(a$ch$m) * a$lay$N * a$lay$q * (a$lay$N + a$lay$q), 2^31)
  expect_identical(ns$information_of(ctx, a$ch, B, P, a$ch$s),
                   ns$chunk_information(a$lay, ctx$st, B, a$ch$x, P, a$ch$s))
})

test_that("the compiled sums refuse arguments that do not agree, and change none of them", {
  a <- information_case(N = 5L, K = 2L, p = 3L, intercepts = TRUE, weights = TRUE)
  st <- ns$eval_context(a$lay, a$psi)$st
  B <- a$ch$x %*% st$Gamma
  P <- ns$probabilities(st$A, st$alpha, B)
  good <- list(A = st$A, B = B, x = a$ch$x, P = P, s = a$ch$s, intercepts = TRUE)
  kept <- unserialize(serialize(good, NULL))
  expect_identical(dim(do.call(ns$latpos_information, good)), c(5L * 2L + 3L * 2L + 5L, 21L))
  expect_identical(good, kept)
  bad <- list(
    "P of other units"      = list(P = P[, -1L], msg = "do not agree"),
    "weights of other units" = list(s = a$ch$s[-1L], msg = "do not agree"),
    "B of other dimensions" = list(B = cbind(B, 0), msg = "do not agree"),
    "x of other units"      = list(x = a$ch$x[-1L, ], msg = "covariates and the observations"),
    "intercepts NA"         = list(intercepts = NA, msg = "'intercepts' must be TRUE or FALSE"),
    "intercepts twice"      = list(intercepts = c(TRUE, FALSE), msg = "'intercepts' must be"),
    "no categories"         = list(A = st$A[0L, ], P = P[0L, ], msg = "do not agree"),
    "B a vector"            = list(B = B[, 1L], msg = "not a matrix"))
  for (label in names(bad)) {
    args <- utils::modifyList(good, bad[[label]][names(bad[[label]]) != "msg"])
    expect_error(do.call(ns$latpos_information, args), bad[[label]]$msg, label = label)
  }
})
