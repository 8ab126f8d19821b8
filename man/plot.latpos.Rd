\name{plot.latpos}
\alias{plot.latpos}
\title{Picture of a Latent-Position Fit}
\description{
  The latent space of a fit: the categories with their confidence ellipses,
  the observations, and for covariates their directions as arrows (a
  biplot). With one dimension, the categories' positions with confidence
  intervals along a line and the observations as a rug.
}
\usage{
\method{plot}{latpos}(x, dims = c(1L, 2L), level = 0.95, observations = TRUE,
     arrows = TRUE, labels = FALSE, type = c("model", "sandwich"), col = NULL,
     main = NULL, xlim = NULL, ylim = NULL, ...)
}
\arguments{
  \item{x}{a fit made by \code{\link{latpos}}.}
  \item{dims}{the two dimensions to draw.}
  \item{level}{the confidence level of the ellipses (or intervals).}
  \item{observations}{whether to draw the observations' positions: a point
    at each distinct position, larger where more observations share it.}
  \item{arrows}{whether to draw the covariates' directions: the move of an
    observation per standard deviation of a covariate (per unit of an
    indicator), all scaled by one factor to fit the picture.}
  \item{labels}{whether to label the observations' distinct positions:
    \code{FALSE}, \code{TRUE} for the values of the variables that place
    them (the row names for known positions), or one string per fitted
    observation. Up to 100 distinct positions are labelled.}
  \item{type}{the covariance the ellipses come from (see
    \code{\link{vcov.latpos}}).}
  \item{col}{colours of the categories.}
  \item{main, xlim, ylim, \dots}{passed to \code{\link{plot}}.}
}
\details{
  The labels of the categories, the arrows and the observations are moved
  apart until none overlaps another, and off the points they would cover;
  a label moved far from its point is tied to it by a thin line. The axes
  follow the positions of the categories, the observations and the arrows:
  an ellipse reaches at most a quarter of their span beyond them, and one
  that runs off the picture (as with separated data, whose estimates run off
  towards infinity) is clipped, outlined with a dashed line and not filled.
}
\value{Invisibly, what was drawn: the positions, the ellipses (or interval
  half-widths), the arrows, the observations' distinct positions and the
  labels' boxes (their text, centres, widths and heights).}
\seealso{\code{\link{latpos}}}
\examples{
os <- as.data.frame.matrix(unclass(occupationalStatus))
names(os) <- paste0("son", names(os))
os$father <- factor(rownames(os))
fit <- latpos(cbind(son1, son2, son3, son4, son5, son6, son7, son8) ~ father,
              data = os, K = 2, intercepts = TRUE)
plot(fit)
he <- as.data.frame(HairEyeColor)
plot(latpos(Eye ~ Hair, data = he, weights = Freq, K = 2, intercepts = TRUE),
     labels = TRUE)
}
\keyword{hplot}
