# d_eta_d_phi and d_eta_d_phibeta: A (N x K), B (M x K), C (N*K x P); rows in pair
# order i*N + j, the phi block, then (phibeta) the beta block A(j, k).

both <- list(d_eta_d_phi = function(A, B, C) d_eta_d_phi(A, B, C),
             d_eta_d_phibeta = function(A, B, C) d_eta_d_phibeta(A, B, C))

test_that("the worked examples", {
  A <- matrix(c(1, 3), 2)
  B <- matrix(2, 1)
  C <- matrix(c(5, 7), 2)
  expect_identical(d_eta_d_phi(A, B, C), matrix(c(5, -7), 2))
  expect_identical(d_eta_d_phibeta(A, B, C), matrix(c(5, -7, 1, 3), 2))
  # row 0 adds (2 - 1) * Inf and 0 * 7; row 1 meets 0 * Inf
  expect_bits(d_eta_d_phi(A, B, matrix(c(Inf, 7), 2)), matrix(c(Inf, NaN), 2))
  expect_bits(d_eta_d_phibeta(A, B, matrix(c(Inf, 7), 2)),
                   matrix(c(Inf, NaN, 1, 3), 2))
  # M = 2: B's row 0 pairs with A's rows first, then B's row 1
  B2 <- matrix(c(2, 10), 2)
  expect_identical(d_eta_d_phi(A, B2, C), matrix(c(5, -7, 45, 49), 4))
  expect_identical(d_eta_d_phibeta(A, B2, C), matrix(c(5, -7, 45, 49, 1, 3, 1, 3), 4))
})

test_that("every result is a bare double matrix of the right shape", {
  A <- matrix(1:6 / 4, 3)
  B <- matrix(c(0.5, 2, -1, 1, 0, 3, 2, 2), 4)
  C <- matrix(seq(-2, 2, length.out = 30), 6)
  dimnames(A) <- list(letters[1:3], c("x", "y"))
  expect_result_matrix(d_eta_d_phi(A, B, C), 12, 5)
  expect_result_matrix(d_eta_d_phibeta(A, B, C), 12, 7)
})

test_that("shapes that disagree give NULL", {
  for (nm in names(both)) {
    f <- both[[nm]]
    expect_null(f(matrix(0, 2, 2), matrix(0, 3, 1), matrix(0, 4, 1)), label = nm)
    expect_null(f(matrix(0, 2, 1), matrix(0, 3, 1), matrix(0, 3, 1)), label = nm)
    expect_null(f(matrix(0, 2, 1), matrix(0, 3, 1), matrix(0, 1, 1)), label = nm)
    # the NULL decision comes before any count is refused
    expect_null(f(matrix(0, 50000, 0), matrix(0, 50000, 1), matrix(0, 0, 1)), label = nm)
    expect_null(f(matrix(0, 50000, 0), matrix(0, 50000, 0), matrix(0, 1, 2)), label = nm)
  }
})

test_that("zero counts give results of the right shape", {
  zero_sign <- function(x) all(x == 0 & 1 / x == Inf)
  cases <- list(
    N0 = list(matrix(0, 0, 2), matrix(1, 3, 2), matrix(0, 0, 4), 0, 4, 6),
    M0 = list(matrix(1, 3, 2), matrix(0, 0, 2), matrix(1, 6, 4), 0, 4, 6),
    K0 = list(matrix(0, 3, 0), matrix(0, 2, 0), matrix(0, 0, 4), 6, 4, 4),
    P0 = list(matrix(1:6, 3), matrix(c(2, 5), 1), matrix(0, 6, 0), 3, 0, 2),
    all0 = list(matrix(0, 0, 0), matrix(0, 0, 0), matrix(0, 0, 0), 0, 0, 0)
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    phi <- d_eta_d_phi(cs[[1]], cs[[2]], cs[[3]])
    pb <- d_eta_d_phibeta(cs[[1]], cs[[2]], cs[[3]])
    expect_result_matrix(phi, cs[[4]], cs[[5]])
    expect_result_matrix(pb, cs[[4]], cs[[6]])
  }
  # K = 0: the phi block is all +0.0 and there is no beta block
  expect_true(zero_sign(d_eta_d_phi(matrix(0, 3, 0), matrix(0, 2, 0), matrix(0, 0, 4))))
  expect_identical(d_eta_d_phibeta(matrix(0, 3, 0), matrix(0, 2, 0), matrix(0, 0, 4)),
                   matrix(0, 6, 4))
  # P = 0: d_eta_d_phibeta returns the beta block alone
  expect_identical(d_eta_d_phibeta(matrix(1:6, 3), matrix(c(2, 5), 1), matrix(0, 6, 0)),
                   matrix(c(1, 2, 3, 4, 5, 6), 3))
})

