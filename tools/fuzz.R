# Throws random, mostly malformed calls at the six entry points.
#
#   Rscript tools/fuzz.R [--seed=1] [--calls=10000] [--batch=1000] [--timeout=900]
#                        [--lib=DIR[:DIR]]
#   Rscript tools/fuzz.R --replay=CALLSEED [--lib=...]   # rerun one call, verbosely
#
# Without --lib, scalora is first built from this checkout into .lib/.
# Each batch runs in a child R process, so a crash or a sanitizer abort ends
# only that child; the parent reports it with the random seed of the call that was
# running, and the batch goes on from the next call (a batch running longer
# than --timeout seconds counts as a crash). Every call must leave the process
# alive and give a documented outcome: a result of the right type and shape,
# NULL, or an R error whose first class and message the entry point may raise;
# no argument may change. Exit status 0 when every call met these, 1 otherwise.

opt <- local({
  a <- commandArgs(trailingOnly = TRUE)
  get <- function(name, default) {
    hit <- grep(paste0("^--", name, "(=|$)"), a, value = TRUE)
    if (!length(hit)) return(default)
    v <- sub(paste0("^--", name, "=?"), "", hit[length(hit)])
    if (identical(v, "")) TRUE else v
  }
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))[1]
  root <- normalizePath(file.path(dirname(normalizePath(file)), ".."))
  list(seed = as.integer(get("seed", 1)), calls = as.integer(get("calls", 10000)),
       batch = as.integer(get("batch", 1000)), child = isTRUE(get("child", FALSE)),
       replay = get("replay", NA), log = get("log", ""), script = normalizePath(file),
       skip = as.integer(get("skip", 0)),
       lib = get("lib", NA), root = root, timeout = as.integer(get("timeout", 900)))
})

INT_MAX <- .Machine$integer.max

# ---- Outcomes that each entry point may give ---------------------------------
# Errors are (first class, message pattern); the frame's adoption errors are
# predicted exactly, the kernels' own errors are accepted from these tables
# wherever the arguments call for an error.
NC <- c("Rcpp::not_compatible", "^not compatible with requested type$")
NAM <- c("Rcpp::not_a_matrix", "^not a matrix$")
OOB <- c("Rcpp::index_out_of_bounds", "^index out of bounds$")
RANGE <- c("std::range_error", "^upper value must be greater than lower value$")
COUNT <- c("std::length_error", "limit of 2\\^31 - 1")
ARMA_SIZE <- c("std::logic_error", "^Mat::init\\(\\): requested size is too large")
allowed <- list(
  latpos_p = list(COUNT),
  ll_p = list(OOB, COUNT),
  latpos_resid = list(RANGE, OOB, COUNT),
  # a 65536 extent, arguments too small for the blocks read, memory exhausted
  latpos_XWX = list(RANGE, ARMA_SIZE, c("std::length_error", "."),
                    c("std::invalid_argument", "\\b(X|S|w)\\b"),
                    c("std::bad_alloc", ".")),
  d_eta_d_phi = list(COUNT),
  d_eta_d_phibeta = list(COUNT)
)

# How each argument is adopted, in adoption order (positions in the call).
adoption <- list(
  latpos_p = list(order = 1:2, kind = c("m", "m")),
  ll_p = list(order = c(1, 3, 2, 4), kind = c("m", "m", "m", "v")),
  latpos_resid = list(order = c(1, 3, 2, 4), kind = c("m", "m", "m", "v")),
  latpos_XWX = list(order = 1:4, kind = c("m", "m", "m", "v")),
  d_eta_d_phi = list(order = 1:3, kind = c("m", "m", "m")),
  d_eta_d_phibeta = list(order = 1:3, kind = c("m", "m", "m"))
)

coercible <- c("double", "logical", "integer", "complex", "raw")

adoption_error <- function(x, kind) {
  if (!typeof(x) %in% coercible) return(NC)
  if (kind == "m" && !(is.integer(attr(x, "dim")) && length(attr(x, "dim")) == 2L))
    return(NAM)
  NULL
}

