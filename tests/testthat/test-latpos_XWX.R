# A call of latpos_XWX with M blocks of N rows and Q columns of random data.
xwx_case <- function(N, Q, M, specials = numeric(0)) {
  list(X = random_matrix(M * N, Q, specials), P = matrix(runif(N * M), N),
       S = matrix(rnorm(2 * M), 2), w = runif(M, 0.5, 2))
}
call_xwx <- function(a) latpos_XWX(a$X, a$P, a$S, a$w)

# The lines Armadillo prints before it raises: "\nerror: <message>\n\n".
arma_text <- function(message) c("", paste0("error: ", message), "")
too_large <- "Mat::init(): requested size is too large"
too_large_q <- paste0(too_large, "; suggest to enable ARMA_64BIT_WORD")

test_that("the worked example", {
  G <- latpos_XWX(matrix(c(1, 3), 2), matrix(c(0.5, 0.5), 2), matrix(c(7, 2), 2), 1)
  expect_result_matrix(G, 1, 1)
  expect_bits(G, matrix(2, 1, 1))
})

test_that("agrees with the dense per-block reference on both product paths", {
  set.seed(20261222)
  # N x Q x M: register tiles below n q (n + q) = 4096, BLAS above; thin shapes
  # take the matrix-vector forms
  shapes <- list(c(5, 10, 20), c(1, 1, 5), c(1, 7, 4), c(7, 1, 4), c(3, 4, 1),
                 c(8, 8, 6), c(2, 64, 3), c(64, 2, 3), c(20, 30, 5), c(1, 80, 3),
                 c(80, 1, 3), c(40, 60, 2))
  for (sh in shapes) {
    a <- xwx_case(sh[1], sh[2], sh[3])
    before <- a
    G <- call_xwx(a)
    label <- paste(sh, collapse = "x")
    expect_result_matrix(G, sh[2], sh[2])
    expect_equal(G, ref_latpos_XWX(a$X, a$P, a$S, a$w), tolerance = 1e-13, label = label)
    expect_identical(a, before)  # arguments are only read
  }
})

test_that("N = 1 gives exact rank-one blocks, and p = 1 or a_i = 0 adds nothing", {
  # with N = 1, T_i = x_i' * W_i and G(a, b) += T_i(a) * x_i(b): one product per
  # block, so plain R in block order reproduces the result bit for bit
  X <- matrix(c(0.3, -1.7, 2.9, 1.1, 0.25, -4, 3.5, 0.7), 4)
  p <- c(0.2, 1, 0.65, 0.9)
  S <- matrix(c(9, 1.5, 9, 2, 9, 0.75, 9, -3), 2)
  w <- c(1.25, 3, 0.5, 2)
  G <- matrix(0, 2, 2)
  for (i in 1:4) {
    W <- (p[i] - p[i] * p[i]) * (S[2, i] * w[i])
    G <- G + outer(X[i, ] * W, X[i, ])
  }
  R <- latpos_XWX(X, matrix(p, 1), S, w)
  expect_bits(R, G)
  # block 2 has p = 1, a zero weight: dropping it changes nothing
  expect_bits(R, latpos_XWX(X[-2, ], matrix(p[-2], 1), S[, -2], w[-2]))
  # a_i = 0 through s_i or w_i, on the tile and the BLAS paths
  set.seed(4)
  for (sh in list(c(5, 10, 4), c(30, 40, 4))) {
    a <- xwx_case(sh[1], sh[2], sh[3])
    a$S[2, 2] <- 0
    a$w[4] <- 0
    keep <- c(1, 3)
    rows <- as.vector(outer(seq_len(sh[1]), (keep - 1) * sh[1], "+"))
    expect_bits(call_xwx(a), latpos_XWX(a$X[rows, ], a$P[, keep], a$S[, keep],
                                             a$w[keep]))
  }
})

test_that("non-finite weights reach every entry, zeros of X and of diag(p) included", {
  # X_i has a zero row and a zero column: a product that skipped zero factors
  # would leave parts of G finite
  X <- matrix(c(1, 0, 2, 0, 0, 0, 3, 0, -1), 3)
  P <- matrix(c(0.25, 0.5, 0.25), 3)
  cases <- list(
    p_nan = list(P = replace(P, 2, NaN), S = matrix(c(0, 1), 2), w = 1),
    p_na = list(P = replace(P, 1, NA), S = matrix(c(0, 1), 2), w = 1),
    p_inf = list(P = replace(P, 3, Inf), S = matrix(c(0, 1), 2), w = 1),
    s_inf = list(P = P, S = matrix(c(0, Inf), 2), w = 1),
    w_nan = list(P = P, S = matrix(c(0, 1), 2), w = NaN)
  )
  for (nm in names(cases)) {
    k <- cases[[nm]]
    expect_true(all(is.na(latpos_XWX(X, k$P, k$S, k$w))), label = nm)
  }
  # one spoilt block spoils the sum, on either product path
  set.seed(5)
  for (sh in list(c(5, 10, 6), c(20, 30, 6))) {
    a <- xwx_case(sh[1], sh[2], sh[3])
    a$P[2, 4] <- NaN
    expect_true(all(is.nan(call_xwx(a))), label = paste(sh, collapse = "x"))
  }
})