test_that("a pair whose rows coincide has a phi block of +0.0", {
  A <- matrix(c(0.5, -2, 3, 1.25, 7, -4), 3)
  B <- A[c(2, 2), , drop = FALSE]
  C <- matrix(c(-1, -2.5, 3, -4, 5, -6, 1e300, -1e-300, 0, -0, 2, -3), 6)
  d <- d_eta_d_phi(A, B, C)
  own <- c(2, 5)  # pairs (0, 1) and (1, 1)
  expect_identical(1 / d[own, ], matrix(Inf, 2, 2))
  # terms that are -0.0 (0 times a negative entry) still sum to +0.0
  expect_bits(d, ref_d_eta(A, B, C))
})

test_that("non-finite entries of C reach every pair, of A and B only their own", {
  A <- matrix(c(1, 2, 4), 3)
  B <- matrix(c(0, 3), 2)
  C <- matrix(c(1, 2, 3, 10, 20, 30), 3)
  ok <- d_eta_d_phi(A, B, C)
  # (entry of C's column 1, its value, the pairs of B's row 1 with A's rows)
  cases <- list(
    list(2, Inf, c(NaN, Inf, NaN)),  # pair j = 1 adds (3 - 2) * Inf
    list(1, NaN, c(NaN, NaN, NaN)),
    list(3, -Inf, c(NaN, NaN, Inf))  # (3 - 4) * -Inf
  )
  for (cs in cases) {
    c1 <- C
    c1[cs[[1]], 1] <- cs[[2]]
    d <- d_eta_d_phi(A, B, c1)
    expect_bits(d[4:6, 1], cs[[3]])
    expect_identical(d[, 2], ok[, 2], label = "the other column")
  }
  a <- A; a[2] <- NA
  d <- d_eta_d_phibeta(a, B, C)
  expect_identical(is.na(d[, 1:2]), matrix(rep(c(FALSE, TRUE, FALSE), 4), 6))
  expect_identical(d[c(1, 3, 4, 6), 1:2], ok[c(1, 3, 4, 6), ])
  expect_bits(d[, 3], a[c(1:3, 1:3)])
  b <- B; b[1] <- -Inf
  d <- d_eta_d_phi(A, b, C)
  expect_identical(d[1:3, ], matrix(-Inf, 3, 2))
  expect_identical(d[4:6, ], ok[4:6, ])
})

test_that("NA and NaN keep the first operand's payload in the order of the sum", {
  # N = 2, K = 1: pair j = 0 adds (1 - 0) * C[1] then 0 * C[2]; pair j = 1 adds
  # 0 * C[1] then (1 - 0) * C[2]. The bad entry met first decides NA or NaN.
  A <- matrix(0, 2)
  B <- matrix(1, 1)
  expect_bits(d_eta_d_phi(A, B, matrix(c(NaN, NA), 2)), matrix(c(NaN, NaN), 2))
  expect_bits(d_eta_d_phi(A, B, matrix(c(NA, NaN), 2)), matrix(c(NA_real_, NA), 2))
  expect_bits(d_eta_d_phi(A, B, matrix(c(NA, 1), 2)), matrix(c(NA_real_, NA), 2))
  # a finite C: the first coordinate's NA or NaN of B decides, also with an
  # infinite A making both differences non-finite
  A <- matrix(c(0, Inf), 1)
  C <- matrix(c(2, 3), 2)
  expect_bits(d_eta_d_phi(A, matrix(c(NA, NaN), 1), C), matrix(NA_real_, 1))
  expect_bits(d_eta_d_phi(A, matrix(c(NaN, NA), 1), C), matrix(NaN, 1))
  # the difference is the first factor: NA from A times NaN from C stays NA
  expect_bits(d_eta_d_phi(matrix(NA_real_), matrix(1), matrix(NaN)), matrix(NA_real_))
  expect_bits(d_eta_d_phi(matrix(NaN), matrix(1), matrix(NA_real_)), matrix(NaN))
})

test_that("agrees bit for bit with the literal sum", {
  set.seed(20261223)
  shapes <- list(c(1, 1, 1, 1), c(5, 20, 2, 10), c(7, 3, 4, 2), c(30, 12, 3, 5),
                 c(2, 50, 1, 8), c(40, 2, 2, 3))
  for (sh in shapes) {
    A <- random_matrix(sh[1], sh[3])
    B <- random_matrix(sh[2], sh[3])
    C <- random_matrix(sh[1] * sh[3], sh[4])
    lab <- paste(sh, collapse = "x")
    expect_bits(d_eta_d_phi(A, B, C), ref_d_eta(A, B, C), label = lab)
    expect_bits(d_eta_d_phibeta(A, B, C), ref_d_eta(A, B, C, TRUE), label = lab)
  }
  # small integers make exact zeros and exact cancellations common
  A <- matrix(sample(-2:2, 12, TRUE), 4)
  B <- rbind(A, matrix(sample(-2:2, 15, TRUE), 5))
  C <- matrix(sample(-3:3, 60, TRUE), 12)
  expect_bits(d_eta_d_phibeta(A, B, C), ref_d_eta(A, B, C, TRUE))
  specials <- c(NA, NaN, Inf, -Inf)
  where <- list(C = c(0, 0, 0.15), A = c(0.15, 0, 0), B = c(0, 0.15, 0),
                all = c(0.1, 0.1, 0.1))
  for (nm in names(where)) {
    p <- where[[nm]]
    for (it in 1:15) {
      A <- random_matrix(5, 3, specials, p[1])
      B <- random_matrix(4, 3, specials, p[2])
      C <- random_matrix(15, 4, specials, p[3])
      expect_bits(d_eta_d_phi(A, B, C), ref_d_eta(A, B, C), label = nm)
      expect_bits(d_eta_d_phibeta(A, B, C), ref_d_eta(A, B, C, TRUE), label = nm)
    }
  }
})

