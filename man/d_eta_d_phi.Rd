\name{d_eta_d_phi}
\alias{d_eta_d_phi}
\alias{d_eta_d_phibeta}
\title{Derivatives of the Pairwise Linear Predictor}
\description{
  For every pair of an observation (row \code{i} of \code{B}) and a category
  (row \code{j} of \code{A}), the derivatives of the pair's linear predictor
  \eqn{\eta(i,j) = -\frac{1}{2}\sum_k (B(i,k) - A(j,k))^2}{eta(i,j) = -0.5 sum_k (B(i,k) - A(j,k))^2}
  with respect to the parameters \eqn{\phi}{phi} on which the category
  positions \code{A} depend, by the chain rule
  \deqn{\frac{\partial\eta(i,j)}{\partial\phi_l} = \sum_k (B(i,k) - A(j,k)) \frac{\partial A(j,k)}{\partial\phi_l},}{d eta(i,j) / d phi_l = sum_k (B(i,k) - A(j,k)) * dA(j,k) / d phi_l,}
  and, for \code{d_eta_d_phibeta}, also with respect to \eqn{\beta}{beta}:
  \eqn{\partial\eta(i,j)/\partial\beta_k = A(j,k)}{d eta(i,j) / d beta_k = A(j,k)}.
}
\usage{
d_eta_d_phi(A, B, C)
d_eta_d_phibeta(A, B, C)
}
\arguments{
  \item{A}{numeric matrix, \code{N x K}: one category per row.}
  \item{B}{numeric matrix, \code{M x K}: one observation per row, in the same
    coordinates.}
  \item{C}{numeric matrix, \code{(N*K) x P}: the Jacobian of \code{A}; row
    \code{j + k*N} (0-based) holds the derivatives of \code{A[j, k]}, the
    entries of \code{A} taken column by column, and column \code{l} those with
    respect to \eqn{\phi_l}{phi_l}.}
}
\details{
  Rows of the result are in pair order: row \code{i*N + j} (0-based) belongs to
  observation \code{i} and category \code{j}, so rows \code{1:N} pair the first
  row of \code{B} with every row of \code{A}, rows \code{N + 1:N} the second,
  and so on. This is the row layout of the design matrix that
  \code{\link{latpos_XWX}} reads in blocks.

  Each cell of the phi block is the sum, from \code{+0}, of the \code{N*K}
  terms \code{T[m, k] * C[m + k*N, l]} in increasing \code{m}, then \code{k},
  where \code{T[j, k] = B[i, k] - A[j, k]} for the pair's own category and
  \code{T[m, k] = 0} for every other row. No multiplication and addition are
  fused. When \code{C} is finite the terms of the other rows are exact zeros,
  and a cell equals \code{sum_k (B[i, k] - A[j, k]) * C[j + k*N, l]} added from
  \code{+0} in increasing \code{k} (an exact zero sum is \code{+0}, never
  \code{-0}); the kernel takes that route and gives the same bits. An
  infinite, \code{NaN} or \code{NA} entry of column \code{l} of \code{C} enters
  every pair's sum: \code{0 * Inf} is \code{NaN}, so every pair whose category is
  not the row of that entry gets \code{NaN} (or \code{NA}, whichever of the two
  the sum meets first) in column \code{l}. Non-finite entries of \code{A} and
  \code{B} reach only the pairs that use them. When two \code{NaN}s meet, the
  result is the first operand's, as in R's own vector arithmetic.

  Double matrices are read in place; integer, logical, complex and raw
  matrices are converted to double first. Zero extents are accepted
  everywhere.
}
\value{
  A numeric matrix with a \code{dim} attribute and no other attribute:
  \code{(M*N) x P} for \code{d_eta_d_phi}; \code{(M*N) x (P + K)} for
  \code{d_eta_d_phibeta}, whose last \code{K} columns (the beta block) hold
  \code{A[j, k]} for each pair. \code{NULL} (without a message) when
  \code{ncol(A) != ncol(B)} or \code{nrow(C) != N*K}.
}
\section{Errors}{
  Arguments are examined in the order \code{A}, \code{B}, \code{C}; the first
  unusable one decides the error, an R condition with classes
  \code{c(<C++ class>, "C++Error", "error", "condition")}:
  \itemize{
    \item \code{"not compatible with requested type"} (class
      \code{Rcpp::not_compatible}) for an argument that is not numeric,
      logical, complex or raw;
    \item \code{"not a matrix"} (class \code{Rcpp::not_a_matrix}) for an
      argument without a two-element \code{dim};
    \item class \code{std::length_error} when \code{M*N}, the number of result
      cells or, for \code{d_eta_d_phibeta}, \code{P + K} exceeds
      \eqn{2^{31} - 1}. Shapes that disagree give \code{NULL} before this is
      looked at.
  }
}
\seealso{\code{\link{latpos_p}}, \code{\link{latpos_XWX}}.}
\examples{
A <- matrix(c(1, 3), 2)     # two categories on a line
B <- matrix(c(2, 10), 2)    # two observations
C <- matrix(c(5, 7), 2)     # dA / dphi, one parameter
d_eta_d_phi(A, B, C)        # rows: (obs 1, cat 1), (obs 1, cat 2), (obs 2, ...)
d_eta_d_phibeta(A, B, C)    # the beta block repeats A for each observation
d_eta_d_phi(A, B, matrix(c(Inf, 7), 2))   # 0 * Inf reaches the other pairs
d_eta_d_phi(A, B, matrix(0, 3, 1))        # nrow(C) != N*K: NULL
}
