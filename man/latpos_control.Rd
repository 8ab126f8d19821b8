\name{latpos_control}
\alias{latpos_control}
\title{Settings for Fitting Latent-Position Models}
\description{
  Tolerance, iterations, tracing, and how the evaluations of a
  \code{\link{latpos}} fit are spread over memory and processors: the chunk
  size, a cluster of R's \pkg{parallel} package, and the collapsing of
  observations that share their covariate row.
}
\usage{
latpos_control(epsilon = 1e-10, maxit = 100, trace = FALSE, chunk_size = NULL,
               cluster = NULL, collapse = NA,
               information = c("observed", "expected"), max_halvings = 30,
               progress_after = 3)
}
\arguments{
  \item{epsilon}{convergence tolerance: the fit has converged when the
    predicted gain \eqn{U'I^{-1}U}{U' I^-1 U} of a step is below
    \code{epsilon * (|loglik| + 1)}.}
  \item{maxit}{the largest number of iterations.}
  \item{trace}{if \code{TRUE}, print a line per iteration: the
    log-likelihood, the step length after halving, the size of the step, the
    norm of the score and the iteration's elapsed time; an evaluation that
    takes more than \code{progress_after} seconds makes the next ones show a
    text progress bar over the chunks.}
  \item{chunk_size}{the number of observations (or distinct covariate rows)
    evaluated at a time. The default keeps a chunk's largest objects (its
    probabilities, \code{N x m}, and the rows of its information,
    \code{m x q}) within about 2 MB each, memory that R reuses from chunk to
    chunk, so that the memory a
    fit needs beyond its data stays bounded whatever the number of
    observations.}
  \item{cluster}{\code{NULL}, or a cluster made by
    \code{\link[parallel]{makeCluster}} (a PSOCK cluster, on this machine or
    others, a FORK cluster, or any snow-style cluster such as MPI). Each
    worker receives its share of the observations once and keeps it for the
    fit; each evaluation sends only the parameters and adds the workers'
    sums. The sums over chunks are added over a fixed tree of the chunks, in
    one process and on a cluster alike, so that a fit on a cluster is the
    fit in one process, bit for bit, whatever the number of workers (for the
    same \code{chunk_size}). A worker that fails or dies ends the fit with an
    error.}
  \item{collapse}{whether observations that share their covariate row (or
    their known position) are evaluated once, with their weighted counts
    added, which leaves the log-likelihood, the score, the information and
    the sandwich unchanged: \code{TRUE}, \code{FALSE}, or \code{NA} (the
    default) to collapse when the first \eqn{10^4} rows hold fewer than half
    as many distinct ones.}
  \item{information}{\code{"observed"}: Newton steps from the observed
    information (the expected one plus the curvature of the predictor) where
    it is positive definite, Fisher scoring otherwise; \code{"expected"}:
    Fisher scoring throughout.}
  \item{max_halvings}{the largest number of halvings of a step before the fit
    stops with a warning.}
  \item{progress_after}{seconds an evaluation may take, with
    \code{trace = TRUE}, before a progress bar is shown.}
}
\value{A list of the settings, for the \code{control} argument of
  \code{\link{latpos}} and \code{\link{latpos_fit}}.}
\section{A cluster of several machines}{
  The workers of a PSOCK cluster may run on other machines, reached by
  \command{ssh} without a password (keys) and with R and scalora installed
  there, in the same version as on the machine that fits:
\preformatted{
library(parallel)
cl <- makePSOCKcluster(c("node1", "node1", "node2", "node2"),
                       rscript = "/usr/bin/Rscript", useXDR = FALSE)
fit <- latpos(y ~ x1 + x2 + x3, data = big, K = 2,
              control = latpos_control(cluster = cl, trace = TRUE))
stopCluster(cl)
}
  Name a host once per worker you want on it. Each worker loads scalora from
  its own library, after the library paths of the fitting session that exist
  there; a worker that cannot load it, or loads another version, is named in
  the error. The data travel to the workers once, at the start of the fit
  (about the size of the model frame, split among them); then every
  evaluation moves only the parameters and the workers' sums, so a cluster
  pays when one evaluation takes longer than the round trips, from about
  \eqn{10^5} observations. With \code{useXDR = FALSE}, for machines that
  share their byte order (all x86-64 and ARM machines do), the data and the
  sums travel as they are in memory rather than converted to XDR's byte
  order, which takes about a tenth off a fit of \eqn{10^6} observations on
  four workers. An evaluation waits for its slowest worker, so that workers
  on machines (or cores) of unequal speed, or busy with other work, gain
  less than their number; the fit's \code{evaluation_time} (see
  \code{\link{latpos}}) shows how much, beside the time of the round trips
  and of the fitting session's own work. A FORK cluster (\code{makeForkCluster}) starts its
  workers faster on one machine; the data travel to them in the same way.
}
\seealso{\code{\link{latpos}}}
\examples{
latpos_control(trace = TRUE, maxit = 50)
\dontrun{
cl <- parallel::makePSOCKcluster(4)
fit <- latpos(y ~ x1 + x2, data = d, control = latpos_control(cluster = cl))
parallel::stopCluster(cl)
}
}
\keyword{models}
