\name{scalora-package}
\alias{scalora-package}
\alias{scalora}
\docType{package}
\title{Latent-Position Models of Categorical Data}
\description{
  Latent-position models: \code{N} categories (rows of \code{A}) and
  \code{M} observations (rows of \code{B}) are points in one
  \code{K}-dimensional space, and observation \code{i} falls into category
  \code{j} with probability proportional to
  \eqn{\exp(-\frac{1}{2}\|A_j - B_i\|^2)}{exp(-0.5 ||A_j - B_i||^2)}.
  \code{\link{latpos}} fits such a model with a formula, the observations
  placed by covariates or at known positions, and returns a fit with the
  usual methods (\code{\link{latpos-methods}}) and a picture of the latent
  space (\code{\link{plot.latpos}}); \code{vignette("getting-started",
  package = "scalora")} shows the workflow. The fits rest on six compiled
  kernels, which compute the pieces of a Fisher-scoring step and which R
  code can chain directly.
}
\details{
  \tabular{lll}{
    \code{\link{latpos_p}(A, B)} \tab \code{N x M} \tab probabilities, column \code{i} per observation \cr
    \code{\link{ll_p}(P, Y, X, w)} \tab \code{N x M} \tab log-likelihood contributions \code{w[m] Y X log P} \cr
    \code{\link{latpos_resid}(P, Y, X, w)} \tab \code{N*M} vector \tab residuals \code{X w[m] (Y - P)} \cr
    \code{\link{d_eta_d_phi}(A, B, C)} \tab \code{(M*N) x P} \tab derivatives of the linear predictor, pair order \cr
    \code{\link{d_eta_d_phibeta}(A, B, C)} \tab \code{(M*N) x (P+K)} \tab the same with the beta block \cr
    \code{\link{latpos_XWX}(X, P, S, w)} \tab \code{Q x Q} \tab multinomial weighted cross-product \cr
  }
  The shapes fit together: the result of \code{latpos_p} is the probability
  argument of \code{ll_p}, \code{latpos_resid} and \code{latpos_XWX}; the rows
  of the derivative matrices are in pair order (row \code{i*N + j} pairs
  observation \code{i} with category \code{j}, so observation \code{i} owns
  rows \code{i*N + 1:N}), the row-block layout \code{latpos_XWX} reads, and
  the order of the residual vector.

  Every kernel fixes its order of floating-point operations and never fuses a
  multiplication with an addition, so results can be reproduced bit for bit
  (\code{latpos_XWX} leaves the order inside its matrix products to the BLAS).
  Shapes that disagree give \code{NULL}; unusable arguments give R errors of
  class \code{c(<C++ class>, "C++Error", "error", "condition")}.
}
\section{A scoring step}{
  With category positions \code{A = matrix(phi, N, K)} (so the Jacobian
  \code{C} is the identity), observation positions \code{B}, counts \code{Y}
  (\code{N x M}) with totals \code{n = colSums(Y)} and survey weights
  \code{w}, one Fisher-scoring step for \code{phi} reads
\preformatted{
P    <- latpos_p(A, B)                        # N x M
ll   <- sum(ll_p(P, Y, matrix(1, N, M), w))  # weighted log-likelihood
D    <- d_eta_d_phi(A, B, C)                  # (M*N) x P, pair order
r    <- latpos_resid(P, Y / rep(n, each = N),
                     matrix(n, N, M, byrow = TRUE), w)
U    <- crossprod(D, r)                       # score
I    <- latpos_XWX(D, P, rbind(0, n), w)      # expected information
phi  <- phi + solve(I, U)                     # halve the step if ll drops
}
  \code{\link{latpos}} runs such steps over chunks of observations, with
  the constraints that identify the model; the demo
  \code{demo("latent_positions", package = "scalora")} fits a model of
  survey choices, prints the iterations and the summary, chooses \code{K} and
  draws the latent space.
}
\keyword{package}
