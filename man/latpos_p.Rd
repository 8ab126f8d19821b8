\name{latpos_p}
\alias{latpos_p}
\title{Latent-Position Probabilities}
\description{
  Category probabilities of a latent-position model: \code{N} points (rows of
  \code{A}) and \code{M} points (rows of \code{B}) in one \code{K}-dimensional
  latent space; column \code{m} of the result is the distribution of
  observation \code{m} over the \code{N} categories,
  \deqn{R(n, m) = \frac{\exp(-\sum_k \frac{1}{2}(A(n,k) - B(m,k))^2)}{\sum_{n'} \exp(-\sum_k \frac{1}{2}(A(n',k) - B(m,k))^2)}.}{R(n, m) = exp(-sum_k 0.5 (A(n,k) - B(m,k))^2) / sum_n' exp(-sum_k 0.5 (A(n',k) - B(m,k))^2).}
}
\usage{
latpos_p(A, B)
}
\arguments{
  \item{A}{numeric matrix, \code{N x K}: one category per row.}
  \item{B}{numeric matrix, \code{M x K}: one observation per row, in the same
    coordinates.}
}
\details{
  Each cell is computed in a fixed order of floating-point operations: for
  \code{k} in increasing order \code{d = A[n,k] - B[m,k]}, \code{t = d * d},
  \code{t = t * 0.5}, \code{s = s + t} starting from \code{s = 0}; the weight is
  \code{exp(-s)}. Each column is then summed in increasing \code{n} and divided
  by that sum. No multiplication and addition are fused, so plain R code in the
  same order reproduces the result bit for bit.

  No column maximum is subtracted before exponentiating: a column whose
  weights all underflow to zero (every category farther than about
  \eqn{\sqrt{1490}} from the observation) becomes \code{0/0 = NaN}. Non-finite
  inputs propagate by IEEE rules: a \code{NaN} or \code{NA} in row \code{n} of
  \code{A} makes the whole result \code{NaN}; one in row \code{m} of \code{B}
  only column \code{m}; an infinite coordinate in \code{A} gives that row weight
  0; an infinite coordinate in \code{B} makes its column \code{NaN}.

  Double matrices are read in place; integer, logical, complex and raw
  matrices are converted to double first (with R's rules for \code{NA} and for
  complex values).
}
\value{
  A numeric \code{N x M} matrix with a \code{dim} attribute and no other
  attribute, or \code{NULL} (without a message) when \code{ncol(A) != ncol(B)}.
}
\section{Errors}{
  Arguments are examined in the order \code{A}, \code{B}; the first unusable one
  decides the error, an R condition with classes
  \code{c(<C++ class>, "C++Error", "error", "condition")}:
  \itemize{
    \item \code{"not compatible with requested type"} (class
      \code{Rcpp::not_compatible}) for an argument that is not numeric,
      logical, complex or raw (\code{NULL}, character, list, data frame, \dots);
    \item \code{"not a matrix"} (class \code{Rcpp::not_a_matrix}) for an
      argument without a two-element \code{dim};
    \item class \code{std::length_error} when \code{N * M} exceeds
      \eqn{2^{31} - 1}.
  }
}
\seealso{\code{\link{scalora-package}} for how the kernels chain into a
  scoring step.}
\examples{
A <- matrix(c(0, 1), 2)          # two categories on a line
B <- matrix(c(0, 0.5, 3), 3)     # three observations
P <- latpos_p(A, B)
P
colSums(P)
latpos_p(matrix(0, 2, 2), B)     # K differs: NULL
}
