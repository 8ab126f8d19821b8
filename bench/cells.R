# ll_p and latpos_resid against their vectorised plain-R expressions and their
# floors (a zero-filled result plus the C library's log over every cell of P;
# a zero-filled result plus one streaming pass over three inputs).
local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  source(file.path(dirname(normalizePath(file[1])), "common.R"))
})
dll <- load_floor("cells_floor")
# The entry points called by .Call directly, as the floors are: the difference
# to the exported functions is the cost of an R closure call.
C_ll <- scalora:::C_ll_p
C_resid <- scalora:::C_latpos_resid

plain_ll <- function(P, Y, X, w) rep(w, each = nrow(P)) * Y * X * log(P)
plain_resid <- function(P, Y, X, w) X * rep(w, each = nrow(P)) * (Y - P)

shapes <- list(small = c(N = 5, M = 20), client = c(N = 5, M = 3000),
               large = c(N = 2000, M = 2000))
set.seed(1)
for (nm in names(shapes)) {
  N <- shapes[[nm]][["N"]]; M <- shapes[[nm]][["M"]]
  P <- matrix(runif(N * M), N, M)
  Y <- matrix(rpois(N * M, 2) + 0, N, M)
  X <- matrix(runif(N * M), N, M)
  w <- runif(M)
  check_equal(paste("ll_p", nm), ll_p(P, Y, X, w), plain_ll(P, Y, X, w))
  check_equal(paste("latpos_resid", nm), latpos_resid(P, Y, X, w),
              as.vector(plain_resid(P, Y, X, w)))
  compare(paste("ll_p", nm), alist(
    ll_p = ll_p(P, Y, X, w),
    entry_point = .Call(C_ll, P, Y, X, w),
    plain_r = plain_ll(P, Y, X, w),
    floor_log = .Call("floor_log", P, PACKAGE = dll),
    floor_alloc = .Call("floor_zero_matrix", P, PACKAGE = dll)
  ), min_time = 1)
  compare(paste("latpos_resid", nm), alist(
    latpos_resid = latpos_resid(P, Y, X, w),
    entry_point = .Call(C_resid, P, Y, X, w),
    plain_r = plain_resid(P, Y, X, w),
    floor_stream = .Call("floor_stream", P, Y, X, PACKAGE = dll),
    floor_alloc = .Call("floor_zero_matrix", P, PACKAGE = dll)
  ), min_time = 1)
}