# Given adopted arguments (shapes only), what the call must give:
# list(kind = "result", dim = ..., length = ...), list(kind = "null") or
# list(kind = "error").
nr <- function(x) dim(x)[1]
nc <- function(x) dim(x)[2]
result_of <- function(r, c) {
  if (as.double(r) * c > INT_MAX) list(kind = "error") else list(kind = "result", dim = c(r, c))
}
expected_shape <- list(
  latpos_p = function(A, B) {
    if (nc(A) != nc(B)) return(list(kind = "null"))
    result_of(nr(A), nr(B))
  },
  ll_p = function(P, Y, X, w) {
    N <- nr(P); M <- nc(P)
    if (nr(X) != N || nc(X) != M || length(w) != M) return(list(kind = "null"))
    if (N > 0 && (nr(Y) < N || (M > 0 && nc(Y) < M))) return(list(kind = "error"))
    list(kind = "result", dim = c(N, M))
  },
  latpos_resid = function(P, Y, X, w) {
    N <- nr(P); M <- nc(P)
    if (nr(X) != N || nc(X) != M || length(w) != M) return(list(kind = "null"))
    if (M > 0 && (N == 0 || nc(Y) < M || nr(Y) < N)) return(list(kind = "error"))
    list(kind = "result", length = N * M)
  },
  latpos_XWX = function(X, P, S, w) {
    N <- nr(P); M <- nc(P); Q <- nc(X)
    if (Q >= 65536) return(list(kind = "error"))
    if (M == 0) return(result_of(Q, Q))
    if (N == 0 || Q == 0 || N >= 65536) return(list(kind = "error"))
    if (nr(X) < as.double(M) * N || nr(S) < 2 || nc(S) < M || length(w) < M)
      return(list(kind = "error"))
    result_of(Q, Q)
  },
  d_eta_d_phi = function(A, B, C) {
    if (nc(A) != nc(B) || as.double(nr(A)) * nc(A) != nr(C)) return(list(kind = "null"))
    rows <- as.double(nr(A)) * nr(B)
    if (rows > INT_MAX) return(list(kind = "error"))
    result_of(rows, nc(C))
  },
  d_eta_d_phibeta = function(A, B, C) {
    if (nc(A) != nc(B) || as.double(nr(A)) * nc(A) != nr(C)) return(list(kind = "null"))
    rows <- as.double(nr(A)) * nr(B)
    if (rows > INT_MAX || as.double(nc(C)) + nc(A) > INT_MAX) return(list(kind = "error"))
    result_of(rows, nc(C) + nc(A))
  }
)

expected_outcome <- function(kernel, args) {
  ad <- adoption[[kernel]]
  for (i in seq_along(ad$order)) {
    e <- adoption_error(args[[ad$order[i]]], ad$kind[i])
    if (!is.null(e)) return(list(kind = "error", only = list(e)))
  }
  do.call(expected_shape[[kernel]], args)
}

# ---- Random arguments -------------------------------------------------------
pick <- function(x, ...) x[sample.int(length(x), 1, ...)]
count <- function() pick(c(0L, 1L, 2L, 3L, 4L, 5L, 7L, 9L, 17L),
                         prob = c(8, 16, 18, 14, 10, 8, 8, 6, 6))
specials <- c(NA, NaN, Inf, -Inf, 0, -0, 1, .Machine$double.xmax, 5e-324)
values <- function(n) {
  x <- rnorm(n) * pick(c(1, 3, 30))
  if (n && runif(1) < 0.4) {
    hit <- runif(n) < pick(c(0.05, 0.3, 1))
    x[hit] <- sample(specials, sum(hit), replace = TRUE)
  }
  x
}
dmatrix <- function(r, c) matrix(values(r * c), r, c)

# Replaces a numeric matrix or vector by one of another storage type or form.
retype <- function(x) {
  d <- dim(x)
  n <- length(x)
  with_dim <- function(v) { dim(v) <- d; v }
  switch(pick(c("logical", "integer", "complex", "raw", "double_nodim", "array3",
                "null", "character", "list", "data.frame", "factor", "altrep",
                "attributes", "function", "transpose")),
    logical = with_dim(sample(c(TRUE, FALSE, NA), n, replace = TRUE)),
    integer = with_dim(sample(c(-3:3, NA), n, replace = TRUE)),
    complex = with_dim(complex(real = values(n), imaginary = values(n))),
    raw = with_dim(as.raw(sample(0:255, n, replace = TRUE))),
    double_nodim = as.vector(x),
    array3 = array(values(n), c(if (is.null(d)) n else d, pick(1:2))),
    null = NULL,
    character = with_dim(as.character(seq_len(n))),
    list = if (runif(1) < 0.5) as.list(x) else with_dim(as.list(x)),
    data.frame = as.data.frame(if (is.null(d)) matrix(x) else x),
    factor = factor(sample(letters[1:3], max(n, 1), replace = TRUE)),
    altrep = { v <- as.numeric(seq_len(n)); if (!is.null(d)) dim(v) <- d; v },
    attributes = {
      if (!is.null(d) && d[1] > 0) dimnames(x) <- list(paste0("r", seq_len(d[1])), NULL)
      class(x) <- c("scalora_fuzz", class(x)); x
    },
    `function` = identity,
    transpose = if (is.null(d)) x else t(x))
}

