\name{latpos_XWX}
\alias{latpos_XWX}
\title{Weighted Cross-Product with Multinomial Weights}
\description{
  The \code{Q x Q} matrix \eqn{X^\top W X}{X' W X} of a design matrix \code{X}
  stacked in \code{M} row blocks of \code{N} rows and a block-diagonal weight
  matrix whose block \code{i} is the covariance matrix of a one-trial
  multinomial distribution with cell probabilities \code{P[, i]}, scaled by
  \code{S[2, i] * w[i]}:
  \deqn{G = \sum_{i} X_i^\top W_i X_i, \qquad W_i = (\mathrm{diag}(p_i) - p_i p_i^\top)\, a_i, \quad a_i = S_{2,i} w_i.}{G = sum_i X_i' W_i X_i,  W_i = (diag(p_i) - p_i p_i') a_i,  a_i = S[2, i] * w[i].}
}
\usage{
latpos_XWX(X, P, S, w)
}
\arguments{
  \item{X}{numeric matrix with at least \code{M * N} rows and \code{Q} columns;
    rows \code{(i - 1) * N + 1:N} are the row block \eqn{X_i} of observation
    \code{i}, as in the results of \code{d_eta_d_phi}. Further rows are ignored.}
  \item{P}{numeric \code{N x M} matrix; column \code{i} is \eqn{p_i}, for
    instance the result of \code{\link{latpos_p}}. Its columns need not sum to
    one.}
  \item{S}{numeric matrix with at least 2 rows and \code{M} columns; only its
    second row is read.}
  \item{w}{numeric vector of at least \code{M} weights; further elements are
    ignored.}
}
\details{
  Each weight block is formed densely, entry by entry:
  \code{(p[j] - p[j] * p[j]) * a} on the diagonal and \code{(0 - p[j] * p[k]) * a}
  off it. Each block then contributes \code{T = crossprod(X_i, W_i)} followed by
  \code{G <- G + T \%*\% X_i}, blocks in increasing \code{i}. The structure of
  \eqn{W_i} is not exploited, so a non-finite probability or scale factor
  spreads through the whole product by IEEE rules (\code{0 * Inf} is
  \code{NaN}), whatever zeros \code{X} holds.

  Small blocks are multiplied by the package's own loops, larger ones by R's
  BLAS; the order of the sums inside a product is theirs, so the last bits of
  the result may differ between BLAS builds, and entries \code{[a, b]} and
  \code{[b, a]} may differ in the last bits.

  Double arguments are read in place; integer, logical, complex and raw ones
  are converted to double first.
}
\value{
  A numeric \code{Q x Q} matrix with a \code{dim} attribute and no other
  attribute. When \code{M = 0} it is the zero matrix, whatever \code{N},
  \code{S} and \code{w} are.
}
\section{Errors}{
  Arguments are adopted in the order \code{X}, \code{P}, \code{S}, \code{w}.
  Errors are R conditions with classes
  \code{c(<C++ class>, "C++Error", "error", "condition")}, in this order of
  precedence:
  \itemize{
    \item \code{"not compatible with requested type"}
      (\code{Rcpp::not_compatible}) or \code{"not a matrix"}
      (\code{Rcpp::not_a_matrix}) for the first unusable argument; \code{S}
      must be a matrix although only one row is read;
    \item \code{Q > 65536}: \code{std::logic_error} with message
      \code{"Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"},
      whatever \code{M} is; \code{Q = 65536}: \code{std::length_error};
    \item the running sum cannot be allocated: \code{std::bad_alloc};
    \item \code{M >= 1} and \code{N = 0}, or \code{M >= 1} and \code{Q = 0}:
      \code{std::range_error} \code{"upper value must be greater than lower value"};
    \item \code{X} with fewer than \code{M * N} rows, \code{S} with fewer than 2
      rows or \code{M} columns, \code{w} with fewer than \code{M} elements:
      \code{std::invalid_argument} naming the argument and its size;
    \item \code{N > 65536}: \code{std::logic_error}
      \code{"Mat::init(): requested size is too large"}; \code{N = 65536}:
      \code{std::length_error};
    \item \code{Q * Q} beyond \eqn{2^{31} - 1}: \code{std::length_error}.
  }
  Before the two \code{std::logic_error} conditions and \code{std::bad_alloc},
  the matrix library's report is printed to the console: an empty line, then
  \code{error: } followed by the message (for \code{std::bad_alloc}
  \code{"arma::memory::acquire(): out of memory"}), then another empty line.
}
\seealso{\code{\link{latpos_p}} for \code{P}; \code{\link{scalora-package}}
  for how the kernels chain into a scoring step.}
\examples{
# the 1 x 1 case by hand: a = 2, W = [0.5 -0.5; -0.5 0.5], T = (-1, 1), G = 2
latpos_XWX(matrix(c(1, 3), 2), matrix(c(0.5, 0.5), 2), matrix(c(0, 2), 2), 1)

# three observations over two categories, a design with two columns
A <- matrix(c(0, 1), 2)
B <- matrix(c(0, 0.5, 3), 3)
P <- latpos_p(A, B)
X <- matrix(c(1, 0, 1, 0, 1, 0,
              0, 1, 0, 1, 0, 1), 6)
G <- latpos_XWX(X, P, matrix(1, 2, 3), rep(1, 3))
G
# the same sum in plain R
Reduce(`+`, lapply(1:3, function(i) {
  Xi <- X[(i - 1) * 2 + 1:2, ]
  crossprod(Xi, diag(P[, i]) - tcrossprod(P[, i])) \%*\% Xi
}))
}
