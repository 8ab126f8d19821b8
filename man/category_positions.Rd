\name{category_positions}
\alias{category_positions}
\alias{observation_positions}
\alias{covariate_loadings}
\alias{category_intercepts}
\title{The Positions and Loadings of a Latent-Position Fit}
\description{
  The estimated positions of the categories (\eqn{A}{A}), of the
  observations (\eqn{B}{B}), the covariate loadings (\eqn{\Gamma}{Gamma}) and
  the category intercepts (\eqn{\alpha}{alpha}) of a \code{\link{latpos}}
  fit, in its identifying constraints.
}
\usage{
category_positions(object)
observation_positions(object, newdata, positions = NULL)
covariate_loadings(object)
category_intercepts(object)
}
\arguments{
  \item{object}{a fit made by \code{\link{latpos}}.}
  \item{newdata, positions}{optional new observations, as for
    \code{\link{predict.latpos}}.}
}
\value{
  \code{category_positions}: an \code{N x K} matrix, one row per category.
  \code{observation_positions}: one row per observation,
  \eqn{B = (Z - 1\bar z')\Gamma}{B = (Z - 1 zbar') Gamma} with the covariates
  centred as in the fit (or the known positions).
  \code{covariate_loadings}: the \code{p x K} matrix \eqn{\Gamma}{Gamma},
  one row per covariate column, \code{NULL} for known positions.
  \code{category_intercepts}: the \code{N} intercepts, zero without them.
}
\seealso{\code{\link{latpos}}, \code{\link{plot.latpos}}}
\examples{
os <- as.data.frame.matrix(unclass(occupationalStatus))
names(os) <- paste0("son", names(os))
os$father <- factor(rownames(os))
fit <- latpos(cbind(son1, son2, son3, son4, son5, son6, son7, son8) ~ father,
              data = os, K = 2, intercepts = TRUE)
category_positions(fit)
covariate_loadings(fit)
# son's categories against father's: a map of the table's rows and columns
dist(rbind(category_positions(fit), observation_positions(fit)))
}
\keyword{models}
