# The frame's promise that no R error jumps over a live C++ object, held where
# R itself fails: a full vector heap, console output that cannot be written, a
# workspace that redefines sys.calls(), the library loaded without Rcpp. A
# broken promise kills the process or leaks memory for good, so each case runs
# in an R process of its own and reports on its standard output.

# Runs the lines `code` in a new R process (options `args`) that finds packages
# where this one does and has scalora attached (or, with attach = FALSE, only
# the path of its shared library in `so`). Gives the exit status and the
# printed lines.
run_child <- function(code, attach = TRUE, args = character()) {
  pkg <- find.package("scalora")
  so <- file.path(pkg, "libs", paste0("scalora", .Platform$dynlib.ext))
  script <- tempfile(fileext = ".R")
  # R CMD check's start-up file is for its own processes, not this one
  tests <- Sys.getenv("R_TESTS", unset = NA)
  Sys.setenv(R_TESTS = "")
  on.exit({
    unlink(script)
    if (is.na(tests)) Sys.unsetenv("R_TESTS") else Sys.setenv(R_TESTS = tests)
  })
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(c(dirname(pkg), .libPaths())), collapse = "")),
    if (attach) "suppressPackageStartupMessages(library(scalora))",
    sprintf("so <- %s", deparse(so)),
    code
  ), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c("--vanilla", args, shQuote(script)),
                                  stdout = TRUE, stderr = TRUE, timeout = 60))
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"), out = out)
}

# The process ran to its end, and `lines` are the last it printed.
expect_child <- function(res, lines) {
  ok <- res$status == 0L && identical(tail(res$out, length(lines)), lines)
  expect(ok, paste(c(sprintf("exit status %d; output:", res$status), res$out),
                   collapse = "\n"))
}

# The heap cases run in a small child: base R alone with the shared library
# loaded by dyn.load(), and a vector heap of 16 MB, so that each of the many
# full collections below is quick. The heap is capped at its present size, and
# squeeze(free, code) runs `code` with all but `free` of its cells taken by a
# filler, giving the value or, where R runs out, the error's message; the
# filler dies with the error, so R can handle it. `offset` is the least `free`
# at which the filler fits, so squeeze(offset + k, code) starts `code` with
# about k cells left (what the caller keeps alive moves it by a few), and
# stepping k one cell at a time makes a failure land on each allocation in
# turn. Whatever `code` uses is loaded before: a lazy-load promise cut short by
# the full heap would be restarted later with a warning.
heap_args <- c("--default-packages=NULL", "--min-vsize=16M")
heap_tools <- r"{
dyn.load(so)
kernel <- function(name, ...) .Call(name, ..., PACKAGE = "scalora")
cells <- function() gc()["Vcells", "used"]
limit <- gc()["Vcells", "gc trigger"]
invisible(mem.maxVSize(limit * 8 / 2^20))
squeeze <- function(free, code) {
  fill <- function(n) {
    filler <- numeric(n)
    code
  }
  tryCatch(fill(limit - cells() - free), error = conditionMessage)
}
invisible(squeeze(1000, stop("warming up")))
lo <- -256
offset <- 256
while (offset - lo > 1) {
  mid <- (lo + offset) %/% 2
  if (isTRUE(squeeze(mid, TRUE))) offset <- mid else lo <- mid
}
}"