test_that("rows, columns and elements beyond those of the M blocks are never read", {
  set.seed(6)
  for (sh in list(c(4, 3, 5), c(30, 40, 3))) {
    a <- xwx_case(sh[1], sh[2], sh[3])
    M <- sh[3]
    big <- a
    big$X <- rbind(a$X, matrix(NaN, 3, sh[2]))
    big$S <- rbind(NaN, a$S[2, ], NA, Inf)
    big$S <- cbind(big$S, matrix(NaN, 4, 2))
    big$w <- c(a$w, NA, Inf)
    expect_bits(call_xwx(big), call_xwx(a))
  }
})

test_that("M = 0 returns the Q x Q zero matrix whatever N, S and w are", {
  cases <- list(
    list(X = matrix(1, 3, 4), P = matrix(0, 2, 0), S = matrix(0, 0, 0), w = numeric(), Q = 4),
    list(X = matrix(0, 0, 2), P = matrix(0, 0, 0), S = matrix(0, 0, 0), w = numeric(), Q = 2),
    list(X = matrix(0, 0, 0), P = matrix(0, 5, 0), S = matrix(0, 0, 0), w = numeric(), Q = 0)
  )
  for (k in cases) {
    G <- latpos_XWX(k$X, k$P, k$S, k$w)
    expect_result_matrix(G, k$Q, k$Q)
    expect_bits(G, matrix(0, k$Q, k$Q))
  }
})

test_that("an empty row block or column range is a range error", {
  msg <- "upper value must be greater than lower value"
  cases <- list(
    N0 = list(X = matrix(0, 6, 2), P = matrix(0, 0, 3), S = matrix(0, 0, 0), w = numeric()),
    Q0 = list(X = matrix(0, 6, 0), P = matrix(0.5, 2, 3), S = matrix(1, 2, 3), w = c(1, 1, 1)),
    N0_Q0 = list(X = matrix(0, 0, 0), P = matrix(0, 0, 1), S = matrix(1, 2, 1), w = 1),
    # the range errors come before the size tests of X, S and w
    Q0_short = list(X = matrix(0, 1, 0), P = matrix(0.5, 2, 3), S = matrix(0, 0, 0), w = numeric())
  )
  for (nm in names(cases)) {
    k <- cases[[nm]]
    expect_kernel_error(latpos_XWX(k$X, k$P, k$S, k$w), "std::range_error", msg)
  }
})

test_that("arguments are adopted in the order X, P, S, w, coercing what R can", {
  ok <- list(X = matrix(c(1, 3), 2), P = matrix(c(0.5, 0.5), 2), S = matrix(c(0, 2), 2), w = 1)
  bad <- list(char = matrix("a", 2, 1), vec = c(1, 2), list = list(1, 2), null = NULL)
  nc <- "not compatible with requested type"
  cases <- list(
    list(X = bad$char, P = bad$vec, class = "Rcpp::not_compatible", msg = nc),
    list(X = bad$vec, P = bad$char, class = "Rcpp::not_a_matrix", msg = "not a matrix"),
    list(P = bad$vec, S = bad$char, class = "Rcpp::not_a_matrix", msg = "not a matrix"),
    list(S = bad$vec, w = bad$list, class = "Rcpp::not_a_matrix", msg = "not a matrix"),
    list(S = NULL, class = "Rcpp::not_compatible", msg = nc),
    list(w = bad$list, class = "Rcpp::not_compatible", msg = nc),
    list(w = "1", class = "Rcpp::not_compatible", msg = nc)
  )
  for (k in cases) {
    a <- ok
    for (nm in intersect(names(k), names(ok))) a[nm] <- list(k[[nm]])
    expect_kernel_error(latpos_XWX(a$X, a$P, a$S, a$w), k$class, k$msg)
  }
  # integer and logical arguments give the double result
  X <- matrix(c(1L, 3L, -2L, 0L, 5L, 1L), 3)
  P <- matrix(c(TRUE, FALSE, TRUE), 3)
  S <- matrix(c(0L, 2L), 2)
  expect_bits(latpos_XWX(X, P, S, 3L), latpos_XWX(X + 0, P + 0, S + 0, 3))
  expect_bits(latpos_XWX(matrix(c(1, 3), 2), matrix(c(0.5, 0.5), 2), S, TRUE),
                   matrix(2, 1, 1))
})

