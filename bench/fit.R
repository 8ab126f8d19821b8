# latpos() at M = 10^4 .. 10^7 observations, on one core and on a PSOCK
# cluster (made with useXDR = FALSE, as for any cluster whose machines share
# their byte order), side by side with optim() (BFGS, analytic gradient) on a
# vectorised plain-R likelihood of the same model and with nnet::multinom(),
# the larger unconstrained logit, both up to M = 10^6; then a factor-only
# model of 10^6 observations with and without collapsing. Every fit runs in a
# fresh R process of its own, so that its peak resident memory (VmHWM) is its
# own; the data are simulated once and read by each process.
#
#   Rscript bench/fit.R [--max-M=1e6] [--workers=4]
#
# For each fit: seconds, iterations and seconds per iteration; after the fit,
# the evaluations of one iteration on the same chunks, timed whole and in the
# kernels themselves (by wrapping them) in the same pass, whose ratio a
# change in the core's speed does not move; the data's size in R
# (object.size) and the process's peak resident memory; and the fit's own
# account of its evaluations' time (on a cluster, the slowest and the average
# worker's computing in them). Log-likelihoods are checked before anything
# is timed, at M = 10^4, and again for every timed fit.

local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  source(file.path(dirname(normalizePath(file[1])), "child.R"))
})
child <- child_config()
arg <- function(name, default) as.numeric(bench_arg(name, default))

# ---- the data ---------------------------------------------------------------

# Six categories on a ring at distances 0.6 .. 2.4 from the origin (so that
# the quadratic term identifies them), observations placed by three numeric
# covariates through Gamma, at known positions, or by three factors.
truth <- local({
  r <- c(0.6, 1.2, 1.8, 2.4, 1.5, 0.9)
  ang <- 2 * pi * (0:5) / 6
  list(A = cbind(r * cos(ang), r * sin(ang)),
       Gamma = matrix(c(0.8, 0.3, -0.4, 0, 0.7, 0.5), 3, 2),
       Gamma_f = matrix(c(0.9, -0.7, 0.4, 1.1, -0.5, 0.8, -1.2, 0.6, 1.0,
                          -0.3, 0.9, 0.5, -0.8, 1.2, -0.6, 0.3, -1.0, 0.7), 9, 2))
})

# Category draws for rows B of the latent space.
draw <- function(B, A) {
  E <- matrix(0, nrow(B), nrow(A))
  for (j in seq_len(nrow(A))) E[, j] <- exp(-0.5 * ((B[, 1] - A[j, 1])^2 + (B[, 2] - A[j, 2])^2))
  cp <- E / rowSums(E)
  for (j in 2:ncol(cp)) cp[, j] <- cp[, j - 1L] + cp[, j]
  1L + as.integer(rowSums(stats::runif(nrow(B)) > cp))
}

# A data frame (and the positions, for the known model), made 10^6 rows at a
# time so that simulating 10^7 takes little more memory than the result.
simulate <- function(model, M, seed = 1) {
  set.seed(seed)
  y <- integer(M)
  cols <- switch(model, covariates = c("x1", "x2", "x3"), known = character(0),
                 factors = c("f1", "f2", "f3"))
  X <- lapply(cols, function(v) if (model == "factors") integer(M) else numeric(M))
  names(X) <- cols
  B <- if (model == "known") matrix(0, M, 2)
  for (lo in seq(1, M, by = 1e6)) {
    idx <- lo:min(M, lo + 1e6 - 1)
    m <- length(idx)
    if (model == "known") {
      Bi <- matrix(stats::rnorm(2 * m, sd = 1.2), m)
      B[idx, ] <- Bi
    } else if (model == "covariates") {
      Z <- matrix(stats::rnorm(3 * m), m)
      for (k in 1:3) X[[k]][idx] <- Z[, k]
      Bi <- Z %*% truth$Gamma
    } else {
      F <- sapply(3:5, function(l) sample.int(l, m, TRUE))
      for (k in 1:3) X[[k]][idx] <- F[, k]
      Z <- cbind(outer(F[, 1], 2:3, "=="), outer(F[, 2], 2:4, "=="), outer(F[, 3], 2:5, "=="))
      Bi <- Z %*% truth$Gamma_f
    }
    y[idx] <- draw(Bi, truth$A)
  }
  if (model == "factors") X <- lapply(X, function(f) factor(letters[f], levels = letters[1:max(f)]))
  d <- data.frame(y = factor(letters[y], levels = letters[1:6]))
  for (v in cols) d[[v]] <- X[[v]]
  list(d = d, B = B)
}

