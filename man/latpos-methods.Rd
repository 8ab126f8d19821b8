\name{latpos-methods}
\alias{latpos-methods}
\alias{print.latpos}
\alias{summary.latpos}
\alias{print.summary.latpos}
\alias{vcov.summary.latpos}
\alias{coef.latpos}
\alias{vcov.latpos}
\alias{logLik.latpos}
\alias{nobs.latpos}
\alias{deviance.latpos}
\alias{extractAIC.latpos}
\alias{weights.latpos}
\alias{fitted.latpos}
\alias{predict.latpos}
\alias{residuals.latpos}
\alias{confint.latpos}
\alias{anova.latpos}
\alias{formula.latpos}
\alias{terms.latpos}
\alias{model.frame.latpos}
\alias{simulate.latpos}
\alias{estfun.latpos}
\alias{bread.latpos}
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
\method{vcov}{latpos}(object, type = c("model", "sandwich"), cluster = NULL, ...)
\method{vcov}{summary.latpos}(object, ...)
\method{logLik}{latpos}(object, ...)
\method{nobs}{latpos}(object, ...)
\method{deviance}{latpos}(object, ...)
\method{extractAIC}{latpos}(fit, scale = 0, k = 2, ...)
\method{weights}{latpos}(object, ...)
\method{fitted}{latpos}(object, ...)
\method{predict}{latpos}(object, newdata, type = c("probs", "class", "positions"),
        positions = NULL, se.fit = FALSE, vcov = "model", ...)
