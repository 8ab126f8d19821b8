# latpos() side by side with nnet::multinom() (the larger full-rank logit, what
# a user would run instead) and, where it is installed, VGAM::rrvglm() (the
# reduced-rank multinomial logit, fitted by iteratively reweighted least
# squares), on the same data: a grid of shapes, M = 10^3 .. 10^6 observations
# of N = 4 .. 50 categories placed by p = 3 covariates in K = 2 dimensions,
# with and without category intercepts; real data sets of 24 to 150 rows; and
# the peak memory of count-matrix responses of 10^7 rows. Every fit runs in a
# fresh R process of its own with one BLAS thread, so that its peak resident
# memory (VmHWM) is its own, after a small fit that pays for loading; the
# methods take turns, three runs each, and each shows its median.
#
#   Rscript bench/shapes.R [--max-M=1e6] [--M=1e3,1e4,1e5,1e6] [--N=4,8,20,50]
#                          [--intercepts=both|yes|no]
#                          [--parts=shapes,real,counts] [--runs=3] [--counts-M=1e7]
#                          [--methods=latpos,multinom,rrvglm]
#
# For each fit: seconds, the ratio of the others' to latpos()'s, latpos()'s
# iterations, its seconds per iteration (the median of its scoring
# iterations) and the evaluations of one iteration at the fit, timed apart,
# whose growth with N at fixed M is the information's cost; the peak memory.
# Log-likelihoods are checked against each other: rrvglm() fits the model
# with intercepts, multinom() a larger one. Then the targets, met or not.

local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  source(file.path(dirname(normalizePath(file[1])), "child.R"))
})
child <- child_config()

# ---- the data -------------------------------------------------------------------

# Category draws for the rows B of the latent space: eta = alpha_j - 0.5
# ||A_j - B_i||^2, 10^5 rows at a time.
draw_categories <- function(B, A, alpha) {
  y <- integer(nrow(B))
  for (lo in seq(1, nrow(B), by = 1e5)) {
    idx <- lo:min(nrow(B), lo + 1e5 - 1)
    eta <- matrix(alpha, length(idx), nrow(A), byrow = TRUE) -
      0.5 * (outer(B[idx, 1], A[, 1], "-")^2 + outer(B[idx, 2], A[, 2], "-")^2)
    cp <- exp(eta - apply(eta, 1, max))
    cp <- cp / rowSums(cp)
    for (j in 2:ncol(cp)) cp[, j] <- cp[, j - 1L] + cp[, j]
    y[idx] <- pmin(1L + as.integer(rowSums(stats::runif(length(idx)) > cp)), nrow(A))
  }
  y
}

# N categories spread over a disc (a sunflower, so that the quadratic term
# identifies them), observations placed by three normal covariates.
shape_truth <- function(N, intercepts) {
  j <- seq_len(N)
  r <- 1.7 * sqrt((j - 0.5) / N)
  ang <- j * pi * (3 - sqrt(5))
  list(A = cbind(r * cos(ang), r * sin(ang)),
       alpha = if (intercepts) stats::rnorm(N, sd = 0.5) else numeric(N),
       Gamma = matrix(c(0.9, 0.4, -0.5, 0, 0.8, 0.6), 3, 2))
}

simulate_shape <- function(M, N, intercepts, seed = 1) {
  set.seed(seed)
  tr <- shape_truth(N, intercepts)
  Z <- matrix(stats::rnorm(3 * M), M)
  y <- draw_categories(Z %*% tr$Gamma, tr$A, tr$alpha)
  levs <- sprintf("c%02d", seq_len(N))
  data.frame(y = factor(levs[y], levels = levs), x1 = Z[, 1], x2 = Z[, 2], x3 = Z[, 3])
}

