# latpos_XWX against the same dense per-block algorithm in R, the plain-R form
# that exploits W_i = a_i (diag(p_i) - p_i p_i') for all blocks at once, and the
# floor of the two prescribed products per block with W_i precomputed.
# Run under each BLAS with   sh bench/latpos_XWX_blas.sh
local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  source(file.path(dirname(normalizePath(file[1])), "common.R"))
})

# load_floor() links no BLAS; this floor calls dgemm, so it is built here with
# R's BLAS on its link line (a preloaded BLAS still takes precedence).
load_blas_floor <- function(name) {
  src <- file.path(scalora_root(), "bench", paste0(name, ".c"))
  out <- file.path(tempdir(), paste0(name, .Platform$dynlib.ext))
  r <- file.path(R.home("bin"), "R")
  blas <- system2(r, c("CMD", "config", "BLAS_LIBS"), stdout = TRUE)
  status <- system2(r, c("CMD", "SHLIB", "-o", shQuote(out), shQuote(src)),
                    stdout = FALSE, stderr = FALSE,
                    env = c("PKG_CFLAGS=-ffp-contract=off",
                            paste0("PKG_LIBS='", blas, "'")))
  if (status != 0) stop("could not compile ", src)
  dyn.load(out)
  name
}
dll <- load_blas_floor("latpos_XWX_floor")

dense_r <- function(X, P, S, w) {
  N <- nrow(P); Q <- ncol(X)
  G <- matrix(0, Q, Q)
  for (i in seq_len(ncol(P))) {
    p <- P[, i]
    W <- (diag(p, N) - tcrossprod(p)) * (S[2, i] * w[i])
    Xi <- X[(i - 1) * N + seq_len(N), , drop = FALSE]
    G <- G + crossprod(Xi, W) %*% Xi
  }
  G
}

# sum_i a_i X_i' diag(p_i) X_i - sum_i a_i u_i u_i' with u_i = X_i' p_i
structured_r <- function(X, P, S, w) {
  N <- nrow(P); M <- ncol(P)
  a <- S[2, seq_len(M)] * w[seq_len(M)]
  Xp <- X * as.vector(P)
  U <- colSums(array(Xp, c(N, M, ncol(X))))  # M x Q, row i is u_i'
  crossprod(Xp * rep(a, each = N), X) - crossprod(U * a, U)
}

weight_blocks <- function(P, S, w) {
  N <- nrow(P)
  vapply(seq_len(ncol(P)), function(i) {
    p <- P[, i]
    (diag(p, N) - outer(p, p)) * (S[2, i] * w[i])
  }, matrix(0, N, N))
}

cat("BLAS:", sessionInfo()$BLAS, "  OPENBLAS_NUM_THREADS =",
    Sys.getenv("OPENBLAS_NUM_THREADS", "unset"), "\n\n")
shapes <- list(small = c(N = 5, Q = 10, M = 20), client = c(N = 5, Q = 10, M = 3000),
               large = c(N = 100, Q = 200, M = 200), wide = c(N = 500, Q = 20, M = 20))
set.seed(1)
gflops <- NULL
for (nm in names(shapes)) {
  N <- shapes[[nm]][["N"]]; Q <- shapes[[nm]][["Q"]]; M <- shapes[[nm]][["M"]]
  X <- matrix(rnorm(M * N * Q), M * N)
  P <- matrix(runif(N * M), N); P <- P / rep(colSums(P), each = N)
  S <- matrix(runif(2 * M, 0.5, 2), 2)
  w <- runif(M, 0.5, 2)
  Ws <- weight_blocks(P, S, w)
  dim(Ws) <- c(N, N, M)
  Xs <- aperm(array(X, c(N, M, Q)), c(1, 3, 2))  # N x Q x M, block i contiguous
  G <- latpos_XWX(X, P, S, w)
  check_equal(paste(nm, "dense R"), G, dense_r(X, P, S, w), tolerance = 1e-12)
  check_equal(paste(nm, "structured R"), G, structured_r(X, P, S, w), tolerance = 1e-9)
  check_equal(paste(nm, "floor"), G, .Call("floor_products", Xs, Ws, PACKAGE = dll),
              tolerance = 1e-12)
  res <- compare(nm, alist(
    latpos_XWX = latpos_XWX(X, P, S, w),
    dense_r = dense_r(X, P, S, w),
    structured_r = structured_r(X, P, S, w),
    floor = .Call("floor_products", Xs, Ws, PACKAGE = dll)
  ))
  flops <- M * 2 * (Q * N^2 + N * Q^2)
  gflops <- rbind(gflops, data.frame(shape = nm, expression = res$expression,
                                     gflops = signif(flops / (res$median_us * 1e3), 3)))
}
cat("GFLOP/s at 2(QN^2 + NQ^2) flops per block\n")
print(reshape(gflops, idvar = "shape", timevar = "expression", direction = "wide"),
      row.names = FALSE)
large <- gflops[gflops$shape == "large", ]
cat(sprintf("\nlarge: latpos_XWX at %.1f%% of the floor's GFLOP/s\n",
            100 * large$gflops[large$expression == "latpos_XWX"] /
              large$gflops[large$expression == "floor"]))
