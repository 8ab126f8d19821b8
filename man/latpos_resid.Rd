\name{latpos_resid}
\alias{latpos_resid}
\title{Weighted Residuals}
\description{
  The weighted residuals of observed values \code{Y} against probabilities
  \code{P} (\code{N x M}):
  \deqn{r(n, m) = X(n, m) \, w_m \, (Y(n, m) - P(n, m)),}{r(n, m) = X(n, m) * w[m] * (Y(n, m) - P(n, m)),}
  returned as a plain vector of length \code{N * M}, column after column.
}
\usage{
latpos_resid(P, Y, X, w)
}
\arguments{
  \item{P}{numeric matrix, \code{N x M}, such as the result of
    \code{\link{latpos_p}}; it fixes \code{N} and \code{M}.}
  \item{Y}{numeric matrix of observed values with at least \code{N} rows and
    \code{M} columns; only its leading \code{N x M} block is used.}
  \item{X}{numeric matrix of cell factors, exactly \code{N x M}.}
  \item{w}{numeric vector of \code{M} column weights.}
}
\details{
  Each element is \code{(X[n, m] * w[m]) * (Y[n, m] - P[n, m])}, in this
  order, every operation rounded on its own; so
  \code{as.vector(X * rep(w, each = N) * (Y - P))} reproduces the result bit
  for bit when \code{Y} is \code{N x M}, including which elements are
  \code{NA} and which \code{NaN}. Where \code{Y} equals \code{P} the element
  is a zero signed like \code{X[n, m] * w[m]}, or \code{NaN} when that product
  is not finite; \code{Inf - Inf} gives \code{NaN}.

  Double arguments are read in place; integer, logical, complex and raw ones
  are converted to double first.
}
\value{
  A numeric vector of length \code{N * M} without attributes (element
  \code{m * N + n + 1} belongs to cell \code{[n + 1, m + 1]}); an empty vector
  when \code{M = 0}, whatever \code{N} and \code{Y} are; or \code{NULL}
  (without a message) when \code{X} is not \code{N x M} or
  \code{length(w) != M}.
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
    \item \code{"upper value must be greater than lower value"} (class
      \code{std::range_error}) when \code{N = 0} while \code{M > 0}, where
      \code{\link{ll_p}} returns a \code{0 x M} matrix;
    \item \code{"index out of bounds"} (class
      \code{Rcpp::index_out_of_bounds}) when \code{Y} has fewer than \code{M}
      columns or fewer than \code{N} rows;
    \item class \code{std::length_error} when \code{N * M} exceeds
      \eqn{2^{31} - 1}.
  }
}
\seealso{\code{\link{ll_p}} for the log-likelihood contributions of the same
  arguments, \code{\link{latpos_p}} for \code{P}.}
\examples{
A <- matrix(c(0, 1, 2), 3)
B <- matrix(c(0.2, 1.5), 2)
P <- latpos_p(A, B)
Y <- matrix(c(1, 0, 0, 0, 1, 0), 3)
r <- latpos_resid(P, Y, matrix(1, 3, 2), c(1, 2))
matrix(r, 3)                               # back into the N x M layout
# N = 0 while M > 0 is an error
tryCatch(latpos_resid(P[0, , drop = FALSE], Y, matrix(0, 0, 2), c(1, 2)),
         error = conditionMessage)
}
