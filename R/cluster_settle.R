# The end of a fit's calls to the workers of a cluster (cluster_calls.R),
# however the fit ends: every worker still reachable brought back in step,
# its replies owed read away, and the fit forgotten; a worker left within a
# message cut off; and where that cannot be done, a warning that says what
# is left and how to recover. close_link() is the evaluator's close() of
# cluster.R, run from on.exit of latpos_fit().

# Whether the call node j was being sent when an interrupt came could have
# been cut short within its message: one larger than one write (a part of
# the data sent with the call, to a worker on another machine).
cut_short <- function(link, j) {
  m <- link$sending[[j]]
  if (is.null(m)) return(FALSE)
  length(serialize(call_message(m[[1L]], c(list(0), m[[2L]])), NULL)) > one_write
}

# A worker left within a message waits for the rest of it, and would take
# the next call for it: its connection is closed, which ends the worker,
# so that a call of the user's fails at once rather than waiting forever.
cut_off <- function(link, j) {
  con <- link$nodes[[j]]$con
  if (inherits(con, "connection")) try(close(con), silent = TRUE)
  link$lost[j] <- link$cut[j] <- TRUE
}

# Brings every node still reachable back in step and has it forget the fit
# `key`: each is sent that call, and its replies are read up to that
# call's, those still owed by calls an interrupt cut short with them (a
# worker busy with one finishes it first). A node lost meanwhile is left.
settle <- function(link, key) {
  forget <- remote("worker_forget")
  if (!link$sockets)
    return(tryCatch(call_applied(link, which(!link$lost), forget, function(i) list(key)),
                    error = function(e) link$astray <- TRUE))
  for (j in which(!link$lost)) if (cut_short(link, j)) cut_off(link, j)
  live <- which(!link$lost)
  tags <- vapply(live, function(j) tryCatch(send_to(link, j, forget, list(key)),
                                            error = function(e) NA_real_), 0)
  for (i in which(!is.na(tags)))
    tryCatch(receive_from(link, live[i], tags[i]), error = function(e) NULL)
}

# The end of the calls of a fit, run from on.exit however the fit ends. An
# interrupt while the workers are settled starts that again, once; after
# a second, or a node cut off, a warning says what is left and how to
# recover. Interrupts are held back but where a socket waits, within
# settle(), so that none escapes between the attempts; one caught here is
# signalled again once the workers are settled, so that the user's
# interrupt still stops the fit.
close_link <- function(link, key) {
  caught <- NULL
  suspendInterrupts({
    for (attempt in 1:2) {
      settled <- tryCatch({
        settle(link, key)
        TRUE
      }, interrupt = function(e) {
        caught <<- e
        FALSE
      })
      if (settled) break
    }
    drop_files(link)
    warn_out_of_step(link, settled)
  })
  if (!is.null(caught)) {
    signalCondition(caught)
    invokeRestart("abort")
  }
  invisible(NULL)
}

warn_out_of_step <- function(link, settled) {
  cut <- which(link$cut)
  if (length(cut))
    warning(sprintf(paste("an interrupt cut short the data sent to worker %s of the cluster,",
                          "whose connection was closed: the cluster cannot be used again;",
                          "stop its other workers with parallel::stopCluster(cl[-%s]) and make",
                          "a new one"), paste(cut, collapse = ", "),
                    if (length(cut) == 1L) cut else sprintf("c(%s)", paste(cut, collapse = ", "))),
            call. = FALSE)
  if (link$astray)
    warning(paste("an interrupt left the cluster's workers out of step, which only a",
                  "cluster on sockets (PSOCK, FORK) can mend: stop it and make a new one"),
            call. = FALSE)
  else if (!settled)
    warning(paste("an interrupt stopped the cluster's workers being brought back in step:",
                  "a call on the cluster may receive a reply left over from the fit, and",
                  "stop with an error that says so; a fit on the cluster brings them back",
                  "in step, or stop it and make a new one"), call. = FALSE)
}