# ---- the competitors ----------------------------------------------------------

# The log-likelihood of the model in its unconstrained form (all of A, N x K,
# and Gamma, p x K; or A alone at known positions B) and its gradient, by
# vectorised operations on M x N matrices; fn and gr share the work done at
# the same parameters, as optim() calls them in turn.
plain_likelihood <- function(y, Z = NULL, B = NULL, N = 6L, K = 2L) {
  M <- length(y)
  p <- if (is.null(B)) ncol(Z) else 0L
  cell <- cbind(seq_len(M), y)
  last <- NULL
  state <- function(par) {
    if (!is.null(last) && identical(last$par, par)) return(last)
    A <- matrix(par[seq_len(N * K)], N, K)
    G <- if (p) matrix(par[N * K + seq_len(p * K)], p, K)
    Bi <- if (p) Z %*% G else B
    eta <- matrix(0, M, N)
    for (k in seq_len(K)) eta <- eta - 0.5 * (Bi[, k] - rep(A[, k], each = M))^2
    top <- eta[, 1L]
    for (j in 2:N) top <- pmax(top, eta[, j])
    E <- exp(eta - top)
    s <- rowSums(E)
    last <<- list(par = par, A = A, B = Bi, P = E / s, ll = sum(eta[cell] - top - log(s)))
    last
  }
  # d ll / d eta = Y - P = R; d eta / d A_j = B_i - A_j; d eta / d Gamma =
  # z_i (A_j - B_i)', whose B_i part drops out since the rows of R sum to 0
  grad <- function(par) {
    st <- state(par)
    R <- -st$P
    R[cell] <- R[cell] + 1
    gA <- crossprod(R, st$B) - colSums(R) * st$A
    c(gA, if (p) crossprod(Z, R %*% st$A))
  }
  list(fn = function(par) state(par)$ll, gr = grad)
}

# A fit by each method, returning its log-likelihood and counts.
fit_with <- function(method, model, d, B, workers, collapse) {
  if (method == "latpos") {
    # all the workers are on this machine, so that the data and the sums may
    # travel in its own byte order rather than XDR's (stopped by the caller)
    cl <- if (workers > 0) parallel::makePSOCKcluster(workers, useXDR = FALSE)
    ctl <- latpos_control(cluster = cl, collapse = collapse)
    run <- function(dd, BB) switch(model,
      covariates = latpos(y ~ x1 + x2 + x3, data = dd, control = ctl),
      known = latpos(y ~ 1, data = dd, positions = BB, control = ctl),
      factors = latpos(y ~ f1 + f2 + f3, data = dd, control = ctl))
    # a small fit first, with or without workers, so that the timed fits do
    # not pay for loading scalora (on the workers too) and its first calls
    invisible(run(d[1:2000, , drop = FALSE], if (!is.null(B)) B[1:2000, ]))
    return(list(run = function() run(d, B), cluster = cl))
  }
  if (method == "multinom") {
    if (model == "known") d <- data.frame(y = d$y, b1 = B[, 1], b2 = B[, 2])
    f <- if (model == "known") y ~ b1 + b2 else y ~ x1 + x2 + x3
    return(list(run = function() nnet::multinom(f, data = d, trace = FALSE, maxit = 1000)))
  }
  # optim from the truth disturbed, in the unconstrained parameters
  set.seed(2)
  par0 <- c(truth$A, if (model == "covariates") truth$Gamma)
  par0 <- par0 + stats::rnorm(length(par0), sd = 0.2)
  list(run = function() {
    Z <- if (model == "covariates") scale(as.matrix(d[c("x1", "x2", "x3")]), scale = FALSE)
    pl <- plain_likelihood(as.integer(d$y), Z = Z, B = if (model == "known") B)
    stats::optim(par0, pl$fn, pl$gr, method = "BFGS",
                 control = list(fnscale = -1, reltol = 1e-10, maxit = 5000))
  })
}

