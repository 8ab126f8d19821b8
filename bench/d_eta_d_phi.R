# d_eta_d_phi and d_eta_d_phibeta against the literal contraction in R (small
# shape only), the best vectorised plain-R formula, and the floor of making the
# zero-filled result and storing into every cell once.
#
# Every call makes a new result. glibc's malloc maps large blocks afresh, so by
# default each call also pays the page faults of new memory, the floor and the
# kernels alike, which hides the arithmetic. The script therefore runs twice:
# first as started (fresh memory), then it starts itself again with
#   MALLOC_MMAP_MAX_=0 MALLOC_TRIM_THRESHOLD_=10000000000
# so that the heap keeps freed results and the next call reuses their memory.
# Started with MALLOC_MMAP_MAX_ set, it runs once, in that setting.
self <- local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE))[1])
  source(file.path(dirname(file), "common.R"))
  file
})
reused <- nzchar(Sys.getenv("MALLOC_MMAP_MAX_"))
cat(if (reused) "== reused result memory (MALLOC_MMAP_MAX_ set) ==\n\n"
    else "== fresh result memory (malloc's defaults) ==\n\n")
source(file.path(scalora_root(), "tests", "testthat", "helper-references.R"))
dll <- load_floor("d_eta_floor")

# D(i*N + j, l) = sum_k (B(i,k) - A(j,k)) * C(j + k*N, l), one k at a time over
# all pairs and columns; equal to the literal sum bit for bit when C is finite.
plain_r <- function(A, B, C, beta = FALSE) {
  N <- nrow(A); M <- nrow(B)
  j <- rep(seq_len(N), M)
  D <- matrix(0, M * N, ncol(C))
  for (k in seq_len(ncol(A))) {
    d <- rep(B[, k], each = N) - A[j, k]
    D <- D + d * C[j + (k - 1) * N, , drop = FALSE]
  }
  if (beta) D <- cbind(D, A[j, , drop = FALSE])
  D
}

timed <- function(shape, exprs) compare(shape, exprs, min_time = 2, env = parent.frame())

shapes <- list(small = c(N = 5, M = 20, K = 2, P = 10),
               client = c(N = 5, M = 3000, K = 2, P = 10),
               large = c(N = 100, M = 200, K = 2, P = 200))
set.seed(1)
for (nm in names(shapes)) {
  sh <- shapes[[nm]]
  N <- sh[["N"]]; M <- sh[["M"]]; K <- sh[["K"]]; P <- sh[["P"]]
  A <- matrix(rnorm(N * K), N)
  B <- matrix(rnorm(M * K), M)
  C <- matrix(rnorm(N * K * P), N * K)
  rows <- as.integer(M * N)
  check_equal(nm, d_eta_d_phi(A, B, C), plain_r(A, B, C))
  check_equal(nm, d_eta_d_phibeta(A, B, C), plain_r(A, B, C, TRUE))
  phi <- alist(
    d_eta_d_phi = d_eta_d_phi(A, B, C),
    plain_r = plain_r(A, B, C),
    floor_fill = .Call("floor_fill_matrix", rows, as.integer(P), PACKAGE = dll)
  )
  phibeta <- alist(
    d_eta_d_phibeta = d_eta_d_phibeta(A, B, C),
    plain_r = plain_r(A, B, C, TRUE),
    floor_fill = .Call("floor_fill_matrix", rows, as.integer(P + K), PACKAGE = dll)
  )
  if (nm == "small") {
    check_equal(nm, d_eta_d_phi(A, B, C), ref_d_eta(A, B, C))
    phi$literal_r <- quote(ref_d_eta(A, B, C))
    phibeta$literal_r <- quote(ref_d_eta(A, B, C, TRUE))
  }
  timed(nm, phi)
  timed(nm, phibeta)
}

# A column of C with one infinite entry takes the term-by-term route.
A <- matrix(rnorm(10), 5); B <- matrix(rnorm(6000), 3000); C <- matrix(rnorm(100), 10)
C[3, 1] <- Inf
check_equal("client, Inf in C", d_eta_d_phi(A, B, C), ref_d_eta(A, B, C))
timed("client, Inf in C", alist(
  d_eta_d_phi = d_eta_d_phi(A, B, C),
  floor_fill = .Call("floor_fill_matrix", 15000L, 10L, PACKAGE = dll)
))

if (!reused) {
  status <- system2(file.path(R.home("bin"), "Rscript"), shQuote(self),
                    env = c("MALLOC_MMAP_MAX_=0", "MALLOC_TRIM_THRESHOLD_=10000000000"))
  if (status != 0) stop("the run with reused memory failed")
}
