\name{tidy.latpos}
\alias{tidy.latpos}
\alias{glance.latpos}
\alias{augment.latpos}
\title{Tidy Data Frames of a Latent-Position Fit}
\description{
  Methods for the \pkg{generics} package's \code{tidy}, \code{glance} and
  \code{augment} (which \pkg{broom} re-exports): the estimates, the fit's
  statistics and the observations' fitted probabilities as data frames.
}
\usage{
\method{tidy}{latpos}(x, conf.int = FALSE, conf.level = 0.95,
     type = c("model", "sandwich"), ...)
\method{glance}{latpos}(x, ...)
\method{augment}{latpos}(x, data = NULL, newdata = NULL, se_fit = FALSE, ...)
}
\arguments{
  \item{x}{a fit made by \code{\link{latpos}}.}
  \item{conf.int, conf.level}{whether to add Wald confidence intervals, and
    their level.}
  \item{type}{the covariance of the standard errors (see
    \code{\link{vcov.latpos}}).}
  \item{data}{the data of the fit: by default its model frame; otherwise a
    data frame with a row for each fitted observation, or for each row
    before rows with missing values were dropped (those get \code{NA}).}
  \item{newdata}{new observations, as for \code{\link{predict.latpos}}.}
  \item{se_fit}{whether to add the standard errors of the probabilities.}
  \item{\dots}{for \code{augment} with \code{newdata}: passed to
    \code{predict}, such as the new observations' \code{positions} of a fit at
    known positions; otherwise unused.}
}
\details{
  \code{tidy} gives one row per coefficient with the columns \code{term},
  \code{estimate}, \code{std.error}, \code{statistic} (the z value) and
  \code{p.value}, and with \code{conf.int = TRUE} \code{conf.low} and
  \code{conf.high}. \code{glance} gives one row: \code{logLik}, \code{AIC},
  \code{BIC}, \code{deviance} (\eqn{-2} times the log-likelihood), \code{df},
  \code{nobs}, \code{K}, \code{intercepts}, \code{converged} and
  \code{iterations}. \code{augment} adds to the data the most probable
  category, \code{.fitted} (a factor with the response's levels, as broom's
  methods for classifiers give it), the probability of each category,
  \code{.prob_<category>}, and with \code{se_fit = TRUE} their standard
  errors, \code{.se_<category>}.

  The results are plain data frames; the methods are registered when the
  \pkg{generics} package is loaded (by \pkg{broom}, for instance).
}
\value{A data frame.}
\seealso{\code{\link{latpos}}, \code{\link{latpos-methods}}}
\examples{
he <- as.data.frame(HairEyeColor)
fit <- latpos(Eye ~ Hair, data = he, weights = Freq, K = 2, intercepts = TRUE)
if (requireNamespace("generics", quietly = TRUE)) {
  generics::tidy(fit, conf.int = TRUE)
  generics::glance(fit)
  head(generics::augment(fit))
}
}
\keyword{models}