test_that("cells made two at a time agree with the literal sum at every parity", {
  # Odd N pairs observation i's last category with observation i+1's first, odd
  # M leaves the last observation on its own, and K = 1, 2, 3, more and none are
  # compiled apart. Differences that overflow make Inf and NaN in single lanes
  # of finite data; NA or NaN in A or B, or in one column of C, take other routes.
  set.seed(20270105)
  shapes <- list(c(1, 1, 2), c(1, 6, 1), c(1, 5, 3), c(3, 1, 2), c(3, 2, 1), c(3, 7, 2),
                 c(5, 4, 3), c(5, 5, 5), c(2, 3, 2), c(4, 1, 3), c(6, 6, 4), c(3, 5, 0))
  huge <- c(-1e308, 1e308)
  for (sh in shapes) {
    N <- sh[1]; M <- sh[2]; K <- sh[3]
    C <- random_matrix(N * K, 3)
    one_bad <- C
    if (K > 0) one_bad[N * K + 1] <- NA  # column 2's first entry
    cases <- list(
      finite = list(random_matrix(N, K), random_matrix(M, K), C),
      overflow = list(random_matrix(N, K, huge, 0.3), random_matrix(M, K, huge, 0.3),
                      random_matrix(N * K, 3, 0, 0.3)),
      "NA and NaN in A and B" = list(random_matrix(N, K, c(NA, NaN), 0.2),
                                     random_matrix(M, K, c(NaN, NA), 0.2), C),
      "one column of C not finite" = list(random_matrix(N, K), random_matrix(M, K), one_bad)
    )
    for (nm in names(cases)) {
      cs <- cases[[nm]]
      lab <- paste(nm, paste(sh, collapse = "x"))
      expect_bits(d_eta_d_phi(cs[[1]], cs[[2]], cs[[3]]), ref_d_eta(cs[[1]], cs[[2]], cs[[3]]),
                  label = lab)
      expect_bits(d_eta_d_phibeta(cs[[1]], cs[[2]], cs[[3]]),
                  ref_d_eta(cs[[1]], cs[[2]], cs[[3]], TRUE), label = lab)
    }
  }
})

test_that("counts beyond 2^31 - 1 are refused before anything is allocated", {
  big <- .Machine$integer.max
  lim <- "exceed the limit of 2^31 - 1"
  for (nm in names(both)) {
    f <- both[[nm]]
    # M * N rows
    expect_kernel_error(f(matrix(0, 50000, 0), matrix(0, 50000, 0), matrix(0, 0, 1)),
                        "std::length_error",
                        paste("50000 x 50000 = 2500000000 elements", lim))
    # M * N rows fit, the cells do not
    expect_kernel_error(f(matrix(0, 50000, 0), matrix(0, 40000, 0), matrix(0, 0, 2)),
                        "std::length_error",
                        paste("2000000000 x 2 = 4000000000 elements", lim))
  }
  # P + K columns: only d_eta_d_phibeta forms them
  A <- matrix(0, 0, big)
  expect_kernel_error(d_eta_d_phibeta(A, A, matrix(0, 0, 1)), "std::length_error",
                      "1 + 2147483647 exceeds the limit of 2^31 - 1")
  expect_result_matrix(d_eta_d_phi(A, A, matrix(0, 0, 1)), 0, 1)
})

test_that("arguments are adopted in the order A, B, C", {
  nam <- "Rcpp::not_a_matrix"
  nc <- "Rcpp::not_compatible"
  ncm <- "not compatible with requested type"
  ok <- matrix(0, 1, 1)
  for (nm in names(both)) {
    f <- both[[nm]]
    expect_kernel_error(f(c(1, 2), ok, "c"), nam, "not a matrix")
    expect_kernel_error(f("a", c(1, 2), ok), nc, ncm)
    expect_kernel_error(f(ok, list(1), c(1, 2)), nc, ncm)
    expect_kernel_error(f(ok, ok, 1:3), nam, "not a matrix")
    # a shape disagreement is decided only after all three adoptions
    expect_kernel_error(f(matrix(0, 1, 2), ok, NULL), nc, ncm)
  }
  A <- matrix(c(1L, 3L, 0L, -2L), 2)
  B <- matrix(c(2L, 5L, 1L, TRUE), 2)
  C <- matrix(c(5L, 7L, -1L, 4L), 4)
  expect_identical(d_eta_d_phibeta(A, B, C), d_eta_d_phibeta(A + 0, B + 0, C + 0))
  expect_identical(d_eta_d_phi(A, B, C > 0), d_eta_d_phi(A, B, (C > 0) + 0))
})
