# Weights: an observation of weight zero is left out of the fit but not out
# of fitted(), residuals() and predict(); nobs(), and so BIC, counts the same
# data alike whatever their layout.

os <- as.data.frame(occupationalStatus)  # 64 cells of a table, 6 of them empty

# The warnings of evaluating expr, caught.
warnings_of <- function(expr) {
  ws <- character()
  withCallingHandlers(expr, warning = function(w) {
    ws <<- c(ws, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  ws
}

test_that("observations of weight zero add nothing to the fit and still get fitted values", {
  with_zero <- latpos(destination ~ origin, data = os, weights = Freq, K = 1)
  pos <- os$Freq > 0
  without <- latpos(destination ~ origin, data = os[pos, ], weights = Freq, K = 1)
  expect_equal(with_zero$loglik, without$loglik, tolerance = 1e-10)
  P <- fitted(with_zero)
  expect_identical(dim(P), c(64L, 8L))
  # every cell has the probabilities of its row of the table (its origin),
  # those of weight zero too
  expect_equal(unname(P), unname(fitted(without)[match(os$origin, os$origin[pos]), ]),
               tolerance = 1e-8)
  # the log-likelihood of the fitted probabilities, in plain R
  y <- cbind(seq_len(64), as.integer(os$destination))
  expect_equal(sum(os$Freq * log(P[y])), with_zero$loglik, tolerance = 1e-10)
  R <- residuals(with_zero)
  expect_equal(unname(R), unname(count_matrix(os$destination) - P))
  expect_equal(unname(predict(with_zero, newdata = os[!pos, ])), unname(P[!pos, ]))
  expect_identical(nobs(with_zero), 3498)
  # a category observed only with weight zero is never observed
  os$Freq[os$destination == "8"] <- 0
  ws <- warnings_of(latpos(destination ~ origin, data = os, weights = Freq, K = 1))
  expect_match(ws, "category '8' is never observed", fixed = TRUE, all = FALSE)
  os$Freq[os$destination == "7"] <- 0
  ws <- warnings_of(latpos(destination ~ origin, data = os, weights = Freq, K = 1))
  expect_match(ws, "categories '7', '8' are never observed: their positions run off",
               fixed = TRUE, all = FALSE)
})

test_that("a table as counts and as weighted cells has one logLik, df, nobs, AIC and BIC", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("nnet")
  h <- MASS::housing
  wide <- reshape(h, idvar = c("Infl", "Type", "Cont"), timevar = "Sat", direction = "wide")
  # at full rank with intercepts the model is the multinomial logit
  cells <- latpos(Sat ~ Infl + Type + Cont, data = h, weights = Freq, K = 2, intercepts = TRUE)
  counts <- latpos(cbind(Freq.Low, Freq.Medium, Freq.High) ~ Infl + Type + Cont, data = wide,
                   K = 2, intercepts = TRUE)
  mn <- nnet::multinom(Sat ~ Infl + Type + Cont, data = h, weights = Freq, trace = FALSE)
  expect_equal(cells$loglik, as.numeric(logLik(mn)), tolerance = 1e-7)
  expect_equal(as.numeric(logLik(counts)), as.numeric(logLik(cells)), tolerance = 1e-8)
  expect_identical(attr(logLik(counts), "df"), attr(logLik(cells), "df"))
  expect_identical(nobs(cells), 1681)
  expect_identical(nobs(counts), 1681)
  expect_equal(AIC(counts), AIC(cells), tolerance = 1e-10)
  expect_equal(BIC(counts), BIC(cells), tolerance = 1e-10)
  expect_equal(BIC(cells), -2 * cells$loglik + log(1681) * cells$df)
  # summary() counts as nobs() does, and says in how many rows
  expect_match(capture.output(summary(cells)), "^1681 observations in 72 rows", all = FALSE)
  expect_match(capture.output(summary(counts)), "^1681 observations in 24 rows", all = FALSE)
  # survey weights are no counts: each observation with a positive weight
  # counts once, each count of a count matrix
  h$sw <- h$Freq / 7
  h$sw[1] <- 0
  survey <- update(cells, weights = sw, data = h)
  expect_identical(nobs(survey), 71)
  expect_match(capture.output(summary(survey)), "^71 observations in 72 rows", all = FALSE)
  wide$sw <- seq_len(24) / 10
  wide$sw[2] <- 0
  survey_counts <- update(counts, weights = sw)
  expect_identical(nobs(survey_counts), 1681 - sum(wide[2, c("Freq.Low", "Freq.Medium", "Freq.High")]))
})
