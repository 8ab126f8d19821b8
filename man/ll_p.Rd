\name{ll_p}
\alias{ll_p}
\title{Weighted Log-Likelihood Contributions}
\description{
  The weighted log-likelihood contribution of every cell of a probability
  matrix \code{P} (\code{N x M}):
  \deqn{L(n, m) = w_m \, Y(n, m) \, X(n, m) \log P(n, m).}{L(n, m) = w[m] * Y(n, m) * X(n, m) * log(P(n, m)).}
  The contributions are returned cell by cell; nothing is summed.
}
\usage{
ll_p(P, Y, X, w)
}
\arguments{
  \item{P}{numeric matrix, \code{N x M}, such as the result of
    \code{\link{latpos_p}}; it fixes \code{N} and \code{M}. Its entries are
    not tested for being probabilities.}
  \item{Y}{numeric matrix of observed values with at least \code{N} rows and
    \code{M} columns; only its leading \code{N x M} block is used.}
  \item{X}{numeric matrix of cell factors, exactly \code{N x M}.}
  \item{w}{numeric vector of \code{M} column weights.}
}
\details{
  Each cell is \code{((w[m] * Y[n, m]) * X[n, m]) * log(P[n, m])}, in this
  order, every product rounded on its own, with the logarithm R's
  \code{log()} uses; so \code{rep(w, each = N) * Y * X * log(P)} reproduces
  the result bit for bit when \code{Y} is \code{N x M}, including which cells
  are \code{NA} and which \code{NaN}.

  A zero probability gets no special treatment: the cell is \code{-Inf} for a
  positive product \code{w[m] * Y[n, m] * X[n, m]}, \code{Inf} for a negative
  one and \code{NaN} for zero (\code{0 * log(0)} is not taken as 0). A negative
  probability gives \code{NaN}; \code{P = 1} gives a zero signed like the
  product, or \code{NaN} when the product is not finite.

  Double arguments are read in place; integer, logical, complex and raw ones
  are converted to double first.
}
\value{
  A numeric \code{N x M} matrix with a \code{dim} attribute and no other
  attribute, or \code{NULL} (without a message) when \code{X} is not
  \code{N x M} or \code{length(w) != M}.
}
\section{Errors}{
  Arguments are examined in the order \code{P}, \code{X}, \code{Y}, \code{w}
  (the third before the second); the first unusable one decides the error, an
  R condition with classes \code{c(<C++ class>, "C++Error", "error",
  "condition")}:
  \itemize{
    \item \code{"not compatible with requested type"} (class
      \code{Rcpp::not_compatible}) for an argument that is not numeric,
      logical, complex or raw;
    \item \code{"not a matrix"} (class \code{Rcpp::not_a_matrix}) for a
      matrix argument without a two-element \code{dim};
    \item \code{"index out of bounds"} (class
      \code{Rcpp::index_out_of_bounds}) when \code{Y} has fewer than \code{N}
      rows (even when \code{M = 0}), or fewer than \code{M} columns while
      \code{N > 0};
    \item class \code{std::length_error} when \code{N * M} exceeds
      \eqn{2^{31} - 1}.
  }
}
\seealso{\code{\link{latpos_resid}} for the residuals of the same arguments,
  \code{\link{latpos_p}} for \code{P}.}
\examples{
A <- matrix(c(0, 1, 2), 3)                 # three categories
B <- matrix(c(0.2, 1.5), 2)                # two observations
P <- latpos_p(A, B)
Y <- matrix(c(1, 0, 0, 0, 1, 0), 3)        # observed categories
L <- ll_p(P, Y, matrix(1, 3, 2), c(1, 2))
L
sum(L)                                     # the weighted log-likelihood
ll_p(P, Y, matrix(1, 3, 1), c(1, 2))       # X of another shape: NULL
}
