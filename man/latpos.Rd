\name{latpos}
\alias{latpos}
\title{Fit a Latent-Position Model of Categorical Data}
\description{
  Fits a latent-position model: the \code{N} categories of a response and the
  observations are points in one \code{K}-dimensional latent space, and an
  observation falls into category \code{j} with probability proportional to
  \eqn{\exp(\alpha_j - \frac{1}{2}\|A_j - B_i\|^2)}{exp(alpha_j - 0.5 ||A_j - B_i||^2)}.
  The observations are placed by covariates, \eqn{B = Z\Gamma}{B = Z Gamma},
  or sit at known positions. The fit is by maximum likelihood, with Newton
  and Fisher-scoring steps built on the package's compiled kernels.
}
\usage{
latpos(formula, data, weights, subset, na.action, K = 2, positions = NULL,
       intercepts = FALSE, start = NULL, control = latpos_control(...),
       contrasts = NULL, model = TRUE, ...)
}
\arguments{
  \item{formula}{a formula \code{response ~ covariates} (or a string that
    reads as one, as for \code{\link{glm}}). The response is a
    factor (or a character or logical vector), one observation per row, or a
    matrix of counts \code{cbind(...)} with one column per category, as
    \code{nnet::multinom} takes it. The categories keep the factor's level
    order (or the matrix's column order) and names. The right side gives the
    covariates that place the observations; factors enter through their
    contrasts. With known \code{positions} the right side is \code{1}. The
    formula has no \code{offset()}: an offset common to all categories adds
    the same to each category's predictor and cancels in the probabilities.}
  \item{data}{a data frame, list or environment holding the variables of the
    formula, as for \code{\link{glm}}.}
  \item{weights}{optional non-negative finite observation weights:
    frequency weights, or survey weights (see \code{\link{vcov.latpos}} for
    the sandwich). An observation of weight zero adds nothing to the fit but
    keeps its row in \code{fitted}, \code{residuals} and \code{predict}; a
    category observed only with weight zero is never observed. How the
    weights count in \code{nobs()} is under Observations below.}
  \item{subset}{an optional vector selecting the observations to use.}
  \item{na.action}{what to do with missing values; by default
    \code{getOption("na.action")}, usually \code{\link{na.omit}}. With
    \code{na.pass} a missing value is an error; \code{na.exclude} pads the
    results of \code{fitted} and \code{residuals}.}
  \item{K}{the number of latent dimensions. With known \code{positions} it is
    their number of columns.}
  \item{positions}{optional numeric matrix of the observations' known
    positions, one row per observation of \code{data} (subset and missing
    values are handled as for the other variables); the model then fits the
    categories' positions alone.}
  \item{intercepts}{if \code{TRUE}, category intercepts \eqn{\alpha_j}{alpha_j}
    are added, so that a category's overall frequency no longer has to be
    bought with its distance from every observation.}
  \item{start}{optional starting values, in the data's units, which replace
    the search for the maximum: a fit of the same model (\code{start = fit}),
    its coefficients (\code{start = coef(fit)}, in the order of
    \code{coef()}: the constrained coordinates, or with covariates and
    intercepts the balanced ones that \code{coef()} reports), or a list with
    elements \code{A} (\code{N x K}), \code{Gamma} (\code{p x K}, for
    covariates, in terms of the centred covariates) and \code{alpha}
    (\code{N}, with intercepts), which is brought into the identifying
    constraints first. A fit given its own estimates as start converges in
    one or two iterations.}
  \item{control}{a list of settings from \code{\link{latpos_control}}:
    tolerance, iterations, tracing, chunk size, a cluster, collapsing.}
  \item{contrasts}{an optional list of contrasts for the factors of the
    right side, as for \code{\link{model.matrix}}.}
  \item{model}{if \code{TRUE} (the default) the model frame is kept in the
    fit; \code{fitted}, \code{residuals} and the picture use it.}
  \item{\dots}{arguments for \code{\link{latpos_control}}, when
    \code{control} is not given; any other argument is an error.}
}
\details{
  \subsection{The model}{
    Category \eqn{j} sits at \eqn{A_j}{A_j} (row \eqn{j} of \code{A},
    \code{N x K}) and observation \eqn{i} at \eqn{B_i}{B_i}. Its linear
    predictor for category \eqn{j} is
    \eqn{\eta_{ij} = \alpha_j - \frac{1}{2}\|A_j - B_i\|^2}{eta(i, j) = alpha_j - 0.5 ||A_j - B_i||^2}
    (\eqn{\alpha = 0}{alpha = 0} without intercepts), and its counts over the
    categories are multinomial with the probabilities
    \eqn{\mathrm{softmax}_j\,\eta_{ij}}{softmax_j eta(i, j)}, weighted by
    \code{weights}. With covariates, \eqn{B_i = (z_i - \bar z)\Gamma}{B_i =
    (z_i - zbar) Gamma}: \eqn{z_i} is row \eqn{i} of the model matrix of the
    right side without its intercept (a common shift of the observations,
    which a shift of the categories absorbs), centred at its mean over all
    counts, so that the origin of the latent space is the average
    observation. A factor alone gives each of its levels a free position: a
    contingency table is then a map of its rows (the factor's levels) and its
    columns (the categories).

    With intercepts and covariates the model is the rank-\code{K}
    multinomial logit (the intercepts absorb the squared distances); with
    intercepts and known positions it is the multinomial logit on the
    positions.
  }
  \subsection{Identification}{
    Transformations that leave every probability unchanged are fixed by
    constraints, and the degrees of freedom (\code{length(coef(fit))},
    \code{attr(logLik(fit), "df")}) count what is left (\eqn{p}: the number
    of covariate columns):
    \tabular{lll}{
      model \tab constraint \tab degrees of freedom \cr
      covariates \tab rows \code{1..K} of \eqn{\Gamma}{Gamma} lower triangular, non-negative diagonal \tab \eqn{NK + pK - K(K-1)/2} \cr
      covariates, intercepts \tab balanced principal axes (below); columns of \code{A} summing to 0; \eqn{\alpha_1 = 0}{alpha_1 = 0} \tab \eqn{NK + pK + N - 1 - K - K^2} \cr
      known positions \tab none \tab \eqn{NK} \cr
      known positions, intercepts \tab columns of \code{A} summing to 0; \eqn{\alpha_1 = 0}{alpha_1 = 0} \tab \eqn{NK + N - 1 - K} \cr
    }
    With covariates, a rotation or reflection of both \code{A} and
    \eqn{\Gamma}{Gamma} changes no probability: the lower-triangular rows fix
    the rotation, the signs of their diagonal the reflections, so that the
    first covariate column points along dimension 1. With intercepts a common
    shift of the categories, against \eqn{\alpha_j \to \alpha_j + t'A_j}{alpha_j
    -> alpha_j + t'A_j}, and a common shift of the intercepts change none
    either; with covariates and intercepts so does any invertible linear map
    \eqn{A \to AT}{A -> A T}, \eqn{\Gamma \to \Gamma T^{-T}}{Gamma -> Gamma
    T^-T}, and the fit is reported in balanced form: \eqn{A'A = \Gamma' S
    \Gamma}{A'A = Gamma' S Gamma} diagonal and decreasing (\eqn{S}{S} the
    covariance of the covariates), each dimension signed so that the cubes of
    its category coordinates have a positive sum. Its coefficients are then
    not all free: \code{length(coef(fit))} exceeds the degrees of freedom by
    \eqn{K^2}{K^2}, and \code{vcov(fit)} (by the delta method from the
    information in the complement of the invariant directions) has their
    rank. Without intercepts, order the covariates so that the first \code{K}
    columns matter: a first column without effect leaves the orientation
    ill-determined (large standard errors, or a singular information).

    The iterations themselves work with every entry of \eqn{\Gamma}{Gamma},
    take each step in the complement of the directions that change no
    probability, and (with intercepts) return to the balanced form after each
    step, which keeps them well conditioned whatever the constraints.

    A \code{K} that the data cannot identify is refused: \code{K > N - 1}, or
    with covariates \code{K > p}; and without intercepts, with covariates,
    \code{K(K + 3)/2 > N - 1} (the squared distances then cannot pin the
    quadratic part of the predictor: for \code{K = 2} at least six
    categories). With exactly \code{N - 1 = K(K+3)/2} (six categories and
    \code{K = 2}) the model has as many parameters as the rank-\code{K} logit
    with intercepts; its maximum may then lie at infinity, where the fit runs
    off.
  }
  \subsection{Estimation}{
    The log-likelihood \eqn{\sum_i w_i \sum_j y_{ij}\log p_{ij}}{sum_i w_i
    sum_j y_ij log p_ij} is maximised by Newton steps whose observed
    information is the expected one (\code{\link{latpos_XWX}} of the
    derivatives from \code{\link{d_eta_d_phi}}, or on large chunks the same
    sum from the structure of those derivatives, in \eqn{O(q^2)}{O(q^2)}
    operations per observation) plus the exactly known curvature of the
    predictor; where that matrix is not positive definite the step is Fisher
    scoring's, with the expected information alone. Every step is halved until
    the log-likelihood does not fall; a step that three halvings do not save
    gives way to damped (Levenberg-Marquardt) steps on the expected
    information, whose damping the next iterations start from. The fit has
    converged when the predicted gain \eqn{U'I^{-1}U}{U' I^-1 U} of a step
    falls below \code{epsilon} times the total weight of the data (the sum of
    the weights times the counts) and the observed information is positive
    definite: a point where it is not is a saddle of the likelihood, which the
    iterations leave along its direction of negative curvature. The point
    returned is always one whose log-likelihood was evaluated on all the
    data, the best of the iterations, and convergence is confirmed there with
    the information of all the data.

    The fit works on standardised data, which changes no probability: known
    positions centred at their mean, covariates centred and divided by their
    standard deviations, weights divided by their mean; every result is
    reported in the data's own units (the covariances included). A shift of
    known positions, shifts and scales of covariates, or a common factor of
    the weights (or counts) therefore change no fitted probability and no
    log-likelihood (beyond the weights' factor), and no tolerance depends on
    the data's units.
  }
  \subsection{The search for the maximum}{
    The likelihood of a latent-position model can have several maxima (the
    categories of a one-dimensional model in different orders along the
    line, mirror images of parts of a configuration). Unless \code{start} is
    given, the fit therefore begins with a global search over
    \code{latpos_control(nstart = )} starts (10 by default), diverse by
    construction: the reduced-rank multinomial logit that the model becomes
    with intercepts (a regression of smoothed empirical logits on the
    covariates, decomposed in the metric of the covariates, scaled by the best
    of a grid, and without intercepts tied to the positions); the categories
    all at one place (equal probabilities, or the categories' frequencies with
    intercepts), a start whose log-likelihood is finite at any scale of the
    data; the logit's further components and a logit of the residuals from
    the categories' frequencies (weighing rare categories as correspondence
    analysis does); and random configurations scaled to the data, in random
    orientations, drawn from a stream of their own so that a fit is the same
    whenever it is made and the session's random numbers are not moved. Known
    positions without intercepts have four starts besides these: each
    category at the mean position of its observations moved out from the
    positions' centre by factors 3 and 1.5, and 3 and 1.5 times the
    positions' spread out from their centre in the direction of that mean,
    since a maximum with the categories out beyond their observations (rare
    categories, and ones the positions separate) has a basin that starts of
    the positions' own spread miss. Each
    start takes three scoring steps (on a systematic sample of about 2048
    observations where there are at least 4096, with the information
    matrix from a systematic sample of about 512 of those, 16 per
    parameter where that is more, where they are at least twice as many);
    then the starts are
    refined to convergence, best first, until two of them converge to the
    same best log-likelihood (within a relative 1e-6), once at least four
    have been refined (or all there are: the best few of the screening
    can all lie in the basin of one lower maximum), or none is left. On
    small data (at most 4096 distinct rows times categories, 16384 at known
    positions without intercepts, whose parameters are few), where a
    refinement costs little and the screening's ranking is least to be
    trusted, every start is refined before agreement can end the search,
    and so it is in one dimension (\code{K = 1}) whatever the data's size:
    along a line the likelihood has a maximum for many orderings of the
    categories, and the best may have a basin that few starts find. A
    start that runs off towards infinity, or falls well behind the best, is
    stopped early; while such starts, whose maximum is not known, are more
    than half as many as those that agree on the best, the refinement goes
    on, and so it does while a lower maximum has been reached by one start
    alone (the starts have not yet met each maximum twice, and one they
    have not met may be higher). Where the starts run out so, and some of
    them converged (to lower maxima, or to the best while too many others
    stopped where their maximum is not known), \code{nstart} more are made,
    screened and refined, once (the best maximum of a likelihood with many
    may have a basin that few starts find); where they find nothing better, they
    bear the best out, unless no more than two of all the starts reached it
    while more than half as many stopped where their maximum is not known. With many observations (at least 32768 distinct rows)
    the starts are refined on a systematic sample of about 8192 of them;
    with fewer, they are refined on all of them, with the information
    matrix, which only shapes the steps, from a systematic sample of about
    2048 of them (16 per parameter where that is more) where they are at
    least twice as many.
    The best is then fitted on all the data. A sample's ranking of distinct
    maxima has a sampling error of its own: where only one start converged
    to the best on the sample, or others converged to lower maxima there,
    the refined points are ranked again on the data, and the
    best two of those the data rank above the sample's best are fitted on
    all the data too, for 20 iterations each; one that converges higher
    becomes the fit, and a warning says when one converges to a lower
    maximum. Where the sample's best stops on all the data without
    converging, along a direction the data hardly determine (see
    Identification) and with no sign of running off (no fitted probability
    at 0 or 1, no parameter far beyond the others), the sample may have
    misled the search (an extreme observation weighs in the sample as much
    as the observations it stands for): the search is then made again on
    all the data, and its fit becomes the fit where it ends higher, or
    converges no lower. With
    \code{nstart = 1} the search is the logit start alone, and so it is for
    a multinomial logit, whose log-likelihood is concave and has one
    maximum: a model with intercepts and known positions, or with covariates
    at full rank (\code{K = N - 1} or \code{K} the number of covariate
    columns).

    The fit's \code{search} element, and \code{summary()}, say what the
    search found: the starts screened and refined, how many of the refined
    converged to the best, and the log-likelihoods of those that converged
    elsewhere. A warning says when refined starts converged to distinct
    lower maxima, and more strongly when the best was reached by a single
    start; and, whether or not any converged elsewhere, when the search ran
    out of starts while more of them stopped short of their maximum than
    the refinement allows (unless, for a search on a sample, a fit on all
    the data from one of the points the data rank above its best converged
    to the same maximum): the likelihood may then have a better maximum
    still, and a larger \code{nstart} (or starts of one's own) is the
    remedy. Starts that ran off towards infinity below the best are no
    evidence against it: where they are few, they are reported without a
    warning.
  }
  \subsection{When a fit does not converge}{
    A warning, not a silent answer, says when the fit has not converged, and
    names the likely cause among what was measured: fitted probabilities
    numerically 0 or 1 (separated data, whose maximum lies at infinity); a
    parameter that grows without slowing (by at least half a unit, in the
    standardised units of the fit, over the last five iterations), or one
    far beyond the others (a position running off towards infinity, named);
    a direction the data hardly determine (the smallest eigenvalue of the
    information, in its correlation form, below 1e-5 of the largest); or
    steps that were still converging (too few iterations, \code{maxit}).
    Scoring that creeps along a direction the data hardly determine is
    stopped within a few iterations rather than running out of them: five
    iterations that together gain less than a quarter of what their steps
    foresaw, less than 1e-5 of the total weight and less than a tenth of a
    unit of log-likelihood (with the weights in units of their mean), where
    the information has such a direction. Five that together still gain a
    tenth of a unit go on, however many the observations. Without
    intercepts, when the
    category positions lie close to a conic (a quadric for \code{K > 2}, a
    pair of points for \code{K = 1}), the
    warning says that the data hardly determine their scale, that the
    log-likelihood may still rise where the fit stopped, and that
    \code{intercepts = TRUE} or (for \code{K > 1}) a smaller \code{K} is the
    remedy. A warning
    also says when a category is never observed (its position runs off to
    infinity) and when fitted probabilities are numerically 0 or 1 at a
    converged fit: at a finite maximum they belong to observations far out
    in the latent space, such as outlying covariates or a category far out
    whose intercept matches its distance; otherwise the fit runs off towards
    infinity, as with separated data. Running off, the information vanishes
    with the probabilities: a maximum is called finite where the
    information along any direction the data hardly determine is still
    \code{1e4} times the gain at which the steps stop (\code{epsilon} times
    the total weight), and where a parameter far beyond the others is
    determined, the others held, to within a quarter of its size.
  }
  \subsection{Observations}{
    \code{nobs(fit)}, which \code{\link{BIC}} uses, counts observations so
    that the same data give the same count in either layout. Without weights,
    or with weights that are all whole numbers (frequency weights, as
    \code{MASS::polr} counts them), it is the total count
    \eqn{\sum_i w_i n_i}{sum_i w_i n_i} (\eqn{n_i}{n_i} the row's total, 1
    for a factor response): a table as a count matrix and as a factor with
    \code{weights = Freq} then have the same log-likelihood, degrees of
    freedom, \code{nobs}, AIC and BIC. Weights that are not all whole numbers
    (survey weights) are no counts: each observation with a positive weight
    counts once, and each count of a count matrix, so that \code{nobs} is
    \eqn{\sum_{i: w_i > 0} n_i}{sum over w_i > 0 of n_i}. \code{summary}
    prints this number, with the number of rows of the data where they
    differ.

    A fit needs at least two observations, and latpos() says so when a
    \code{subset} or the removal of missing values leaves fewer.
  }
  \subsection{Large data}{
    Every evaluation is a sum over chunks of observations (see
    \code{chunk_size} in \code{\link{latpos_control}}), so memory beyond the
    data stays bounded. Observations that share their covariate row are
    collapsed into one, with their weighted counts added, which changes
    nothing but the time; and a cluster of R's \pkg{parallel} package, on one
    machine or several, evaluates the chunks in parallel
    (\code{latpos_control(cluster = cl)}).
  }
}
\value{
  An object of class \code{"latpos"}, a list with, among others:
  \item{coefficients}{the free parameters (see Identification): entries of
    \code{A}, of \code{Gamma} and of \code{alpha}, named like
    \code{"A[cat,1]"}, \code{"Gamma[x1,2]"}, \code{"alpha[cat]"}.}
  \item{A, Gamma, alpha}{the category positions (\code{N x K}), the
    covariate loadings (\code{p x K}, \code{NULL} for known positions) and the
    intercepts (\code{NULL} without them); see also
    \code{\link{category_positions}}.}
  \item{loglik, df}{the maximised log-likelihood and its degrees of freedom.}
  \item{vcov, vcov_sandwich, info, score}{the inverse expected information,
    the sandwich (see \code{\link{vcov.latpos}}), the expected information
    and the score at the estimate.}
  \item{converged, iterations, history}{whether the fit converged, the number
    of iterations and a data frame of the iterations from the best start
    (log-likelihood, step length, halvings, damping, size of the step and
    norm of the score in the standardised coordinates the fit works in,
    seconds).}
  \item{search}{what the search for the maximum found (\code{NULL} for a
    fit from a given start): \code{starts} screened, \code{refined},
    \code{reached} (the refined starts that converged to the best),
    \code{values} (the refined starts' log-likelihoods), \code{converged}
    (whether each converged), \code{sample} (whether the search was made
    on a sample of the data) and \code{settled} (whether the refined
    starts agreed on the best, further starts bore it out, or the
    likelihood has one maximum); where starts that the data rank above the
    sample's best were fitted on all the data too, \code{rivals}: the
    log-likelihoods reached there (the fit's first) and whether each
    converged; where the search was made again on all the data,
    \code{sample_best}: the log-likelihood at which the sample's best start
    stopped there.}
  \item{categories, K, intercepts, known, observations, units, collapsed}{the
    model's description: the categories, the dimension, whether it has
    intercepts and known positions, the number of observations, and the number
    of distinct covariate rows it was evaluated on.}
  \item{seconds, workers, evaluation_time}{the seconds of the fit, the
    number of workers of its cluster (0 without one), and the time of its
    evaluations of the log-likelihood and its derivatives on the data (and
    on the sample the steps take their information from): their number,
    their elapsed seconds, and of those the seconds of computing of the
    slowest worker and of the average one, added over the evaluations (all
    three equal without a cluster). An evaluation waits for its slowest
    worker: \code{average} well below \code{slowest} shows workers of
    unequal speed, \code{elapsed} well above \code{slowest} the round trips
    of the cluster, and \code{seconds} above \code{elapsed} the work of the
    fitting session itself (the model frame, sending the data, the start).}
  \item{call, terms, model, contrasts, xlevels, na.action, prior.weights}{as in
    \code{\link{glm}}, for \code{predict} and \code{update}.}
}
\seealso{
  \code{\link{latpos_control}}; the methods \code{\link{summary.latpos}},
  \code{\link{predict.latpos}}, \code{\link{anova.latpos}},
  \code{\link{plot.latpos}}; \code{\link{latpos_fit}}, the engine for
  matrices; the vignette \code{vignette("getting-started", package = "scalora")}.
}
\examples{
# a contingency table as a map: son's occupational status by father's
os <- as.data.frame.matrix(unclass(occupationalStatus))
names(os) <- paste0("son", names(os))
os$father <- factor(rownames(os))
fit <- latpos(cbind(son1, son2, son3, son4, son5, son6, son7, son8) ~ father,
              data = os, K = 2, intercepts = TRUE)
summary(fit)
plot(fit)

# observations at known positions
set.seed(1)
B <- matrix(rnorm(400), 200, 2)
A <- matrix(c(-1, 1, 0, 0, 1.5, -1.5, 0, 2), 4)
P <- latpos_p(A, B)
y <- factor(apply(P, 2, function(p) sample(letters[1:4], 1, prob = p)))
known <- latpos(y ~ 1, positions = B)
category_positions(known)
}
\keyword{models}
\keyword{multivariate}
