# The model frame and the rows of new data: one path for the fit and for its
# methods, so that fitted(), predict() and residuals() code the data as the
# fit did, however the fit was called.

s_f <- sim_latpos(N = 6, M = 240, covariates = c("x1", "f"), seed = 41)
d_f <- s_f$data
d_f$g <- factor(ifelse(d_f$x2 > 1.2, "top", as.character(d_f$f)))

test_that("without a kept model frame the methods rebuild the fit's, unused levels dropped", {
  # the subset leaves level "top" of g without rows
  kept <- latpos(y ~ x1 + g, data = d_f, subset = x2 < 1.2)
  rebuilt <- update(kept, model = FALSE)
  expect_null(rebuilt$model)
  expect_identical(levels(model.frame(rebuilt)$g), c("p", "q", "r"))
  expect_equal(fitted(rebuilt), fitted(kept))
  expect_equal(residuals(rebuilt, type = "pearson"), residuals(kept, type = "pearson"))
  expect_equal(predict(rebuilt, type = "positions"), predict(kept, type = "positions"))
  nd <- d_f[d_f$x2 < 1.2, ][1:5, ]
  expect_equal(predict(rebuilt, newdata = nd), predict(kept, newdata = nd))
})

test_that("new data without rows give no rows", {
  fit <- latpos(y ~ x1 + f, data = d_f)
  P <- predict(fit, newdata = d_f[0, ])
  expect_identical(dim(P), c(0L, 6L))
  expect_identical(colnames(P), letters[1:6])
  cls <- predict(fit, newdata = d_f[0, ], type = "class")
  expect_identical(cls, factor(character(), levels = letters[1:6]))
  expect_identical(dim(predict(fit, newdata = d_f[0, ], type = "positions")), c(0L, 2L))
  # positions are not covariates: they would not place these observations
  expect_error(predict(fit, positions = matrix(0, 3, 2)), "give 'newdata'", fixed = TRUE)
  s <- sim_latpos(N = 4, M = 150, known = TRUE, seed = 42)
  B <- s$B
  fk <- latpos(y ~ 1, data = s$data, positions = B)
  expect_identical(dim(predict(fk, positions = B[0, ])), c(0L, 4L))
})

test_that("known positions: new ones from 'positions' or from newdata's columns, never the fit's", {
  s <- sim_latpos(N = 4, M = 150, known = TRUE, seed = 42)
  d <- s$data
  B <- s$B
  fk <- latpos(y ~ 1, data = d, positions = B)
  # B is a matrix of this session, not a column of newdata: the fitted rows'
  # positions must not stand in for three new observations
  expect_error(predict(fk, newdata = d[1:3, ]),
               "the fit's positions (B) are not columns of 'newdata'", fixed = TRUE)
  d$p1 <- B[, 1]
  d$p2 <- B[, 2]
  fc <- latpos(y ~ 1, data = d, positions = cbind(p1, p2))
  nd <- d[c(5, 9, 2), ]
  truth <- unname(exp(plain_logp(plain_eta(fc$A, B[c(5, 9, 2), ], numeric(4)))))
  expect_equal(unname(predict(fc, newdata = nd)), truth, tolerance = 1e-12)
  expect_equal(unname(predict(fc, newdata = nd)), unname(predict(fc, positions = B[c(5, 9, 2), ])))
  # a missing position gives NA, as a missing covariate does
  Bn <- B[1:3, ]
  Bn[2, 1] <- NA
  P <- predict(fk, positions = Bn)
  expect_true(all(is.na(P[2, ])))
  expect_equal(unname(P[-2, ]), unname(predict(fk, positions = B[c(1, 3), ])))
  expect_identical(is.na(predict(fk, positions = Bn, type = "class")), c(FALSE, TRUE, FALSE))
  Bn[2, 1] <- Inf
  expect_error(predict(fk, positions = Bn), "'positions' must be finite", fixed = TRUE)
  expect_error(predict(fk, positions = B[, 1, drop = FALSE]),
               "'positions' must have 2 columns, one per dimension; it has 1", fixed = TRUE)
})