# Changes one extent of a matrix, or the length of a vector, by a little.
reshape <- function(x) {
  d <- dim(x)
  if (is.null(d)) return(values(max(0L, length(x) + pick(c(-2L, -1L, 1L)))))
  i <- pick(1:2)
  d[i] <- max(0L, d[i] + pick(c(-1L, 1L, -d[i], 3L)))
  dmatrix(d[1], d[2])
}

mutate <- function(args, p) {
  for (i in seq_along(args)) {
    u <- runif(1)
    if (u < p) args[i] <- list(retype(args[[i]]))
    else if (u < 2 * p) args[i] <- list(reshape(args[[i]]))
  }
  args
}

# Valid arguments of each entry point, before mutation.
valid_args <- list(
  latpos_p = function() {
    N <- count(); M <- count(); K <- count()
    list(dmatrix(N, K), dmatrix(M, K))
  },
  ll_p = function() cell_args(),
  latpos_resid = function() cell_args(),
  latpos_XWX = function() {
    N <- count(); M <- count(); Q <- count()
    list(dmatrix(M * N + pick(c(0L, 0L, 1L, 5L)), Q), dmatrix(N, M),
         dmatrix(2L + pick(c(0L, 0L, 1L)), M + pick(c(0L, 0L, 2L))),
         values(M + pick(c(0L, 0L, 1L))))
  },
  d_eta_d_phi = function() eta_args(),
  d_eta_d_phibeta = function() eta_args()
)
cell_args <- function() {
  N <- count(); M <- count()
  list(dmatrix(N, M), dmatrix(N + pick(c(0L, 0L, 2L)), M + pick(c(0L, 0L, 1L))),
       dmatrix(N, M), values(M))
}
eta_args <- function() {
  N <- count(); M <- count(); K <- count(); P <- count()
  list(dmatrix(N, K), dmatrix(M, K), dmatrix(N * K, P))
}

# Cheap arguments whose counts reach the 32-bit limits.
huge_args <- list(
  latpos_p = function() list(matrix(0, 50000, 0), matrix(0, pick(c(42950L, 50000L)), 0)),
  ll_p = function() { a <- cell_args(); a[[2]] <- dmatrix(0, nc(a[[1]])); a },
  latpos_resid = function() { a <- cell_args(); a[[2]] <- dmatrix(nr(a[[1]]), 0); a },
  latpos_XWX = function() {
    switch(pick(c("Q", "Q0", "N")),
      Q = list(matrix(0, 0, pick(c(65536L, 65537L))), matrix(0, 0, 0), matrix(0, 2, 0), 0),
      Q0 = list(matrix(0, 0, pick(c(65536L, 65537L))), dmatrix(2, 1), dmatrix(2, 1), 1),
      N = { N <- pick(c(65536L, 65537L)); list(matrix(0, N, 1), matrix(1 / N, N, 1),
                                              matrix(1, 2, 1), 1) })
  },
  d_eta_d_phi = function() eta_huge(),
  d_eta_d_phibeta = function() eta_huge()
)
eta_huge <- function() {
  if (runif(1) < 0.5) list(matrix(0, 50000, 0), matrix(0, 50000, 0), matrix(0, 0, 1))
  else list(matrix(0, 1000, 0), matrix(0, 1000, 0), matrix(0, 0, 3000))
}

kernels <- names(adoption)

make_call <- function(call_seed) {
  set.seed(call_seed)
  kernel <- pick(kernels)
  # The huge shapes sit exactly at the limits and are left as they are: one
  # step below a limit would ask for tens of gigabytes.
  if (runif(1) < 0.01) return(list(kernel = kernel, args = huge_args[[kernel]]()))
  args <- valid_args[[kernel]]()
  if (runif(1) > 0.3) args <- suppressWarnings(mutate(args, pick(c(0.05, 0.15, 0.4))))
  list(kernel = kernel, args = args)
}

