# Every entry point on a success path and on its error paths, with the native
# call alone run under gctorture(TRUE): R then collects garbage at every
# allocation, so an R object the library forgot to protect is reused at once
# and shows as a different result, a different condition or a crash.
#
#   Rscript tools/gctorture.R [--lib=DIR[:DIR]]
#
# Prints one line per case that fails and ends with "gctorture: N cases, M failed";
# exit status 1 when any failed.
# Without --lib, scalora is built from this checkout into .lib/ first.
local({
  a <- grep("^--lib=", commandArgs(TRUE), value = TRUE)
  if (length(a)) {
    lib <- sub("^--lib=", "", a[length(a)])
    .libPaths(c(strsplit(lib, ":", fixed = TRUE)[[1]], .libPaths()))
  } else {
    file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))[1]
    source(file.path(dirname(normalizePath(file)), "setup.R"))
    scalora_setup()
  }
})
suppressPackageStartupMessages(library(scalora))
set.seed(20240611)

# Matrices of more than 16 cells, so that R gives each its own allocation.
m <- function(r, c, v = rnorm(r * c)) matrix(v, r, c)
pr <- function(r, c) { x <- m(r, c, runif(r * c)); sweep(x, 2, colSums(x), "/") }
int <- function(r, c) matrix(sample(-3:3, r * c, replace = TRUE), r, c)
lgl <- function(r, c) matrix(sample(c(TRUE, FALSE, NA), r * c, replace = TRUE), r, c)

NC <- "Rcpp::not_compatible"; NAM <- "Rcpp::not_a_matrix"
OOB <- "Rcpp::index_out_of_bounds"; RANGE <- "std::range_error"
N <- 6; M <- 5; K <- 3; P <- 4; Q <- 4
# name, entry point, arguments, expected outcome ("result", "NULL" or the first class)
cases <- list(
  list("latpos_p: doubles", "latpos_p", list(m(N, K), m(M, K)), "result"),
  list("latpos_p: integer and logical copies", "latpos_p", list(int(N, K), lgl(M, K)), "result"),
  list("latpos_p: columns differ", "latpos_p", list(m(N, K), m(M, K + 1)), "NULL"),
  list("latpos_p: character", "latpos_p", list(m(N, K), letters), NC),
  list("latpos_p: no dim after a copy", "latpos_p", list(int(N, K), 1:20), NAM),
  # unserialize() gives back a dim of 5:6 as a compact sequence
  list("latpos_p: a dim in ALTREP form", "latpos_p",
       list(int(N, 6), unserialize(serialize(array(rnorm(30), 5:6), NULL))), "result"),
  list("ll_p: doubles", "ll_p", list(pr(N, M), m(N, M), m(N, M), runif(M)), "result"),
  list("ll_p: copies of all four", "ll_p",
       list(lgl(N, M), int(N + 2, M), int(N, M), 1:M), "result"),
  list("ll_p: w too short", "ll_p", list(pr(N, M), m(N, M), m(N, M), runif(M - 1)), "NULL"),
  list("ll_p: Y with too few rows", "ll_p",
       list(pr(N, M), int(N - 1, M), int(N, M), 1:M), OOB),
  list("ll_p: list as w after copies", "ll_p",
       list(int(N, M), int(N, M), int(N, M), as.list(1:M)), NC),
  list("latpos_resid: doubles", "latpos_resid",
       list(pr(N, M), m(N, M), m(N, M), runif(M)), "result"),
  list("latpos_resid: copies of all four", "latpos_resid",
       list(int(N, M), lgl(N, M + 1), int(N, M), 1:M), "result"),
  list("latpos_resid: X columns differ", "latpos_resid",
       list(pr(N, M), m(N, M), m(N, M + 1), runif(M)), "NULL"),
  list("latpos_resid: Y with too few columns", "latpos_resid",
       list(pr(N, M), int(N, M - 1), int(N, M), 1:M), OOB),
  list("latpos_resid: no rows", "latpos_resid",
       list(m(0, M), m(0, M), m(0, M), runif(M)), RANGE),
  list("latpos_XWX: doubles", "latpos_XWX",
       list(m(M * N, Q), pr(N, M), m(2, M), runif(M)), "result"),
  list("latpos_XWX: copies of all four", "latpos_XWX",
       list(int(M * N, Q), pr(N, M), int(3, M), 1:M), "result"),
  list("latpos_XWX: no rows of P", "latpos_XWX",
       list(int(M * N, Q), m(0, M), m(2, M), runif(M)), RANGE),
  list("latpos_XWX: Q beyond the matrix library", "latpos_XWX",
       list(matrix(0L, 0, 65537), m(N, M), m(2, M), runif(M)), "std::logic_error"),
  list("latpos_XWX: S without dim", "latpos_XWX",
       list(int(M * N, Q), pr(N, M), runif(2 * M), runif(M)), NAM),
  list("d_eta_d_phi: doubles", "d_eta_d_phi", list(m(N, K), m(M, K), m(N * K, P)), "result"),
  list("d_eta_d_phi: copies", "d_eta_d_phi", list(int(N, K), lgl(M, K), int(N * K, P)), "result"),
  list("d_eta_d_phi: C rows differ", "d_eta_d_phi",
       list(m(N, K), m(M, K), m(N * K + 1, P)), "NULL"),
  list("d_eta_d_phi: C a data frame", "d_eta_d_phi",
       list(int(N, K), m(M, K), as.data.frame(m(N * K, P))), NC),
  list("d_eta_d_phibeta: doubles", "d_eta_d_phibeta",
       list(m(N, K), m(M, K), m(N * K, P)), "result"),
  list("d_eta_d_phibeta: copies", "d_eta_d_phibeta",
       list(lgl(N, K), int(M, K), int(N * K, P)), "result"),
  list("d_eta_d_phibeta: columns differ", "d_eta_d_phibeta",
       list(m(N, K), m(M, K + 1), m(N * K, P)), "NULL"),
  list("d_eta_d_phibeta: 3-d array", "d_eta_d_phibeta",
       list(array(0, c(N, K, 2)), m(M, K), m(N * K, P)), NAM),
  # the configuration behind probabilities(): a list of three results, the
  # third made once the first two are
  list("latpos_configuration: success", "latpos_configuration",
       list(m(N, K), rnorm(N), m(M, K)), "result"),
  list("latpos_configuration: far observations", "latpos_configuration",
       list(m(N, K), rnorm(N), m(M, K, rnorm(M * K, sd = 100))), "result"),
  list("latpos_configuration: copies", "latpos_configuration",
       list(int(N, K), 1:N, lgl(M, K)), "result"),
  list("latpos_configuration: shapes differ", "latpos_configuration",
       list(m(N, K), rnorm(N - 1), m(M, K)), "std::invalid_argument"),
  list("latpos_configuration: not a matrix", "latpos_configuration",
       list(rnorm(N), rnorm(N), m(M, K)), NAM),
  # a chunk's rows: up to three results, each made before the list
  list("latpos_chunk_rows: a matrix and a response", "latpos_chunk_rows",
       list(sample.int(N, 20, TRUE), m(20, K), 3L, 17L, N, rnorm(K), runif(K) + 1), "result"),
  list("latpos_chunk_rows: columns of three types", "latpos_chunk_rows",
       list(sample.int(N, 20, TRUE), list(rnorm(20), 1:20, rnorm(20) > 0), 1L, 20L, N, NULL,
            NULL), "result"),
  list("latpos_chunk_rows: counts", "latpos_chunk_rows",
       list(NULL, m(20, K), 1L, 20L, N, rnorm(K), NULL), "result"),
  list("latpos_chunk_rows: a category out of range", "latpos_chunk_rows",
       list(rep(N + 1L, 20), m(20, K), 1L, 20L, N, NULL, NULL), "std::invalid_argument"),
  list("latpos_chunk_rows: rows beyond the data", "latpos_chunk_rows",
       list(sample.int(N, 20, TRUE), m(20, K), 10L, 21L, N, NULL, NULL), OOB),
  # a chunk's information from the structure of its design
  list("latpos_information: covariates and intercepts", "latpos_information",
       list(m(N, K), m(M, K), m(M, P), pr(N, M), runif(M), TRUE), "result"),
  list("latpos_information: known positions, copies", "latpos_information",
       list(int(N, K), lgl(M, K), NULL, pr(N, M), 1:M, FALSE), "result"),
  list("latpos_information: shapes differ", "latpos_information",
       list(m(N, K), m(M, K), m(M, P), pr(N, M + 1), runif(M), TRUE), "std::invalid_argument"),
  list("latpos_information: covariates of other rows", "latpos_information",
       list(m(N, K), m(M, K), m(M + 1, P), pr(N, M), runif(M), FALSE), "std::invalid_argument"),
  list("latpos_information: intercepts NA", "latpos_information",
       list(m(N, K), m(M, K), NULL, pr(N, M), runif(M), NA), "std::invalid_argument"),
  list("latpos_information: not a matrix", "latpos_information",
       list(m(N, K), rnorm(M), NULL, pr(N, M), runif(M), TRUE), NAM)
)