# The real data sets, each with a formula of K = 2 dimensions as a user
# would write it; ordered responses as plain factors, which all three
# methods fit as nominal.
real_data <- function(name) {
  nominal <- function(d, v) {
    d[[v]] <- factor(d[[v]], ordered = FALSE)
    d
  }
  env <- new.env()
  get_data <- function(set, package) {
    utils::data(list = set, package = package, envir = env)
    get(set, envir = env)
  }
  switch(name,
    Cars93 = list(d = MASS::Cars93, f = Type ~ Price + MPG.city + Horsepower + Origin,
                  intercepts = FALSE),
    iris = list(d = datasets::iris, f = Species ~ Sepal.Length + Sepal.Width + Petal.Length,
                intercepts = TRUE),
    housing = list(d = nominal(MASS::housing, "Sat"), f = Sat ~ Infl + Type + Cont,
                   w = "Freq", intercepts = TRUE),
    HairEyeColor = list(d = as.data.frame(datasets::HairEyeColor), f = Eye ~ Hair + Sex,
                        w = "Freq", intercepts = TRUE),
    UCBAdmissions = list(d = as.data.frame(datasets::UCBAdmissions), f = Dept ~ Admit + Gender,
                         w = "Freq", intercepts = TRUE),
    backPain = list(d = nominal(get_data("backPain", "gnm"), "pain"), f = pain ~ x1 + x2 + x3,
                    intercepts = TRUE),
    wine = list(d = nominal(get_data("wine", "ordinal"), "rating"),
                f = rating ~ temp + contact + judge, intercepts = TRUE))
}
real_sets <- c("Cars93", "iris", "housing", "HairEyeColor", "UCBAdmissions", "backPain", "wine")
real_packages <- c(backPain = "gnm", wine = "ordinal")

# ---- one fit in a process of its own --------------------------------------------

# The call of `method` on the data d (a name in env), with the weights
# column w where there is one.
fit_call <- function(method, f, intercepts, w) {
  cl <- switch(method,
    latpos = call("latpos", f, data = quote(d), K = 2, intercepts = intercepts),
    multinom = call("multinom", f, data = quote(d), trace = FALSE, maxit = 1000,
                    MaxNWts = 10000),
    rrvglm = call("rrvglm", f, family = quote(VGAM::multinomial()), data = quote(d), Rank = 2))
  if (!is.null(w)) cl$weights <- as.name(w)
  cl
}

loglik_of <- function(method, f) if (method == "latpos") f$loglik else as.numeric(stats::logLik(f))

# The evaluations of one iteration at the fit on the fit's own units, layout
# and chunks: the median of three timings, each of as many iterations as
# take a tenth of a second.
iteration_seconds <- function(fit, d) {
  ns <- asNamespace("scalora")
  x <- as.matrix(d[c("x1", "x2", "x3")])
  u <- ns$make_units(d$y, x, NULL, nlevels(d$y), fit$covariate_centre)
  ev <- ns$local_evaluator(u, fit$layout, fit$chunk_size, ns$information_sample(u$M))
  once <- system.time(one_iteration(ev, fit$coefficients))[["elapsed"]]
  reps <- max(1L, min(100L, ceiling(0.1 / max(once, 1e-4))))
  stats::median(vapply(1:3, function(i)
    system.time(for (r in seq_len(reps)) one_iteration(ev, fit$coefficients))[["elapsed"]] / reps, 0))
}

run_fit <- function(cfg) {
  load_scalora(cfg$root)
  suppressPackageStartupMessages({
    library(nnet)
    if (cfg$method == "rrvglm") library(VGAM)
  })
  job <- if (is.null(cfg$real)) list(d = readRDS(cfg$data), f = y ~ x1 + x2 + x3,
                                     intercepts = cfg$intercepts)
         else real_data(cfg$real)
  d <- job$d
  data_mb <- as.numeric(utils::object.size(d)) / 2^20
  cl <- fit_call(cfg$method, job$f, job$intercepts, job$w)
  quiet <- function(expr) suppressWarnings(expr)
  # a small fit first, so that the timed ones do not pay for loading code
  small <- list(d = d[seq_len(min(nrow(d), 2000L)), , drop = FALSE])
  invisible(try(quiet(eval(cl, small)), silent = TRUE))
  # a fast fit is repeated, for a median of at least half a second of them
  times <- numeric(0)
  repeat {
    t <- system.time(f <- quiet(eval(cl)))[["elapsed"]]
    times <- c(times, t)
    if (sum(times) > 0.5 || length(times) == 25L) break
  }
  out <- list(seconds = stats::median(times), loglik = loglik_of(cfg$method, f),
              data_mb = data_mb, peak_mb = status_mb("VmHWM"), iterations = NA_real_,
              s_per_iter = NA_real_, iteration_s = NA_real_, converged = NA, q = NA_real_)
  if (cfg$method == "latpos") {
    h <- f$history$seconds[-1L]
    out$iterations <- f$iterations
    out$s_per_iter <- if (length(h)) stats::median(h) else NA_real_
    out$converged <- f$converged
    out$q <- f$layout$q
    if (is.null(cfg$real)) out$iteration_s <- iteration_seconds(f, d)
  }
  saveRDS(out, cfg$out)
}

# ---- a count-matrix response's memory, in a process of its own -----------------