loglik_of <- function(method, f)
  switch(method, latpos = f$loglik, multinom = as.numeric(stats::logLik(f)), optim = f$value)

# ---- one configuration in a process of its own --------------------------------

# The kernels' time in one iteration of the fit on the same chunks: the
# evaluations an iteration makes (the score, or the score without the
# information and the information on the sample), with every kernel (and
# the structured information, which takes the information kernel's place
# on large chunks) wrapped in a timer. Returns the kernels' seconds and the
# pass's own.
kernel_floor <- function(fit, d, B, model) {
  ns <- asNamespace("scalora")
  y <- d$y
  x <- switch(model, covariates = as.list(d[c("x1", "x2", "x3")]), known = B, NULL)
  if (is.null(x)) return(c(kernels = NA, pass = NA))
  u <- ns$make_units(y, x, NULL, nlevels(y))
  u$centre <- fit$covariate_centre
  ev <- ns$local_evaluator(u, fit$layout, fit$chunk_size, ns$information_sample(u$M))
  psi <- fit$coefficients
  spent <- 0
  # the structured information (information.R) counts with the kernels:
  # on large chunks it does the work latpos_XWX does on small ones; so does
  # the log-likelihood over the observed cells of a one-hot response, which
  # gives ll_p's sum (chunk.R)
  kernels <- c("latpos_p", "ll_p", "latpos_resid", "latpos_XWX", "d_eta_d_phi",
               "d_eta_d_phibeta", "chunk_information", "observed_loglik")
  plain <- mget(kernels, envir = ns)
  for (k in kernels) {
    timed <- local({
      f <- plain[[k]]
      function(...) {
        t <- proc.time()[["elapsed"]]
        on.exit(spent <<- spent + proc.time()[["elapsed"]] - t)
        f(...)
      }
    })
    utils::assignInNamespace(k, timed, "scalora")
  }
  on.exit(for (k in kernels) utils::assignInNamespace(k, plain[[k]], "scalora"))
  # three passes, each timed whole and in its kernels at once, so that a
  # change in the speed of the core between the two cannot move their ratio
  passes <- vapply(1:3, function(i) {
    spent <<- 0
    t0 <- proc.time()[["elapsed"]]
    one_iteration(ev, psi)
    c(kernels = spent, pass = proc.time()[["elapsed"]] - t0)
  }, c(kernels = 0, pass = 0))
  c(kernels = stats::median(passes["kernels", ]), pass = stats::median(passes["pass", ]),
    over = stats::median(passes["pass", ] / passes["kernels", ]))
}

run_child <- function(cfg) {
  root <- cfg$root
  load_scalora(root)
  s <- readRDS(cfg$data)
  d <- s$d
  B <- s$B
  rm(s)
  data_mb <- as.numeric(utils::object.size(d) + if (!is.null(B)) utils::object.size(B) else 0) / 2^20
  job <- fit_with(cfg$method, cfg$model, d, B, cfg$workers, cfg$collapse)
  times <- numeric(0)
  clocks <- list()  # latpos(): the evaluations' time in each fit
  repeat {
    # each fit from a collected heap, so that the peak is one fit's, not
    # that of one fit beside the last one's garbage
    f <- NULL
    gc(FALSE)
    t <- system.time(f <- job$run())[["elapsed"]]
    times <- c(times, t)
    if (cfg$method == "latpos") clocks[[length(clocks) + 1L]] <- f$evaluation_time
    if (sum(times) > 6 || length(times) == 5) break
  }
  peak <- status_mb("VmHWM")
  mid <- order(times)[(length(times) + 1L) %/% 2L]  # the fit of the median time
  out <- list(seconds = times[mid], loglik = loglik_of(cfg$method, f),
              data_mb = data_mb, peak_mb = peak, iterations = NA_real_,
              per_iteration = NA_real_, kernels = NA_real_, pass = NA_real_, over = NA_real_,
              worker_peak_mb = NA_real_, eval_s = NA_real_, slowest_s = NA_real_,
              average_s = NA_real_)
  if (cfg$method == "latpos") {
    out$eval_s <- clocks[[mid]][["elapsed"]]
    out$slowest_s <- clocks[[mid]][["slowest"]]
    out$average_s <- clocks[[mid]][["average"]]
    out$iterations <- f$iterations
    h <- f$history$seconds[-1L]
    if (!is.null(job$cluster)) {
      out$worker_peak_mb <- max(unlist(parallel::clusterCall(job$cluster, status_mb, "VmHWM")))
      parallel::stopCluster(job$cluster)
    }
    else if (cfg$model != "factors") {
      kf <- kernel_floor(f, d, B, cfg$model)
      out$kernels <- kf[["kernels"]]
      out$pass <- kf[["pass"]]
      out$over <- kf[["over"]]
    }
    out$per_iteration <- if (length(h)) stats::median(h) else out$pass
  } else if (cfg$method == "optim") {
    out$iterations <- f$counts[["gradient"]]
    out$per_iteration <- out$seconds / f$counts[["gradient"]]
  }
  saveRDS(out, cfg$out)
}

