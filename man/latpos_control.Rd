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
               progress_after = 3, nstart = 10)
}
\arguments{
  \item{epsilon}{convergence tolerance: the fit has converged when the
    predicted gain \eqn{U'I^{-1}U}{U' I^-1 U} of a step is below
    \code{epsilon} times the total weight of the data (the sum of the
    weights times the counts), at a maximum (see \code{\link{latpos}}).}
  \item{maxit}{the largest number of iterations, a whole number from 1 to
    \code{.Machine$integer.max}.}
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
    observations. A whole number from 1 to \code{.Machine$integer.max}.}
  \item{cluster}{\code{NULL}, or a cluster made by
    \code{\link[parallel]{makeCluster}} (a PSOCK cluster, on this machine or
    others, a FORK cluster, or any snow-style cluster such as MPI). Each
    worker receives its share of the observations once and keeps it for the
    fit; each evaluation sends only the parameters and adds the workers'
    sums, and the search for the maximum screens its starts on the workers,
    a share each, and where it refines them on a sample (with at least
    32768 distinct rows) refines as many at a time as there are workers,
    each taken in turn as if refined in one process. The sums over chunks
    are added over a fixed tree of the chunks, in one process and on a
    cluster alike, so that a fit on a cluster is the
    fit in one process, bit for bit, whatever the number of workers (for the
    same \code{chunk_size}). An interrupt at any moment leaves the cluster as
    it was, and a worker that fails or dies ends the fit with an error (see
    the section below).}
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
    stops with a warning (damped steps are tried after three), a whole
    number from 0 to \code{.Machine$integer.max}.}
  \item{progress_after}{seconds an evaluation may take, with
    \code{trace = TRUE}, before a progress bar is shown: a non-negative
    number (\code{Inf} for none).}
  \item{nstart}{the number of starts of the search for the maximum, a whole
    number from 1 (the reduced-rank logit start alone), and of the further
    starts it makes, once, where these do not settle on the best; see "The
    search for the maximum" in \code{\link{latpos}}. Ignored when \code{latpos()} is
    given a \code{start}.}
}
\value{A list of the settings, for the \code{control} argument of
  \code{\link{latpos}} and \code{\link{latpos_fit}}. Each argument is
  checked, and an unusable one is an error that names it.}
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
\section{Interrupts and failed workers}{
  An interrupt (Ctrl-C, which a terminal sends to the workers on the same
  machine too, or a \code{SIGINT} to the fitting session alone) stops a fit
  on a PSOCK or FORK cluster at any moment and leaves the cluster as it
  was: the next call
  on it gets its own answer, the next fit is the fit it would have been, and
  the workers keep nothing of the interrupted one. Every call to a worker
  carries a sequence number that its reply carries back, so that a reply
  still owed by an interrupted call is read and discarded, never taken for
  another; when the fit ends, however it ends, every worker is brought back
  in step and forgets the fit. A worker busy with an evaluation that the
  interrupt did not reach finishes it first, so that control returns after
  at most one evaluation's time. Workers on the fitting machine receive
  their part of the data in a file of the session's temporary directory,
  which an interrupt cannot cut short; a worker on another machine receives
  it on its socket, and an interrupt while it travels leaves that worker
  within a message: its connection is closed (the worker ends), and a
  warning says to stop the cluster's other workers
  (\code{parallel::stopCluster(cl[-j])}) and make a new cluster.

  A second interrupt while the workers are brought back in step stops that,
  with a warning: a call on the cluster may then receive a reply left over
  from the fit, and stops with an error that says so (\dQuote{a reply left
  over from a scalora fit cut short by an interrupt}) rather than taking it
  for its answer; the next fit on the cluster brings the workers back in
  step and drops what they kept, or stop the cluster and make a new one.

  A cluster whose nodes have no sockets (MPI) is called through
  \code{\link[parallel]{clusterApply}}, which cannot read a left-over reply
  away: a fit finds it by its tag and stops, with an error or a warning
  that says to stop the cluster and make a new one.

  A worker that fails or dies, before, while or after it receives its data,
  ends the fit with an error that names it (\dQuote{a worker of the cluster
  failed: worker j: \dots}); the other workers are brought back in step and
  keep nothing of the fit. A later fit on the same cluster fails in the same
  way: stop the other workers and make a new cluster.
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