# A 10^7 x 6 count matrix of three draws per observation, its covariates and
# their positions B = Z Gamma, each in a file of its own so that a child reads
# only what its fit uses.
count_files <- function(M, dir) {
  files <- file.path(dir, sprintf("counts-%g-%s.rds", M, c("y", "B", "x")))
  if (all(file.exists(files))) return(files)
  set.seed(3)
  tr <- shape_truth(6L, FALSE)
  Z <- matrix(stats::rnorm(3 * M), M)
  B <- Z %*% tr$Gamma
  Y <- matrix(0, M, 6L)
  for (t in 1:3) {
    k <- draw_categories(B, tr$A, tr$alpha)
    Y[cbind(seq_len(M), k)] <- Y[cbind(seq_len(M), k)] + 1
  }
  saveRDS(Y, files[1], compress = FALSE)
  saveRDS(B, files[2], compress = FALSE)
  saveRDS(list(x1 = Z[, 1], x2 = Z[, 2], x3 = Z[, 3]), files[3], compress = FALSE)
  files
}

# The fit's peak memory beyond the process's own before the data and beyond
# the data themselves.
run_counts <- function(cfg) {
  load_scalora(cfg$root)
  base <- status_mb("VmRSS")
  counts <- readRDS(cfg$files[1])
  if (cfg$model == "known") {
    B <- readRDS(cfg$files[2])
    data_mb <- as.numeric(utils::object.size(counts) + utils::object.size(B)) / 2^20
    t <- system.time(f <- latpos(counts ~ 1, positions = B))[["elapsed"]]
  } else {
    x <- readRDS(cfg$files[3])
    x1 <- x$x1
    x2 <- x$x2
    x3 <- x$x3
    rm(x)
    data_mb <- as.numeric(utils::object.size(counts) + 3 * utils::object.size(x1)) / 2^20
    t <- system.time(f <- latpos(counts ~ x1 + x2 + x3))[["elapsed"]]
  }
  peak <- status_mb("VmHWM")
  saveRDS(list(seconds = t, loglik = f$loglik, base_mb = base, data_mb = data_mb,
               peak_mb = peak, beyond_mb = peak - base - data_mb), cfg$out)
}

if (length(child)) {
  cfg <- readRDS(child)
  if (cfg$job == "counts") run_counts(cfg) else run_fit(cfg)
  quit(save = "no")
}

# ---- the driver -------------------------------------------------------------------

local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  source(file.path(dirname(normalizePath(file[1])), "common.R"))
})
scalora_packages(c("nnet", "MASS", real_packages))
self <- normalizePath(file.path(scalora_root(), "bench", "shapes.R"))
max_M <- as.numeric(bench_arg("max-M", "1e6"))
Ns <- as.integer(strsplit(bench_arg("N", "4,8,20,50"), ",")[[1]])
ints <- switch(bench_arg("intercepts", "both"), both = c(FALSE, TRUE), yes = TRUE, no = FALSE)
parts <- strsplit(bench_arg("parts", "shapes,real,counts"), ",")[[1]]
runs <- as.integer(bench_arg("runs", "3"))
counts_M <- as.numeric(bench_arg("counts-M", "1e7"))
Ms <- as.numeric(strsplit(bench_arg("M", "1e3,1e4,1e5,1e6"), ",")[[1]])
Ms <- Ms[Ms <= max_M]
methods <- union("latpos", intersect(strsplit(bench_arg("methods", "latpos,multinom,rrvglm"), ",")[[1]],
                     c("multinom", if (requireNamespace("VGAM", quietly = TRUE)) "rrvglm")))
dir <- tempfile("shapes-bench")
dir.create(dir)
options(width = 200)

# One fit in a child process with one BLAS thread; NULL, with the reason
# as its attribute "failed", when it fails or outlives `limit` seconds.
run_child <- function(cfg, limit) {
  cfg$root <- scalora_root()
  cfg$out <- tempfile("out", dir, ".rds")
  cfg_file <- tempfile("cfg", dir, ".rds")
  log <- tempfile("log", dir, ".txt")
  saveRDS(cfg, cfg_file)
  status <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c(shQuote(self), paste0("--child=", shQuote(cfg_file))),
    stdout = log, stderr = log,
    env = c("OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1", "MKL_NUM_THREADS=1"),
    timeout = limit))
  if (status == 0 && file.exists(cfg$out)) return(readRDS(cfg$out))
  why <- if (status == 124) sprintf("over %g s", limit)
         else sub("^Error[^:]*: *", "", grep("^Error", readLines(log), value = TRUE)[1])
  structure(list(), failed = why)
}