test_that("a first call on a full heap leaves the later calls working", {
  # The first call makes the library's unwind token; that allocation, and each
  # one after it, meets an exhausted heap in turn.
  res <- run_child(attach = FALSE, args = heap_args, c(heap_tools, r"{
    A <- matrix(c(0, 1), 2)
    B <- matrix(0, 1)
    outcome <- vapply(-8:16, function(left) {
      reached <- FALSE
      r <- squeeze(offset + left, {
        reached <- TRUE
        kernel("latpos_p", A, B)
      })
      if (!reached) "no room" else if (is.character(r)) "failed" else "ok"
    }, "")
    stopifnot("failed" %in% outcome, outcome[length(outcome)] == "ok")
    mem.maxVSize(Inf)
    r <- kernel("latpos_p", A, B)
    stopifnot(identical(dim(r), c(2L, 1L)), isTRUE(all.equal(sum(r), 1)))
    cat("later calls work\n")
  }"))
  expect_child(res, "later calls work")
})

test_that("a dim read on a full heap releases the copies made before it", {
  # unserialize() gives back a dim of 2:3 as a compact sequence; reading it
  # must not allocate, or an error there would keep A's 4.8 MB copy for good.
  res <- run_child(attach = FALSE, args = heap_args, c(heap_tools, r"{
    A <- matrix(0L, 2e5, 3)
    B <- numeric(6)
    dim(B) <- 2:3
    saved <- serialize(B, NULL)
    invisible(kernel("latpos_p", A, unserialize(saved)))
    sweep_heap <- function() {
      for (left in 6e5 + -8:8) {
        B <- unserialize(saved)
        squeeze(offset + left, kernel("latpos_p", A, B))
      }
    }
    before <- cells()
    for (i in 1:2) sweep_heap()
    cat("retained", cells() - before < 1e5, "\n")
  }"))
  expect_child(res, "retained TRUE ")
})

test_that("console text that cannot be written releases the call's copies", {
  # Armadillo's error text for a Q beyond 65536 goes to a sink() whose text
  # connection cannot store it: the R error there must not keep P's copy.
  res <- run_child(r"{
    cells <- function() gc()["Vcells", "used"]
    failing_sink <- function() {
      e <- new.env()
      tc <- local(textConnection("txt", "w", local = TRUE), e)
      rm("txt", envir = e)
      lockEnvironment(e)
      sink(tc)
      tc
    }
    P <- matrix(0L, 1000, 1000)
    X <- matrix(0, 0, 65537)
    printing <- function() {
      tc <- failing_sink()
      on.exit({ sink(); close(tc) })
      tryCatch(latpos_XWX(X, P, matrix(0, 0, 0), numeric()), error = conditionMessage)
    }
    for (i in 1:4) {
      msg <- printing()
      if (i == 1) before <- cells()  # after what the first call loads for good
    }
    cat(msg, "\n")
    cat("retained", cells() - before < 1e5, "\n")
  }")
  expect_child(res, c("cannot add bindings to a locked environment ", "retained TRUE "))
})

test_that("a sys.calls() of the user's gives the call only from a list or pairlist", {
  res <- run_child(r"{
    show <- function() {
      e <- tryCatch(latpos_p("a", 1), error = function(e) e)
      cat(class(e)[1], deparse(conditionCall(e)), "\n")
    }
    attach(list(sys.calls = function() 0L), name = "masking")
    show()
    detach("masking")
    masks <- list(function() 1:3, function() "calls", function() quote(f(x)),
                  function() list(quote(f(1)), quote(g(2))),
                  function() pairlist(quote(f(1)), quote(h(3))), function() list())
    for (sys.calls in masks) show()
    sys.calls <- function() stop("no calls here")
    e <- tryCatch(latpos_p("a", 1), error = function(e) e)
    cat(class(e)[1], conditionMessage(e), "\n")
    rm(sys.calls)
    show()
    print(latpos_p(matrix(0), matrix(0))[1, 1])
  }")
  nc <- "Rcpp::not_compatible"
  expect_child(res, c(paste(nc, c("NULL", "NULL", "NULL", "NULL", "g(2)", "h(3)", "NULL"), ""),
                      "simpleError no calls here ", paste(nc, "NULL", ""), "[1] 1"))
})

test_that("loaded without Rcpp, the kernels still compute and raise their conditions", {
  res <- run_child(attach = FALSE, r"{
    dyn.load(so)
    cat("Rcpp loaded:", "Rcpp" %in% loadedNamespaces(), "\n")
    show <- function(expr) {
      e <- tryCatch(expr, error = function(e) e)
      cat(class(e), "|", conditionMessage(e), "|", is.null(e$cppstack), "\n")
    }
    for (i in 1:2) show(.Call("latpos_p", "a", 1, PACKAGE = "scalora"))
    show(.Call("latpos_p", 1:2, 1, PACKAGE = "scalora"))
    show(.Call("latpos_resid", matrix(0, 0, 1), matrix(0, 0, 1), matrix(0, 0, 1), 1,
               PACKAGE = "scalora"))
    print(.Call("latpos_p", matrix(0), matrix(0), PACKAGE = "scalora"))
  }")
  cls <- " C++Error error condition | "
  expect_child(res, c(
    "Rcpp loaded: FALSE ",
    rep(paste0("Rcpp::not_compatible", cls, "not compatible with requested type | TRUE "), 2),
    paste0("Rcpp::not_a_matrix", cls, "not a matrix | TRUE "),
    paste0("std::range_error", cls, "upper value must be greater than lower value | TRUE "),
    "     [,1]", "[1,]    1"))
})
