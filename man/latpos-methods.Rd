\name{latpos-methods}
\alias{latpos-methods}
\alias{print.latpos}
\alias{summary.latpos}
\alias{print.summary.latpos}
\alias{coef.latpos}
\alias{vcov.latpos}
\alias{logLik.latpos}
\alias{nobs.latpos}
\alias{fitted.latpos}
\alias{predict.latpos}
\alias{residuals.latpos}
\alias{confint.latpos}
\alias{anova.latpos}
\alias{formula.latpos}
\alias{terms.latpos}
\alias{model.frame.latpos}
\title{Methods for Fitted Latent-Position Models}
\description{
  The standard methods for fits made by \code{\link{latpos}}, following the
  conventions of \code{\link{glm}} and \code{nnet::multinom}.
}
\usage{
\method{print}{latpos}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{latpos}(object, type = c("model", "sandwich"), ...)
\method{print}{summary.latpos}(x, digits = max(3L, getOption("digits") - 3L),
      signif.stars = getOption("show.signif.stars"), ...)
\method{coef}{latpos}(object, ...)
\method{vcov}{latpos}(object, type = c("model", "sandwich"), ...)
\method{logLik}{latpos}(object, ...)
\method{nobs}{latpos}(object, ...)
\method{fitted}{latpos}(object, ...)
\method{predict}{latpos}(object, newdata, type = c("probs", "class", "positions"),
        positions = NULL, ...)
\method{residuals}{latpos}(object, type = c("response", "pearson"), ...)
\method{confint}{latpos}(object, parm, level = 0.95, type = c("model", "sandwich"), ...)
\method{anova}{latpos}(object, ..., test = c("Chisq", "none"))
\method{formula}{latpos}(x, ...)
\method{terms}{latpos}(x, ...)
\method{model.frame}{latpos}(formula, ...)
}
\arguments{
  \item{x, object, formula}{a fit made by \code{\link{latpos}}.}
  \item{digits}{significant digits to print.}
  \item{signif.stars}{whether to mark small p values with stars.}
  \item{type}{for \code{vcov}, \code{summary} and \code{confint}: the
    model-based covariance (the inverse expected information) or the
    sandwich for survey weights; for \code{predict}: probabilities, the most
    probable category, or the observations' positions in the latent space;
    for \code{residuals}: response or Pearson residuals.}
  \item{newdata}{a data frame with the covariates of new observations; rows
    with a missing covariate give \code{NA}, and no rows give no rows.
    Without it, the fitted observations.}
  \item{positions}{for a fit at known positions, the new observations'
    positions, a numeric matrix with one column per dimension; a row with a
    missing value gives \code{NA}. Without it the fit's \code{positions}
    expression is evaluated in \code{newdata}, which must then hold what it
    names (for \code{positions = cbind(p1, p2)}, columns \code{p1} and
    \code{p2}; for \code{positions = P}, a matrix column \code{P}): a fit
    whose positions were a matrix of the session, not columns of its data,
    needs \code{positions} for new data, since that matrix holds the fitted
    observations' positions.}
  \item{parm}{names or numbers of the coefficients for \code{confint}.}
  \item{level}{confidence level.}
  \item{test}{\code{"Chisq"} for the likelihood-ratio test.}
  \item{\dots}{for \code{anova}: further fits; otherwise unused.}
}
\details{
  \code{coef} gives the estimated parameters in the fit's identifying
  constraints (see \code{\link{latpos}}); \code{vcov(type = "model")} the
  inverse of the expected information
  \eqn{\sum_i w_i n_i X_i'(\mathrm{diag}(p_i) - p_i p_i')X_i}{sum_i w_i n_i
  X_i' (diag(p_i) - p_i p_i') X_i} (\eqn{X_i} the derivatives of the
  predictor, \eqn{n_i} the observation's total count);
  \code{vcov(type = "sandwich")} the sandwich \eqn{V J V}{V J V} whose middle
  \eqn{J}{J} is the same sum with \eqn{w_i^2}{w_i^2} in place of
  \eqn{w_i}{w_i}: the variance of the weighted score under the model, which is
  what survey weights call for (with frequency weights, or none, the
  model-based matrix is the right one). \code{summary} and \code{confint}
  build Wald z tests and intervals on either.

  \code{logLik} carries the degrees of freedom (the number of free
  parameters) and \code{nobs}, so that \code{\link{AIC}} and
  \code{\link{BIC}} work. \code{nobs} is the total count of the response
  weighted by frequency weights (weights that are all whole numbers, or
  none), the same for a table as a count matrix and as a factor with
  \code{weights = Freq}; with survey weights (not all whole numbers) it
  counts the observations of positive weight, each count of a count matrix
  one (see \code{\link{latpos}}).

  \code{fitted} and \code{predict(type = "probs")} give one row per
  observation and one column per category, named by the categories;
  \code{predict(type = "class")} a factor with the response's levels;
  \code{predict(type = "positions")} the observations' positions \eqn{B}{B}
  (\code{N x K}). \code{residuals(type = "response")} are the observed
  proportions minus the fitted probabilities,
  \code{type = "pearson"} \eqn{(y - np)/\sqrt{np(1-p)}}{(y - n p) / sqrt(n p (1 - p))}.
  With \code{na.action = na.exclude} the rows dropped for missing values come
  back as \code{NA}.

  \code{anova} compares nested fits of the same observations (for instance
  \code{K = 1} against \code{K = 2}, or without and with intercepts) by the
  likelihood-ratio test, ordered by their degrees of freedom. The chi-squared
  reference distribution is an approximation for dimensions (the smaller
  model lies on the boundary of the larger); AIC and BIC are printed beside
  it.

  \code{update} works through the stored call, as for \code{glm}, and
  \code{model.frame} gives the model frame kept in the fit or, for a fit with
  \code{model = FALSE}, makes it again from the call, as \code{latpos}
  made it (with the covariates' unused factor levels dropped); \code{fitted}
  and \code{residuals} read it.
}
\value{
  As for the generic functions; \code{summary} gives an object of class
  \code{"summary.latpos"} with the coefficient table, and \code{anova} a
  table of class \code{"anova"}.
}
\seealso{\code{\link{latpos}}, \code{\link{plot.latpos}},
  \code{\link{category_positions}}}
\examples{
os <- as.data.frame.matrix(unclass(occupationalStatus))
names(os) <- paste0("son", names(os))
os$father <- factor(rownames(os))
f2 <- latpos(cbind(son1, son2, son3, son4, son5, son6, son7, son8) ~ father,
             data = os, K = 2)
f1 <- update(f2, K = 1)
anova(f1, f2)
c(AIC(f1), AIC(f2))
confint(f2, 1:4)
head(predict(f2, type = "positions"))
}
\keyword{models}