ns <- asNamespace("scalora")
native <- function(kernel, args, torture) {
  sym <- get(paste0("C_", kernel), envir = ns)
  tryCatch({
    gctorture(torture)
    out <- suppressWarnings(do.call(.Call, c(list(sym), args)))
    gctorture(FALSE)
    out
  }, error = function(e) { gctorture(FALSE); e })
}
outcome <- function(x) {
  if (inherits(x, "error")) class(x)[1] else if (is.null(x)) "NULL" else "result"
}
same <- function(a, b) identical(a, b, num.eq = FALSE, single.NA = FALSE)
describe <- function(x) {
  if (inherits(x, "error")) list(class = class(x), message = conditionMessage(x),
                                 names = names(unclass(x)))
  else x
}

failed <- 0L
for (cs in cases) {
  before <- unserialize(serialize(cs[[3]], NULL))
  plain <- native(cs[[2]], cs[[3]], FALSE)
  tortured <- native(cs[[2]], cs[[3]], TRUE)
  problem <- c(
    if (outcome(plain) != cs[[4]])
      sprintf("gives %s, expected %s%s", outcome(plain), cs[[4]],
              if (inherits(plain, "error")) paste0(": ", conditionMessage(plain)) else ""),
    if (!same(describe(plain), describe(tortured))) "differs under gctorture",
    if (!same(cs[[3]], before)) "modified an argument")
  if (length(problem)) {
    failed <- failed + 1L
    cat(sprintf("FAIL %s: %s\n", cs[[1]], paste(problem, collapse = "; ")))
  }
}
cat(sprintf("gctorture: %d cases, %d failed\n", length(cases), failed))
quit(status = if (failed) 1 else 0)