# ---- Running and judging one call --------------------------------------------
deep_copy <- function(x) unserialize(serialize(x, NULL))
same <- function(a, b) identical(a, b, num.eq = FALSE, single.NA = FALSE,
                                 attrib.as.set = FALSE)

judge <- function(kernel, args, out, expected) {
  if (inherits(out, "error")) {
    cls <- class(out)
    if (length(cls) != 4 || !identical(cls[2:4], c("C++Error", "error", "condition")))
      return(sprintf("R error of classes (%s): %s", paste(cls, collapse = ", "),
                     conditionMessage(out)))
    if (expected$kind != "error")
      return(sprintf("expected %s, got error %s: %s", expected$kind, cls[1],
                     conditionMessage(out)))
    ok <- if (is.null(expected$only)) allowed[[kernel]] else expected$only
    for (e in ok)
      if (cls[1] == e[1] && grepl(e[2], conditionMessage(out))) return(NULL)
    return(sprintf("error %s: \"%s\" is not among the allowed ones", cls[1],
                   conditionMessage(out)))
  }
  if (is.null(out)) {
    if (expected$kind != "null") return(sprintf("expected %s, got NULL", expected$kind))
    return(NULL)
  }
  if (expected$kind != "result")
    return(sprintf("expected %s, got a %s of length %d", expected$kind, typeof(out),
                   length(out)))
  if (typeof(out) != "double") return(sprintf("result of type %s", typeof(out)))
  want <- if (is.null(expected$dim)) NULL else list(dim = as.integer(expected$dim))
  if (!same(attributes(out), want))
    return(sprintf("result attributes %s, expected %s", deparse1(attributes(out)),
                   deparse1(want)))
  n <- if (is.null(expected$dim)) expected$length else prod(expected$dim)
  if (length(out) != n) return(sprintf("result of length %d, expected %d", length(out), n))
  NULL
}

run_call <- function(call_seed, verbose = FALSE) {
  cl <- make_call(call_seed)
  f <- get(cl$kernel, envir = asNamespace("scalora"))
  before <- lapply(cl$args, deep_copy)
  expected <- expected_outcome(cl$kernel, cl$args)
  if (verbose) { cat(cl$kernel, "\n"); str(cl$args); str(expected) }
  out <- tryCatch(suppressWarnings(do.call(f, cl$args)), error = function(e) e)
  if (verbose) { cat("outcome:\n"); str(out) }
  problem <- judge(cl$kernel, cl$args, out, expected)
  for (i in seq_along(cl$args))
    if (!same(cl$args[[i]], before[[i]]))
      problem <- c(problem, sprintf("argument %d was modified", i))
  # A result must not depend on anything but the arguments: a second call on
  # the same arguments gives the same bits.
  if (is.null(problem) && is.double(out) && runif(1) < 0.2) {
    again <- suppressWarnings(do.call(f, cl$args))
    if (!same(out, again)) problem <- "a second call on the same arguments differs"
  }
  kind <- if (inherits(out, "error")) paste("error", class(out)[1])
          else if (is.null(out)) "NULL" else "result"
  list(kernel = cl$kernel, kind = kind, problem = problem)
}

# Without --lib, scalora is built from this checkout into the project library
# first, as tools/test.R does.
if (is.na(opt$lib) && !opt$child) {
  source(file.path(opt$root, "tools", "setup.R"))
  opt$lib <- paste(scalora_setup(), .libPaths()[1], sep = ":")
}
load_scalora <- function() {
  .libPaths(c(strsplit(opt$lib, ":", fixed = TRUE)[[1]], .libPaths()))
  suppressPackageStartupMessages(library(scalora))
}

# ---- Child: one batch --------------------------------------------------------
if (opt$child) {
  load_scalora()
  set.seed(opt$seed)
  seeds <- sample.int(INT_MAX, opt$calls)
  if (opt$skip > 0) seeds <- seeds[-seq_len(opt$skip)]
  log <- file(opt$log, open = "a")
  tally <- list()
  bad <- 0L
  for (s in seeds) {
    writeLines(paste("call", s), log); flush(log)
    r <- run_call(s)
    key <- paste(r$kernel, r$kind, sep = "\t")
    tally[[key]] <- (if (is.null(tally[[key]])) 0L else tally[[key]]) + 1L
    if (length(r$problem)) {
      bad <- bad + 1L
      writeLines(sprintf("FAIL %s (call seed %d): %s", r$kernel, s,
                         paste(r$problem, collapse = "; ")), log)
    }
  }
  for (k in names(tally)) writeLines(sprintf("TALLY\t%s\t%d", k, tally[[k]]), log)
  writeLines(sprintf("BATCH DONE %d %d", length(seeds), bad), log)
  close(log)
  quit(status = 0)
}

