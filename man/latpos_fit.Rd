\name{latpos_fit}
\alias{latpos_fit}
\title{Fit a Latent-Position Model from Matrices}
\description{
  The engine of \code{\link{latpos}}: fits the model to a response and a
  covariate matrix (or known positions) given directly, as
  \code{\link{glm.fit}} does for \code{glm}.
}
\usage{
latpos_fit(y, x = NULL, weights = NULL, K = 2, positions = NULL,
           intercepts = FALSE, start = NULL, control = latpos_control())
}
\arguments{
  \item{y}{the response: a factor (one observation per element) or a count
    matrix with one row per observation and one column per category.}
  \item{x}{the covariates, without an intercept: a numeric matrix with one row
    per observation (or a named list of numeric columns of equal length);
    \code{NULL} with \code{positions}.}
  \item{weights}{optional positive observation weights.}
  \item{K, positions, intercepts, start, control}{as for \code{\link{latpos}}.}
}
\details{
  No checks beyond those of the model are made: \code{y}, \code{x},
  \code{weights} and \code{positions} must be complete and finite, and every
  observation must have a count.
}
\value{
  A list with the elements of a \code{"latpos"} fit that do not depend on a
  formula (see \code{\link{latpos}}); it has no class.
}
\seealso{\code{\link{latpos}}}
\examples{
set.seed(2)
x <- cbind(a = rnorm(300), b = rnorm(300))
A <- cbind(c(1.5, -1, 0.3, -0.8, 2, 0.4), c(0.2, 1.2, -1.6, -0.5, 1, 2))
P <- latpos_p(A, x \%*\% cbind(c(1, 0.5), c(0, 1)))
y <- factor(apply(P, 2, function(p) sample(letters[1:6], 1, prob = p)))
fit <- latpos_fit(y, x, K = 2)
fit$loglik
}
\keyword{models}
