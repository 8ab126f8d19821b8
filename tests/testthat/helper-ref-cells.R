# Plain R references for ll_p and latpos_resid, in the kernels' order of
# operations, elementwise so that every product and difference is rounded on
# its own; only the leading N x M block of Y is read.
leading_block <- function(Y, N, M) as.double(unclass(Y)[seq_len(N), seq_len(M)])

# ((w[m] * Y) * X) * log(P), as an N x M matrix
ref_ll_p <- function(P, Y, X, w) {
  N <- nrow(P); M <- ncol(P)
  wm <- rep(as.double(w), each = N)
  l <- ((wm * leading_block(Y, N, M)) * as.double(X)) * log(as.double(P))
  matrix(l, N, M)
}

# (X * w[m]) * (Y - P), column after column, as a plain vector
ref_latpos_resid <- function(P, Y, X, w) {
  N <- nrow(P); M <- ncol(P)
  wm <- rep(as.double(w), each = N)
  (as.double(X) * wm) * (leading_block(Y, N, M) - as.double(P))
}

# P, Y, X, w for an N x M problem; Y carries extra rows and columns beyond the
# block the kernels read, filled with values that would show if they were read.
cell_fixture <- function(N, M, extra_rows = 0, extra_cols = 0, specials = numeric(0),
                         p = 0.1) {
  P <- matrix(runif(N * M), N, M)
  if (length(specials) && length(P)) {
    hit <- runif(length(P)) < p
    P[hit] <- sample(specials, sum(hit), replace = TRUE)
  }
  Y <- matrix(1e300, N + extra_rows, M + extra_cols)
  Y[seq_len(N), seq_len(M)] <- random_matrix(N, M, specials, p)
  list(P = P, Y = Y, X = random_matrix(N, M, specials, p),
       w = as.vector(random_matrix(1, M, specials, p)))
}

# The adoption order P, X, Y, w seen through a kernel f(P, Y, X, w): each case
# makes several arguments unusable and names the error the first one gives.
adoption_order_cases <- function() {
  ok <- matrix(0.5, 2, 2)
  nam <- c("Rcpp::not_a_matrix", "not a matrix")
  nc <- c("Rcpp::not_compatible", "not compatible with requested type")
  list(
    list("P before X", list("p", ok, c(1, 2), 1:2), nc),
    list("P before Y", list(c(1, 2), "y", ok, 1:2), nam),
    list("X before Y", list(ok, c(1, 2), "x", 1:2), nc),
    list("X before Y, reversed", list(ok, "y", c(1, 2), 1:2), nam),
    list("Y before w", list(ok, c(1, 2), ok, "w"), nam),
    list("w last", list(ok, ok, ok, list(1)), nc),
    list("adoption before shapes", list(ok, "y", matrix(0, 3, 3), 1), nc)
  )
}