# A fixed single-threaded job (the evaluations of one iteration on 2^17
# observations), for the speed of the core it runs on.
probe_core <- function(root) {
  load_scalora(root)
  s <- simulate("covariates", 2^17)
  fit <- latpos(y ~ x1 + x2 + x3, data = s$d[1:5000, ])
  ns <- asNamespace("scalora")
  X <- as.matrix(s$d[c("x1", "x2", "x3")])
  u <- ns$make_units(s$d$y, X, NULL, 6L, colMeans(X))
  job <- function() ns$eval_units(u, fit$chunk_size, coef(fit), fit$layout, "score")
  job()
  cat(system.time(for (i in 1:2) job())[["elapsed"]], "\n")
}

if (length(child)) {
  run_child(readRDS(child))
  quit(save = "no")
}
if ("--probe" %in% commandArgs(TRUE)) {
  probe_core(sub("^--root=", "", grep("^--root=", commandArgs(TRUE), value = TRUE)))
  quit(save = "no")
}

# ---- the driver -----------------------------------------------------------------

local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  source(file.path(dirname(normalizePath(file[1])), "common.R"))
})
self <- normalizePath(file.path(scalora_root(), "bench", "fit.R"))
max_M <- arg("max-M", 1e7)
workers <- arg("workers", 4)
grid <- 10^(4:7)
grid <- grid[grid <= max_M]
dir <- tempfile("fit-bench")
dir.create(dir)

data_file <- function(model, M) {
  file <- file.path(dir, sprintf("%s-%g.rds", model, M))
  if (!file.exists(file)) {
    s <- simulate(model, M)
    saveRDS(s, file, compress = FALSE)
  }
  file
}

run <- function(method, model, M, workers = 0, collapse = NA) {
  cfg <- list(root = scalora_root(), data = data_file(model, M), method = method,
              model = model, workers = workers, collapse = collapse,
              out = tempfile("out", dir, ".rds"))
  cfg_file <- tempfile("cfg", dir, ".rds")
  saveRDS(cfg, cfg_file)
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(self), paste0("--child=", shQuote(cfg_file))))
  if (status != 0) stop(sprintf("the %s fit of the %s model at M = %g failed", method, model, M))
  r <- readRDS(cfg$out)
  cat(sprintf("  %-8s %-10s M = %-6g workers %d: %8.2f s\n", method, model, M, workers,
              r$seconds))
  data.frame(model = model, method = method, M = M, workers = workers,
             collapse = collapse, seconds = r$seconds, iterations = r$iterations,
             s_per_iter = r$per_iteration, kernel_s_per_iter = r$kernels,
             pass_s = r$pass, pass_over_kernels = r$over,
             loglik = r$loglik, data_MB = r$data_mb, peak_MB = r$peak_mb,
             peak_over_data = r$peak_mb / r$data_mb, worker_peak_MB = r$worker_peak_mb,
             eval_s = r$eval_s, slowest_s = r$slowest_s, average_s = r$average_s)
}