# ---- Replay of one call -------------------------------------------------------
if (!is.na(opt$replay)) {
  load_scalora()
  r <- run_call(as.integer(opt$replay), verbose = TRUE)
  if (length(r$problem)) { cat("FAIL:", r$problem, sep = "\n  "); quit(status = 1) }
  cat("ok\n")
  quit(status = 0)
}

# ---- Parent: batches in child processes ----------------------------------------
started <- Sys.time()
work <- tempfile("fuzz")
dir.create(work)
rscript <- file.path(R.home("bin"), "Rscript")
batches <- ceiling(opt$calls / opt$batch)
calls <- 0L; failures <- character(0); crashes <- character(0); tally <- list()
for (b in seq_len(batches)) {
  n <- min(opt$batch, opt$calls - (b - 1L) * opt$batch)
  seed <- as.integer((as.double(opt$seed) * 100003 + b) %% INT_MAX)
  skip <- 0L  # after a crash the batch resumes with the call after the one that crashed
  while (skip < n && length(crashes) < 20) {
    log <- file.path(work, sprintf("batch-%d-%d.log", b, skip))  # the child's record of calls
    out <- file.path(work, sprintf("batch-%d-%d.out", b, skip))  # what R printed
    status <- suppressWarnings(system2(rscript, c(
      "--vanilla", shQuote(opt$script), "--child", paste0("--seed=", seed),
      paste0("--calls=", n), paste0("--skip=", skip), paste0("--log=", shQuote(log)),
      paste0("--lib=", shQuote(opt$lib))), stdout = out, stderr = out, timeout = opt$timeout))
    lines <- if (file.exists(log)) readLines(log, warn = FALSE) else character(0)
    failures <- c(failures, grep("^FAIL ", lines, value = TRUE))
    for (t in strsplit(grep("^TALLY\t", lines, value = TRUE), "\t")) {
      key <- paste(t[2], t[3], sep = "\t")
      tally[[key]] <- (if (is.null(tally[[key]])) 0L else tally[[key]]) + as.integer(t[4])
    }
    ran <- grep("^call ", lines, value = TRUE)
    calls <- calls + length(ran)
    skip <- skip + max(1L, length(ran))
    printed <- if (file.exists(out)) readLines(out, warn = FALSE) else character(0)
    sanitizer <- grep("runtime error:|ERROR: AddressSanitizer|SUMMARY: ", printed, value = TRUE)
    if (status == 0 && any(startsWith(lines, "BATCH DONE ")) && !length(sanitizer)) next
    last <- if (length(ran)) sub("^call ", "", ran[length(ran)]) else "(none)"
    keep <- file.path(getwd(), sprintf("fuzz-crash-%s.log", last))
    writeLines(c(tail(lines, 5), "--- sanitizer:", sanitizer, "--- output:",
                 tail(printed, 60)), keep)
    crashes <- c(crashes, sprintf(
      "CRASH (exit status %d%s) in batch %d at call seed %s; log %s; reproduce: Rscript tools/fuzz.R --replay=%s",
      status, if (status == 124) ", timed out" else "", b, last, keep, last))
  }
}
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))

cat("outcomes by entry point:\n")
if (length(tally)) {
  keys <- do.call(rbind, strsplit(names(tally), "\t"))
  tab <- data.frame(entry = keys[, 1], outcome = keys[, 2], calls = unlist(tally))
  tab <- tab[order(tab$entry, -tab$calls), ]
  for (k in unique(tab$entry)) {
    t <- tab[tab$entry == k, ]
    cat(sprintf("  %-16s %s\n", k, paste(sprintf("%s %d", t$outcome, t$calls),
                                          collapse = ", ")))
  }
}
for (f in head(failures, 20)) cat(f, "\n")
if (length(failures) > 20) cat("... and", length(failures) - 20, "more failures\n")
for (c in head(crashes, 10)) cat(c, "\n")
if (length(crashes) >= 20) cat("stopped after 20 crashes\n")
cat(sprintf("fuzz: %d calls (seed %d), %d crashes, %d failed calls, %.0f s\n",
            calls, opt$seed, length(crashes), length(failures), elapsed))
unlink(work, recursive = TRUE)
quit(status = if (length(crashes) || length(failures) || calls < opt$calls) 1 else 0)
