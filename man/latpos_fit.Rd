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
  \item{weights}{optional non-negative finite observation weights, at least
    two of them positive; an observation of weight zero adds nothing to the
    fit.}
  \item{K, positions, intercepts, start, control}{as for \code{\link{latpos}}.}
}
\details{
  The arguments are checked as \code{\link{latpos}} checks the data of its
  model frame, with the same messages: \code{y} a factor or a numeric count
  matrix with distinct column names, complete, its counts non-negative and
  finite and every row with a count; at least two observations;
  \code{weights} one per observation; either \code{x} or \code{positions}:
  \code{x} with one row per observation, distinct column names, complete and
  finite, no column constant or (nearly) a linear combination of the others
  among the observations of positive weight; \code{positions} a finite
  numeric matrix with one row per observation. The checks read the data
  without copies of them (finite values by their minimum and maximum).
}
\value{
  A list with the elements of a \code{"latpos"} fit that do not depend on a
  formula (see \code{\link{latpos}}), without \code{nobs}; it has no class.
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