# The methods in turn, `runs` times each (rrvglm() once where a run takes
# over a minute, not at all where `skip`); each method's run of median time.
fit_shape <- function(cfg, label, skip = character(0)) {
  got <- list()
  for (r in seq_len(runs)) for (m in setdiff(methods, skip)) {
    if (m == "rrvglm" && r > 1L && !isTRUE(got[[m]][[1L]]$seconds <= 60))
      next
    res <- run_child(c(cfg, list(job = "fit", method = m)), if (m == "rrvglm") 300 else 3600)
    got[[m]] <- c(got[[m]], list(res))
  }
  best <- lapply(got, function(rs) {
    ok <- Filter(function(x) is.null(attr(x, "failed")), rs)
    if (!length(ok)) return(rs[[1L]])
    ok[[order(vapply(ok, function(x) x$seconds, 0))[(length(ok) + 1L) %/% 2L]]]
  })
  for (m in names(best)) if (!is.null(attr(best[[m]], "failed"))) {
    if (m == "latpos") stop("the latpos() fit of ", label, " failed: ", attr(best[[m]], "failed"))
    cat(sprintf("  %-28s %s: %s\n", label, m, attr(best[[m]], "failed")))
    best[m] <- list(NULL)
  }
  lp <- best$latpos
  mn <- best$multinom
  rv <- best$rrvglm
  tol <- 1e-6 * abs(lp$loglik)
  gap <- if (!is.null(rv) && cfg$intercepts %in% TRUE) rv$loglik - lp$loglik
  check <- c(if (!is.null(mn) && mn$loglik < lp$loglik - tol) "multinom BELOW",
             if (length(gap) && !is.finite(gap)) "rrvglm without a log-likelihood"
             else if (length(gap) && abs(gap) > tol)
               sprintf("rrvglm %s by %.3g", if (gap > 0) "HIGHER" else "lower", abs(gap)),
             if (!isTRUE(lp$converged)) "latpos not converged")
  cat(sprintf("  %-28s latpos %8.3f s  multinom %8.3f s  rrvglm %s\n", label, lp$seconds,
              if (is.null(mn)) NA else mn$seconds,
              if ("rrvglm" %in% skip) "skipped" else if (is.null(rv)) "none"
              else sprintf("%.3f s", rv$seconds)))
  data.frame(latpos_s = lp$seconds, multinom_s = if (is.null(mn)) NA else mn$seconds,
             rrvglm_s = if (is.null(rv)) NA else rv$seconds,
             multinom_over_latpos = if (is.null(mn)) NA else mn$seconds / lp$seconds,
             rrvglm_over_latpos = if (is.null(rv)) NA else rv$seconds / lp$seconds,
             q = lp$q, iterations = lp$iterations, s_per_iter = lp$s_per_iter,
             iteration_s = lp$iteration_s, latpos_MB = lp$peak_mb,
             multinom_MB = if (is.null(mn)) NA else mn$peak_mb, data_MB = lp$data_mb,
             loglik = lp$loglik, check = if (length(check)) paste(check, collapse = "; ") else "ok")
}

verdict <- function(ok) if (is.na(ok)) "not measured" else if (ok) "met" else "NOT MET"
shown <- function(tab, digits = 3) {
  for (v in names(tab)) if (is.double(tab[[v]])) tab[[v]] <- signif(tab[[v]], digits)
  tab
}

targets <- character(0)