# Agreement before anything is timed: at M = 10^4, latpos() and optim() reach
# the same maximum of the same model, multinom()'s larger model at least as
# high a one; the factor model collapsed and not.
agree <- function(a, b, tol) abs(a - b) <= tol * abs(b)
cat("checking the log-likelihoods at M = 10^4\n")
for (model in c("covariates", "known")) {
  s <- readRDS(data_file(model, 1e4))
  ll <- vapply(c("latpos", "optim", "multinom"), function(m)
    loglik_of(m, fit_with(m, model, s$d, s$B, 0, NA)$run()), 0)
  cat(sprintf("  %-10s latpos %.6f  optim %.6f  multinom %.6f\n", model, ll[1], ll[2], ll[3]))
  if (!agree(ll[["latpos"]], ll[["optim"]], 1e-8) || ll[["latpos"]] < ll[["optim"]] - 1e-6)
    stop("latpos() and optim() disagree on the ", model, " model")
  if (ll[["multinom"]] < ll[["latpos"]] - 1e-6)
    stop("multinom() falls below latpos() on the ", model, " model")
}
s <- readRDS(data_file("factors", 1e4))
ll_f <- vapply(c(TRUE, FALSE), function(cl) fit_with("latpos", "factors", s$d, NULL, 0, cl)$run()$loglik, 0)
if (!agree(ll_f[1], ll_f[2], 1e-10)) stop("collapsed and plain factor fits disagree")
cat(sprintf("  factors    collapsed %.6f  plain %.6f\n\n", ll_f[1], ll_f[2]))
rm(s)

# The fit of the median time of several.
median_run <- function(runs) runs[[order(vapply(runs, function(r) r$seconds, 0))[(length(runs) + 1L) %/% 2L]]]

cat("timing (each fit in a process of its own)\n")
rows <- list()
for (model in c("covariates", "known")) for (M in grid) {
  if (M == 1e6) {
    # one core and the cluster in turn, three times: the median of each
    pairs <- lapply(1:3, function(i) list(run("latpos", model, M), run("latpos", model, M, workers)))
    rows[[length(rows) + 1L]] <- median_run(lapply(pairs, `[[`, 1L))
    rows[[length(rows) + 1L]] <- median_run(lapply(pairs, `[[`, 2L))
  } else {
    rows[[length(rows) + 1L]] <- run("latpos", model, M)
    rows[[length(rows) + 1L]] <- run("latpos", model, M, workers)
  }
  if (M <= 1e6) {
    rows[[length(rows) + 1L]] <- run("optim", model, M)
    rows[[length(rows) + 1L]] <- run("multinom", model, M)
  }
}
Mf <- min(1e6, max_M)
rows[[length(rows) + 1L]] <- run("latpos", "factors", Mf, collapse = TRUE)
rows[[length(rows) + 1L]] <- run("latpos", "factors", Mf, collapse = FALSE)
tab <- do.call(rbind, rows)

# every timed fit agrees with the others of its data
tab$check <- NA_character_
for (i in seq_len(nrow(tab))) {
  ref <- tab[tab$model == tab$model[i] & tab$M == tab$M[i] & tab$method == "latpos" &
               tab$workers == 0, ][1L, ]
  tab$check[i] <- switch(tab$method[i],
    latpos = if (agree(tab$loglik[i], ref$loglik, 1e-9)) "ok" else "DIFFERS",
    optim = if (agree(tab$loglik[i], ref$loglik, 1e-8)) "ok" else "DIFFERS",
    multinom = if (tab$loglik[i] >= ref$loglik - 1e-6) "ok (>=)" else "BELOW")
}

cat("\n")
options(width = 250)
shown <- tab
for (v in c("seconds", "s_per_iter", "kernel_s_per_iter", "pass_s", "pass_over_kernels",
            "data_MB", "peak_MB",
            "peak_over_data", "worker_peak_MB", "eval_s", "slowest_s", "average_s"))
  shown[[v]] <- signif(shown[[v]], 3)
shown$loglik <- sprintf("%.4f", shown$loglik)
print(shown, row.names = FALSE)

# ---- ratios -------------------------------------------------------------------------

