# latpos_p against the best plain-R formula, the floor of N*M exponentials into
# a zero-filled result, and the fixed cost of a call that only makes the result.
local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  source(file.path(dirname(normalizePath(file[1])), "common.R"))
})
dll <- load_floor("latpos_p_floor")

# squared distances by the binomial expansion, then exp and column sums
plain_r <- function(A, B) {
  d2 <- outer(rowSums(A * A), rowSums(B * B), "+") - 2 * tcrossprod(A, B)
  w <- exp(-0.5 * d2)
  w / rep(colSums(w), each = nrow(w))
}

shapes <- list(small = c(N = 5, M = 20, K = 2), client = c(N = 5, M = 3000, K = 2),
               large = c(N = 2000, M = 2000, K = 3))
set.seed(1)
for (nm in names(shapes)) {
  sh <- shapes[[nm]]
  A <- matrix(rnorm(sh["N"] * sh["K"]), sh["N"])
  B <- matrix(rnorm(sh["M"] * sh["K"]), sh["M"])
  N <- as.integer(sh["N"]); M <- as.integer(sh["M"])
  check_equal(nm, latpos_p(A, B), plain_r(A, B), tolerance = 1e-12)
  E <- -0.5 * outer(rowSums(A * A), rowSums(B * B), "+") + tcrossprod(A, B)
  compare(nm, alist(
    latpos_p = latpos_p(A, B),
    plain_r = plain_r(A, B),
    floor_exp = .Call("floor_exp_matrix", E, PACKAGE = dll),
    floor_alloc = .Call("floor_zero_matrix", N, M, PACKAGE = dll)
  ))
}