test_that("sizes beyond 32-bit Armadillo print its error text, then raise", {
  cases <- list(
    # Q first, whatever M, N, S and w are
    Q_M0 = list(X = matrix(0, 0, 65537), P = matrix(0, 0, 0), S = matrix(0, 0, 0),
                w = numeric(), msg = too_large_q),
    Q_N0 = list(X = matrix(0, 0, 65537), P = matrix(0, 0, 2), S = matrix(0, 0, 0),
                w = numeric(), msg = too_large_q),
    Q_short = list(X = matrix(0, 0, 65537), P = matrix(0.5, 2, 3), S = matrix(0, 0, 0),
                   w = numeric(), msg = too_large_q),
    # N when the first block is reached
    N = list(X = matrix(1, 65537, 1), P = matrix(0, 65537, 1), S = matrix(1, 2, 1),
             w = 1, msg = too_large)
  )
  for (nm in names(cases)) {
    k <- cases[[nm]]
    out <- capture.output(e <- condition_of(latpos_XWX(k$X, k$P, k$S, k$w)))
    expect_identical(out, arma_text(k$msg), label = nm)
    expect_identical(class(e), c("std::logic_error", "C++Error", "error", "condition"))
    expect_identical(conditionMessage(e), k$msg)
  }
  # a large N with M = 0 or Q = 0 never reaches a block: no text
  out <- capture.output(G <- latpos_XWX(matrix(0, 0, 1), matrix(0, 65537, 0),
                                        matrix(0, 0, 0), numeric()))
  expect_identical(out, character(0))
  expect_bits(G, matrix(0, 1, 1))
  out <- capture.output(e <- condition_of(latpos_XWX(matrix(0, 65537, 0),
                                                      matrix(0, 65537, 1),
                                                      matrix(1, 2, 1), 1)))
  expect_identical(out, character(0))
  expect_identical(class(e)[1], "std::range_error")
  # a successful call prints nothing
  expect_identical(capture.output(G <- latpos_XWX(matrix(c(1, 3), 2), matrix(c(0.5, 0.5), 2),
                                                  matrix(c(0, 2), 2), 1)), character(0))
})

test_that("N or Q of exactly 65536 is refused without a 2^32-element matrix", {
  txt <- "a 65536 x 65536 matrix would need 2^32 elements"
  out <- capture.output(expect_kernel_error(
    latpos_XWX(matrix(0, 0, 65536), matrix(0, 0, 0), matrix(0, 0, 0), numeric()),
    "std::length_error", paste("X has 65536 columns:", txt)))
  expect_identical(out, character(0))
  expect_kernel_error(
    latpos_XWX(matrix(1, 65536, 1), matrix(0, 65536, 1), matrix(1, 2, 1), 1),
    "std::length_error", paste("P has 65536 rows:", txt))
})

test_that("arguments too small for the M blocks are refused before they are read", {
  P <- matrix(0.25, 2, 3)
  X <- matrix(1, 6, 2)
  S <- matrix(1, 2, 3)
  w <- c(1, 1, 1)
  cases <- list(
    list(X = X[-6, ], msg = "X has 5 rows: 3 blocks of 2 rows need 6"),
    list(X = matrix(0, 0, 2), msg = "X has 0 rows: 3 blocks of 2 rows need 6"),
    list(S = S[1, , drop = FALSE], msg = "S is 1 x 3: it needs at least 2 rows and 3 columns"),
    list(S = S[, 1:2], msg = "S is 2 x 2: it needs at least 2 rows and 3 columns"),
    list(w = w[1:2], msg = "w has 2 elements: it needs 3"),
    # X is tested first, then S, then w
    list(X = X[1:2, ], S = S[1, , drop = FALSE], w = 1,
         msg = "X has 2 rows: 3 blocks of 2 rows need 6")
  )
  for (k in cases) {
    a <- modifyList(list(X = X, P = P, S = S, w = w), k[setdiff(names(k), "msg")])
    expect_kernel_error(latpos_XWX(a$X, a$P, a$S, a$w), "std::invalid_argument", k$msg)
  }
  # before the size test of N
  expect_kernel_error(latpos_XWX(matrix(0, 1, 1), matrix(0, 65537, 1), matrix(1, 2, 1), 1),
                      "std::invalid_argument", "X has 1 rows: 1 blocks of 65537 rows need 65537")
})

test_that("a Q x Q matrix beyond memory is Armadillo's out-of-memory failure", {
  # G for Q = 60000 needs 28.8 GB; Linux's heuristic overcommit refuses a single
  # request beyond RAM plus swap, so the failure is certain only there
  meminfo <- tryCatch(readLines("/proc/meminfo"), error = function(e) character(0))
  kb <- function(key) as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(key, meminfo, value = TRUE)))
  heuristic <- identical(tryCatch(readLines("/proc/sys/vm/overcommit_memory"),
                                  error = function(e) ""), "0")
  skip_if_not(heuristic && length(meminfo) &&
                (kb("^MemTotal:") + kb("^SwapTotal:")) * 1024 < 0.9 * 60000^2 * 8,
              "out of memory is not certain here")
  out <- capture.output(expect_kernel_error(
    latpos_XWX(matrix(0, 0, 60000), matrix(0, 0, 0), matrix(0, 0, 0), numeric()),
    "std::bad_alloc", "std::bad_alloc"))
  expect_identical(out, arma_text("arma::memory::acquire(): out of memory"))
})