pick <- function(model, method, M, workers = 0, collapse = NA)
  tab[tab$model == model & tab$method == method & tab$M == M & tab$workers == workers &
        (is.na(collapse) | (!is.na(tab$collapse) & tab$collapse == collapse)), ][1L, ]
cat("\nratios\n")
for (model in c("covariates", "known")) {
  M <- min(1e6, max_M)
  lp <- pick(model, "latpos", M)
  cat(sprintf("  %-10s M = %g, one core: optim / latpos %.1f (target >= 10), multinom / latpos %.1f (target >= 5)\n",
              model, M, pick(model, "optim", M)$seconds / lp$seconds,
              pick(model, "multinom", M)$seconds / lp$seconds))
  for (Mi in grid)
    cat(sprintf("  %-10s M = %-6g one core / %d workers %.2f (target >= 3 at 10^6)\n", model, Mi,
                workers, pick(model, "latpos", Mi)$seconds / pick(model, "latpos", Mi, workers)$seconds))
  # where the cluster's time goes: the fitting session's own work (the fit
  # less its evaluations), the evaluations' round trips, and the workers'
  # computing, whose average against one core's evaluations is how well the
  # work divides and whose slowest against its average what unequal workers
  # cost
  for (Mi in grid[grid >= 1e5]) {
    one <- pick(model, "latpos", Mi)
    cl <- pick(model, "latpos", Mi, workers)
    cat(sprintf(paste("  %-10s M = %-6g one core: fit %.2f s, evaluations %.2f s, the rest %.2f s;",
                      "%d workers: fit %.2f s, evaluations %.2f s, the rest %.2f s;",
                      "in the evaluations the slowest worker computes %.2f s, the average one %.2f s:",
                      "the work divides %.2f times, the slowest worker takes %.2f times the average\n"),
                model, Mi, one$seconds, one$eval_s, one$seconds - one$eval_s, workers, cl$seconds,
                cl$eval_s, cl$seconds - cl$eval_s, cl$slowest_s, cl$average_s,
                one$eval_s / cl$average_s, cl$slowest_s / cl$average_s))
  }
  for (Mi in grid[grid >= 1e5]) {
    r <- pick(model, "latpos", Mi)
    cat(sprintf(paste("  %-10s M = %-6g seconds per iteration %.3f, per 10^6 observations %.3f;",
                      "an iteration's evaluations %.3f s over their kernels' %.3f s: %.2f (target <= 2)\n"),
                model, Mi, r$s_per_iter, r$s_per_iter / Mi * 1e6, r$pass_s, r$kernel_s_per_iter,
                r$pass_over_kernels))
  }
  Mt <- max(grid)
  r <- pick(model, "latpos", Mt)
  cat(sprintf("  %-10s M = %g peak resident memory %.0f MB over the data's %.0f MB: %.2f (target <= 2)\n",
              model, Mt, r$peak_MB, r$data_MB, r$peak_over_data))
}
fc <- pick("factors", "latpos", Mf, collapse = TRUE)
fp <- pick("factors", "latpos", Mf, collapse = FALSE)
cat(sprintf("  factors    M = %g plain / collapsed: %.1f in time, %.2f in peak memory\n", Mf,
            fp$seconds / fc$seconds, fp$peak_MB / fc$peak_MB))

# The speed of each core alone, where taskset can pin a process to one: the
# same job timed on each in turn. A cluster's evaluation waits for its
# slowest worker, so that cores of unequal speed hold its ratio to one core
# below the number of workers.
if (nzchar(Sys.which("taskset"))) {
  cores <- seq_len(parallel::detectCores()) - 1L
  probe <- vapply(cores, function(k) {
    out <- system2("taskset", c("-c", k, file.path(R.home("bin"), "Rscript"), shQuote(self),
                                "--probe", paste0("--root=", shQuote(scalora_root()))),
                   stdout = TRUE)
    as.numeric(utils::tail(out, 1L))
  }, 0)
  cat(sprintf(paste("\ncore speeds: the same job on each of %d cores alone took %.2f .. %.2f s",
                    "(median %.2f): the slowest takes %.2f times as long as the fastest\n"),
              length(cores), min(probe), max(probe), stats::median(probe), max(probe) / min(probe)))
}
unlink(dir, recursive = TRUE)