if ("shapes" %in% parts) {
  cat("shapes (each fit in a process of its own)\n")
  rows <- list()
  slow_rrvglm <- character(0)  # N and intercepts where rrvglm() ran out of time
  for (M in Ms) for (N in Ns) for (int in ints) {
    key <- paste(N, int)
    label <- sprintf("M = %g, N = %d, %s", M, N, if (int) "intercepts" else "no intercepts")
    if (!int && N - 1 < 5) {
      cat(sprintf("  %-28s not identified without intercepts (N - 1 < K(K+3)/2)\n", label))
      next
    }
    file <- file.path(dir, sprintf("shape-%g-%d-%d.rds", M, N, int))
    saveRDS(simulate_shape(M, N, int), file, compress = FALSE)
    r <- fit_shape(list(data = file, intercepts = int), label,
                   skip = if (key %in% slow_rrvglm) "rrvglm")
    if ("rrvglm" %in% methods && !isTRUE(r$rrvglm_s <= 300)) slow_rrvglm <- union(slow_rrvglm, key)
    unlink(file)
    rows[[length(rows) + 1L]] <- cbind(data.frame(M = M, N = N, intercepts = int), r)
  }
  tab <- do.call(rbind, rows)
  cat("\n")
  print(shown(tab), row.names = FALSE)

  cat("\nthe evaluations of one iteration against N at fixed M (seconds)\n")
  growth <- list()
  for (int in ints) for (M in Ms) {
    s <- tab[tab$M == M & tab$intercepts == int, ]
    if (nrow(s) < 2L) next
    first <- s[which.min(s$N), ]
    last <- s[which.max(s$N), ]
    # q^2 of the model's N K + p K parameters, N q^2 the kernel's cost
    qq <- function(N) (2 * N + 6)^2
    g <- last$iteration_s / first$iteration_s
    at_N <- stats::setNames(s$iteration_s[match(Ns, s$N)], paste0("N", Ns))
    growth[[length(growth) + 1L]] <- data.frame(
      intercepts = int, M = M, t(at_N), growth = g, q2_growth = qq(last$N) / qq(first$N),
      Nq2_growth = last$N * qq(last$N) / (first$N * qq(first$N)), check.names = FALSE)
    targets <- c(targets, sprintf(
      "per iteration, N = %d to %d at M = %g, %s: grows %.1f times, q^2 %.1f times: %s",
      first$N, last$N, M, if (int) "intercepts" else "no intercepts", g,
      qq(last$N) / qq(first$N), verdict(g <= qq(last$N) / qq(first$N))))
  }
  if (length(growth)) print(shown(do.call(rbind, growth)), row.names = FALSE)

  for (i in seq_len(nrow(tab))) {
    t <- tab[i, ]
    if (t$M < 1e4) next
    need <- if (t$M >= 1e5 && t$N <= 20) 2 else if (t$M >= 1e5 && t$N >= 50) 1.5 else 1
    targets <- c(targets, sprintf("multinom / latpos at M = %g, N = %d, %s: %.2f (target >= %g): %s",
                                  t$M, t$N, if (t$intercepts) "intercepts" else "no intercepts",
                                  t$multinom_over_latpos, need,
                                  verdict(t$multinom_over_latpos >= need)))
  }
}

if ("real" %in% parts) {
  cat("\nreal data sets (each fit in a process of its own)\n")
  rows <- list()
  for (nm in real_sets) {
    pkg <- real_packages[nm]
    if (!is.na(pkg) && !requireNamespace(pkg, quietly = TRUE)) {
      cat(sprintf("  %-14s needs the package %s\n", nm, pkg))
      next
    }
    rd <- real_data(nm)
    r <- fit_shape(list(real = nm, intercepts = rd$intercepts), nm)
    rows[[length(rows) + 1L]] <- cbind(
      data.frame(data = nm, rows = nrow(rd$d), formula = deparse(rd$f), weights = !is.null(rd$w),
                 intercepts = rd$intercepts), r[setdiff(names(r), "iteration_s")])
    targets <- c(targets, sprintf("multinom / latpos on %s: %.3f (target >= 0.5): %s", nm,
                                  r$multinom_over_latpos, verdict(r$multinom_over_latpos >= 0.5)))
  }
  cat("\n")
  print(shown(do.call(rbind, rows)), row.names = FALSE)
}

if ("counts" %in% parts && counts_M > 0) {
  cat(sprintf("\ncount-matrix responses of %g x 6 (each fit in a process of its own)\n", counts_M))
  files <- count_files(counts_M, dir)
  rows <- list()
  for (model in c("known", "covariates")) {
    r <- run_child(list(job = "counts", model = model, files = files), 3600)
    if (is.null(r)) stop("the count-matrix fit of the ", model, " model failed")
    f <- if (model == "known") "counts ~ 1, positions = B" else "counts ~ x1 + x2 + x3"
    rows[[length(rows) + 1L]] <- data.frame(formula = f, seconds = r$seconds, data_MB = r$data_mb,
                                            before_MB = r$base_mb, peak_MB = r$peak_mb,
                                            beyond_data_MB = r$beyond_mb,
                                            beyond_over_data = r$beyond_mb / r$data_mb)
    targets <- c(targets, sprintf("%s at %g rows holds %.2f times the data beyond it (target <= 1): %s",
                                  f, counts_M, r$beyond_mb / r$data_mb,
                                  verdict(r$beyond_mb <= r$data_mb)))
  }
  unlink(files)
  print(shown(do.call(rbind, rows)), row.names = FALSE)
}

cat("\ntargets\n")
cat(paste0("  ", if (length(targets)) targets else "none measured", "\n"), sep = "")
unlink(dir, recursive = TRUE)
