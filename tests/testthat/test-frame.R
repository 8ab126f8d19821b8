# The entry-point frame, seen through latpos_p (two numeric matrix arguments).

test_that("storage types are adopted by R's coercion table", {
  A <- matrix(c(0, 1), 2)
  B <- matrix(0, 1)
  expected <- latpos_p(A, B)
  cases <- list(
    integer = list(matrix(0:1, 2), matrix(0L, 1)),
    logical = list(matrix(c(FALSE, TRUE), 2), matrix(FALSE, 1)),
    raw = list(matrix(as.raw(0:1), 2), matrix(as.raw(0), 1))
  )
  for (nm in names(cases)) {
    expect_bits(latpos_p(cases[[nm]][[1]], cases[[nm]][[2]]), expected, label = nm)
  }
  expect_warning(z <- latpos_p(matrix(c(0 + 1i, 1), 2), B), "imaginary parts")
  expect_bits(z, expected)
  # NA of a logical or integer matrix stays NA after conversion: its row is NA
  expect_true(all(is.na(latpos_p(matrix(c(NA, TRUE), 2), B))))
  expect_true(all(is.na(latpos_p(matrix(c(0L, NA), 2), B))))
})

test_that("unusable arguments raise the frame's conditions", {
  nam <- "Rcpp::not_a_matrix"
  nc <- "Rcpp::not_compatible"
  ok <- matrix(0, 1, 1)
  cases <- list(
    list("double vector without dim", c(1, 2), nam, "not a matrix"),
    list("3-d array", array(0, c(1, 1, 1)), nam, "not a matrix"),
    list("integer vector", 1:2, nam, "not a matrix"),
    list("character matrix", matrix("a"), nc, "not compatible with requested type"),
    list("NULL", NULL, nc, "not compatible with requested type"),
    list("list", list(1), nc, "not compatible with requested type"),
    list("data frame", data.frame(a = 1), nc, "not compatible with requested type"),
    list("function", identity, nc, "not compatible with requested type"),
    list("environment", globalenv(), nc, "not compatible with requested type")
  )
  for (cs in cases) {
    e <- expect_kernel_error(latpos_p(cs[[2]], ok), cs[[3]], cs[[4]])
    expect_identical(names(unclass(e)), c("message", "call", "cppstack"))
    expect_null(e$cppstack)
    e <- expect_kernel_error(latpos_p(ok, cs[[2]]), cs[[3]], cs[[4]])
  }
})

test_that("a dim in ALTREP form, as unserialize() gives it, reads as a plain one", {
  B <- matrix(rnorm(30), 5, 6)
  alt <- unserialize(serialize(array(as.vector(B), 5:6), NULL))  # dim: a compact 5:6
  A <- matrix(rnorm(12), 2, 6)
  expect_bits(latpos_p(A, alt), latpos_p(A, B))
  expect_bits(latpos_p(alt, A), latpos_p(B, A))
  expect_null(latpos_p(matrix(0, 2, 5), alt))
})

test_that("the first unusable argument in adoption order decides the error", {
  expect_kernel_error(latpos_p(c(1, 2), "b"), "Rcpp::not_a_matrix", "not a matrix")
  expect_kernel_error(latpos_p("a", c(1, 2)), "Rcpp::not_compatible",
                      "not compatible with requested type")
  # shape disagreement is decided only after both adoptions
  expect_kernel_error(latpos_p(matrix(0, 1, 2), "b"), "Rcpp::not_compatible",
                      "not compatible with requested type")
})

test_that("the condition's call is the last of sys.calls() seen from the global environment", {
  f <- function() latpos_p(1, 2)
  e <- condition_of(f())
  expect_null(conditionCall(e))
  # under eval() in the global environment, sys.calls() there holds the eval
  outer <- quote(eval(quote(tryCatch(latpos_p(1, 2), error = function(e) e)), globalenv()))
  e <- eval(outer)
  expect_identical(conditionCall(e), outer)
})

test_that("errors are ordinary R errors: tryCatch, try and repeated calls", {
  expect_error(latpos_p("a", 1), "not compatible with requested type", fixed = TRUE,
               class = "Rcpp::not_compatible")
  expect_error(latpos_p(1, 1), class = "C++Error")
  r <- try(latpos_p(matrix(1), 1), silent = TRUE)
  expect_s3_class(r, "try-error")
  expect_identical(attr(r, "condition")$message, "not a matrix")
  # many failing calls in a row leave the process and later calls sound
  for (i in 1:200) condition_of(latpos_p("a", 1))
  expect_bits(latpos_p(matrix(0), matrix(0)), matrix(1))
})

test_that("an R error inside adoption stays an R error and leaves nothing behind", {
  op <- options(warn = 2)
  on.exit(options(op))
  e <- condition_of(latpos_p(matrix(1i, 1), matrix(0, 1)))
  expect_false(inherits(e, "C++Error"))
  expect_match(conditionMessage(e), "imaginary parts")
  options(op)
  expect_bits(latpos_p(matrix(0), matrix(0)), matrix(1))
})

test_that("results carry exactly dim, including zero extents", {
  cases <- list(c(0, 0, 0), c(0, 3, 2), c(3, 0, 2), c(2, 3, 0), c(1, 1, 1))
  for (cs in cases) {
    r <- latpos_p(matrix(0, cs[1], cs[3]), matrix(0, cs[2], cs[3]))
    expect_result_matrix(r, cs[1], cs[2])
  }
  named <- matrix(0, 2, 1, dimnames = list(c("a", "b"), "k"))
  attr(named, "extra") <- "x"
  class(named) <- c("mine", class(named))
  expect_result_matrix(latpos_p(named, named), 2, 2)
})

test_that("arguments are never modified, converted or not", {
  A <- matrix(c(0, 1, 2, 3), 2)
  B <- matrix(c(0.5, 1.5), 1)
  Ai <- matrix(0:3, 2)
  keep <- list(A, B, Ai)
  r <- latpos_p(A, B)
  r <- latpos_p(Ai, B)
  expect_identical(list(A, B, Ai), keep)
})

test_that("result cell counts beyond 2^31 - 1 are refused before allocation", {
  big <- matrix(0, 50000, 0)
  e <- expect_kernel_error(latpos_p(big, big), "std::length_error",
                           "50000 x 50000 = 2500000000 elements exceed the limit of 2^31 - 1")
  expect_result_matrix(latpos_p(big, matrix(0, 0, 0)), 50000, 0)
})