\method{residuals}{latpos}(object, type = c("response", "pearson"), ...)
\method{confint}{latpos}(object, parm, level = 0.95, type = c("model", "sandwich"), ...)
\method{anova}{latpos}(object, ..., test = c("Chisq", "none"))
\method{simulate}{latpos}(object, nsim = 1, seed = NULL, ...)
\method{estfun}{latpos}(x, ...)
\method{bread}{latpos}(x, ...)
\method{formula}{latpos}(x, ...)
\method{terms}{latpos}(x, ...)
\method{model.frame}{latpos}(formula, ...)
}
\arguments{
  \item{x, object, formula, fit}{a fit made by \code{\link{latpos}}.}
  \item{digits}{significant digits to print.}
  \item{signif.stars}{whether to mark small p values with stars.}
  \item{type}{for \code{vcov}, \code{summary} and \code{confint}: the
    model-based covariance (the inverse expected information) or the robust
    (Huber-White) sandwich; for \code{predict}: probabilities, the most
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
  \item{cluster}{for \code{vcov(type = "sandwich")}: the clusters of the
    observations for the cluster-robust sandwich, a formula of one variable
    (\code{~ id}, taken from the data of the fit as
    \code{sandwich::vcovCL} takes it) or a vector with one value per fitted
    observation (or per row of the data before rows with missing values
    were dropped).}
  \item{se.fit}{for \code{predict(type = "probs")}: whether to give the
    standard errors of the probabilities too.}
  \item{vcov}{the covariance of the coefficients the standard errors of
    \code{predict} use: \code{"model"}, \code{"sandwich"}, or a matrix such
    as \code{vcov(fit, "sandwich", cluster = ~ id)}.}
  \item{nsim}{the number of responses to draw.}
  \item{seed}{\code{NULL}, or a seed for \code{\link{set.seed}} that the
    draws start from, the random-number state being restored afterwards.}
  \item{parm}{names or numbers of the coefficients for \code{confint}.}
  \item{level}{confidence level.}
  \item{scale}{for \code{extractAIC}: 0, the only value; the likelihood has
    no dispersion.}
  \item{k}{for \code{extractAIC}: the penalty per degree of freedom, 2 for
    AIC and \code{log(nobs(fit))} for BIC.}
  \item{test}{\code{"Chisq"} for the likelihood-ratio test.}
  \item{\dots}{for \code{anova}: further fits; otherwise unused.}
}
\details{
  \code{coef} gives the estimated parameters in the fit's identifying
  constraints (see \code{\link{latpos}}); \code{vcov(type = "model")} the
  inverse \eqn{V}{V} of the expected information
  \eqn{\sum_i w_i n_i X_i'(\mathrm{diag}(p_i) - p_i p_i')X_i}{sum_i w_i n_i
  X_i' (diag(p_i) - p_i p_i') X_i} (\eqn{X_i} the derivatives of the
  predictor, \eqn{n_i} the observation's total count). With covariates and
  intercepts, whose reported (balanced) coordinates are not all free, the
  information is inverted in the directions that change the probabilities
  and carried over to the reported coordinates.

  \code{vcov(type = "sandwich")} is the robust (Huber-White) sandwich
  \eqn{V (\sum_i s_i s_i') V}{V (sum_i s_i s_i') V}, \eqn{s_i = w_i
  X_i'(e_{y_i} - p_i)}{s_i = w_i X_i' (e_y_i - p_i)} the weighted score of
  observation \eqn{i} (weights included, as \code{sandwich::estfun} has
  them), which stays consistent when the model is misspecified and takes
  survey weights into account. Each count of a count-matrix response is an
  observation of its row's weight: a table of counts and the same data one
  observation per row (a factor, with each row's weight) give the same
  sandwich, and so do collapsed and separate rows (the fit keeps each
  covariate row's squared weights by category). With \code{cluster}, the
  cluster-robust sandwich \eqn{G/(G-1) V (\sum_g S_g S_g') V}{G / (G - 1) V
  (sum_g S_g S_g') V}, \eqn{S_g} the sum of the scores of cluster
  \eqn{g}'s observations and \eqn{G} the number of clusters: the default
  adjustment of \code{sandwich::vcovCL}; the counts of one row of a count
  matrix are always in one cluster. \code{summary} and \code{confint}
  build Wald z tests and intervals on either; \code{vcov} of a summary
  gives the covariance its standard errors come from, as for \code{glm}.

  The \pkg{sandwich} package's \code{estfun} gives the scores with respect
  to \code{coef()}, one row per row of the data (for a count matrix, the
  sum of the scores of the row's counts), and \code{bread} \eqn{n V}{n V}
  with \eqn{n} the rows of the data, so that \code{sandwich::sandwich(fit)}
  and \code{sandwich::vcovCL(fit, cluster = ~ id)} give
  \code{vcov(fit, "sandwich")} and \code{vcov(fit, "sandwich", cluster =
  ~ id)}; for a count matrix \code{sandwich::sandwich(fit)} is the sandwich
  with each row a cluster (without the adjustment). Both need the data: a
  fit made with \code{model = FALSE} makes its model frame again from the
  call, and says so when the data cannot be found.

  \code{logLik} carries the degrees of freedom (the number of free
  parameters) and \code{nobs}, so that \code{\link{AIC}} and
  \code{\link{BIC}} work. \code{nobs} is the total count of the response
  weighted by frequency weights (weights that are all whole numbers, or
  none), the same for a table as a count matrix and as a factor with
  \code{weights = Freq}; with survey weights (not all whole numbers) it
  counts the observations of positive weight, each count of a count matrix
  one (see \code{\link{latpos}}).

  \code{deviance} is \eqn{-2} times the log-likelihood, as for
  \code{nnet::multinom}: the log-likelihood has no saturated model
  subtracted, so a table of counts and the same data one observation per
  row have the same deviance, and the difference of two fits' deviances is
  their likelihood-ratio statistic.

  \code{weights} gives the prior weights of the fitted observations, ones
  for a fit without weights, as for \code{glm}.

  \code{fitted} and \code{predict(type = "probs")} give one row per
  observation and one column per category, named by the categories;
  \code{predict(type = "class")} a factor with the response's levels;
  \code{predict(type = "positions")} the observations' positions \eqn{B}{B}
  (\code{N x K}). \code{predict(se.fit = TRUE)} gives a list of the
  probabilities (\code{fit}) and their delta-method standard errors
  (\code{se.fit}, of the same shape), from
  \eqn{\partial p_i / \partial\psi = (\mathrm{diag}(p_i) - p_i p_i') X_i}{d p_i
  / d psi = (diag(p_i) - p_i p_i') X_i} and the covariance \code{vcov}. \code{residuals(type = "response")} are the observed
  proportions minus the fitted probabilities,
  \code{type = "pearson"} \eqn{(y - np)/\sqrt{np(1-p)}}{(y - n p) / sqrt(n p (1 - p))},
  with \eqn{1 - p}{1 - p} taken as the sum of the other categories'
  probabilities where \eqn{p}{p} is near 1, so that a fitted probability
  that rounds to 1 keeps its residual's precision (a cell whose variance
  underflows to zero where the count agrees with it has the limit, 0).
  With \code{na.action = na.exclude} the rows dropped for missing values come
  back as \code{NA}.

  \code{anova} compares nested fits of the same data (for instance
  \code{K = 1} against \code{K = 2}, without and with intercepts, or with
  fewer and more covariates) by the likelihood-ratio test, ordered by their
  degrees of freedom. It refuses fits of different data, naming what
  differs: the number of observations, the response, the weights, the
  categories, or the values of a covariate the fits share, compared by a
  fingerprint each fit keeps (sums of the data that any change of a row
  changes; fits of the same data in another layout, a table of counts
  against one row per observation, count as different). Two fits next to
  each other in the table of which the larger does not contain the smaller
  (fewer dimensions, intercepts only if the other has them, covariates among
  the other's, the same known positions) get a warning and no p value. The
  chi-squared reference distribution is an approximation for dimensions (the
  smaller model lies on the boundary of the larger); AIC and BIC are printed
  beside it. \code{extractAIC} gives the degrees of freedom and the AIC
  (with penalty \code{k}), so that \code{\link{drop1}}, \code{\link{add1}}
  and \code{\link{step}} compare a fit with its refits without or with
  each term (with \code{test = "Chisq"} by the likelihood-ratio test), as
  for \code{glm}; a refit whose covariates can no longer place the
  observations in \code{K} dimensions stops with the fit's error.

  \code{simulate} draws responses from the fitted probabilities, for the
  parametric bootstrap: for a factor response a data frame of \code{nsim}
  factors (\code{sim_1}, \code{sim_2}, ...; \code{NA} for rows left out
  under \code{na.exclude}), for a count matrix a list of \code{nsim} count
  matrices with the data's row totals (which must be whole numbers). The
  weights are the fit's, not drawn. As \code{\link[stats]{simulate}} does
  for \code{lm} fits, the result carries the random-number state it started
  from as attribute \code{"seed"}.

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
  \code{\link{category_positions}}, \code{\link{tidy.latpos}}}
\examples{
os <- as.data.frame.matrix(unclass(occupationalStatus))
names(os) <- paste0("son", names(os))
os$father <- factor(rownames(os))
f2 <- latpos(cbind(son1, son2, son3, son4, son5, son6, son7, son8) ~ father,
             data = os, K = 2, intercepts = TRUE)
f1 <- update(f2, K = 1)
anova(f1, f2)
c(AIC(f1), AIC(f2))
confint(f2, 1:4)
head(predict(f2, type = "positions"))
p <- predict(f2, se.fit = TRUE, vcov = "sandwich")
round(p$se.fit, 3)
boot <- simulate(f2, nsim = 2, seed = 1)
boot[[1]]
}
\keyword{models}
