# Calls to the workers of a cluster of R's parallel package that survive an
# interrupt or a dead worker at any moment: every call carries a tag, a
# sequence number, that its reply carries back, so that a reply left over
# from a call cut short is read and discarded, never taken for the current
# one; cluster_settle.R brings the workers back in step when a fit ends.
# cluster.R builds its evaluator on these calls; worker.R holds what the
# calls run.
#
# parallel's exported calls (clusterCall(), clusterApply()) send every node
# its call before they read any reply, and then one reply from each: a
# reply left over from a call cut short is read in place of the next one,
# and no exported function reads one away. On a socket cluster (PSOCK,
# FORK) the calls therefore go on each node's own connection, as parallel's
# unexported sendCall() and recvResult() put them (`:::` on a base package
# is a warning of R CMD check): the call is the list its workers read,
# list(type = "EXEC", data = list(fun, args, return, tag), tag), serialised
# with XDR but on SOCK0 nodes, and the reply list(type = "VALUE", value,
# success, time, tag). Other clusters (MPI) take clusterApply(), whose
# replies' tags tell that the cluster is out of step, which the fit then
# says, but cannot bring it back in step.
call_message <- function(fun, args) {
  list(type = "EXEC", data = list(fun = fun, args = args, return = TRUE, tag = NULL), tag = NULL)
}
send_call <- function(node, fun, args) {
  serialize(call_message(fun, args), node$con, xdr = !inherits(node, "SOCK0node"))
}
receive_reply <- function(node) unserialize(node$con)$value

socket_cluster <- function(cl) {
  all(vapply(cl, function(node) is.list(node) && inherits(node$con, "connection"), TRUE))
}

# A message to or from a worker that fits one write of R's serialisation to
# a connection (its buffer is 4096 bytes) travels whole: R's socket reads
# fill a buffer of the same size, so that the message is read at once, and
# an interrupt, which R lets through only where a socket waits, lands
# before or after it, never within it. A larger message can be cut short
# within, and the connection is then lost to the worker.
one_write <- 4096L

.calls <- new.env(parent = emptyenv())
.calls$count <- 0

next_tag <- function() {
  .calls$count <- .calls$count + 1
  .calls$count
}

# What a call of the user's reads if it receives a reply of a fit that was
# left over: every reply of a worker is dressed as one of parallel's errors
# with this message, and carries its tag and value in an attribute.
stale_reply <- paste("a reply left over from a scalora fit cut short by an interrupt:",
                     "the cluster's workers are out of step (see ?latpos_control)")

# A function to send in place of `call`, to be evaluated by the worker with
# the arguments `...` of the call: a function of the global environment, a
# few hundred bytes, that replies with the value and the call's tag, or
# with the message of the error it met. A namespace closure would travel
# with its byte code, some 3 KB, and a call over one write waits on a
# socket for the worker's delayed acknowledgement, about 40 ms.
stand_in <- function(call) {
  f <- eval(bquote(function(tag, ...) {
    value <- tryCatch(.(call), error = function(e)
      structure(conditionMessage(e), class = "scalora_failure"))
    structure(.(stale_reply), class = c("snow-try-error", "try-error"),
              scalora = list(tag = tag, value = value))
  }))
  environment(f) <- globalenv()
  f
}

# The stand-in for this namespace's function `name`, found on the worker.
remote <- function(name) stand_in(bquote(get(.(name), envir = asNamespace("scalora"))(...)))

# The calls to the nodes of cluster cl, on their sockets where they have
# them and `sockets` is TRUE: the call each node is being sent (until it
# has gone), the nodes lost (dead, or cut short within a message), the
# nodes that share this machine's files (`local`, once known), the files
# written for the calls under way, and whether the replies of a cluster
# without sockets were found out of step (`astray`).
cluster_link <- function(cl, sockets = TRUE) {
  n <- length(cl)
  link <- new.env(parent = emptyenv())
  link$nodes <- cl
  link$sockets <- sockets && socket_cluster(cl)
  link$astray <- FALSE
  link$sending <- vector("list", n)
  link$lost <- link$cut <- link$local <- logical(n)
  link$files <- character(0)
  link
}

# An argument x of a call to node j, large (a part of the data, a layout,
# psi of many parameters): for a worker on this machine, the name of a file
# of this session's temporary directory that holds it, for the worker to
# read (received() in worker.R). A file is written and read whole whatever
# interrupt comes, where a message of megabytes on a socket is cut short
# within it, and the call that names it fits one write. Removed when the
# call's replies are in. Below half a write, x itself.
by_file <- function(link, j, x) {
  if (!link$local[j] || utils::object.size(x) < one_write / 2) return(x)
  file <- tempfile("scalora-")
  link$files <- c(link$files, file)
  con <- file(file, "wb")
  on.exit(close(con))
  serialize(x, con, xdr = FALSE)
  structure(file, class = "scalora_file")
}

# An error that ends the fit: the worker's own, or the failure of its
# connection, which loses the node.
worker_failure <- function(j, why) {
  stop(sprintf("a worker of the cluster failed: worker %d: %s", j, why), call. = FALSE)
}

lose_node <- function(link, j, e) {
  link$lost[j] <- TRUE
  worker_failure(j, conditionMessage(e))
}

# Sends node j the call fun(tag, args...) and gives its tag. The call is
# recorded while it is written, so that an interrupt within it is known.
send_to <- function(link, j, fun, args) {
  tag <- next_tag()
  suspendInterrupts({
    link$sending[j] <- list(list(fun, args))
    tryCatch(send_call(link$nodes[[j]], fun, c(list(tag), args)),
             error = function(e) lose_node(link, j, e))
    link$sending[j] <- list(NULL)
  })
  tag
}

# The value of node j's reply to the call tagged `tag`; replies to earlier
# calls, and any a call of the user's left, are read and discarded.
receive_from <- function(link, j, tag) {
  repeat {
    r <- tryCatch(receive_reply(link$nodes[[j]]), error = function(e) lose_node(link, j, e))
    a <- attr(r, "scalora", exact = TRUE)
    if (is.list(a) && identical(a$tag, tag)) break
  }
  if (inherits(a$value, "scalora_failure")) worker_failure(j, a$value)
  a$value
}

# fun on the nodes `nodes`, with the arguments args(i) for the i-th, made
# as its call is sent: all the calls, then all the replies' values.
call_workers <- function(link, nodes, fun, args) {
  if (!link$sockets) return(call_applied(link, nodes, fun, args))
  tags <- numeric(length(nodes))
  for (i in seq_along(nodes)) tags[i] <- send_to(link, nodes[i], fun, args(i))
  values <- lapply(seq_along(nodes), function(i) receive_from(link, nodes[i], tags[i]))
  drop_files(link)
  values
}

drop_files <- function(link) {
  unlink(link$files)
  link$files <- character(0)
}

# The same calls on a cluster without sockets, by clusterApply(): each
# node's reply is its stand-in's, undressed on the worker (clusterApply()
# would take the dress for an error), and must carry its call's tag.
call_applied <- function(link, nodes, fun, args) {
  tags <- vapply(seq_along(nodes), function(i) next_tag(), 0)
  calls <- lapply(seq_along(nodes), function(i) c(list(fun, tags[i]), args(i)))
  undressed <- eval(quote(function(call) attr(do.call(call[[1L]], call[-1L]), "scalora")),
                    globalenv())
  res <- tryCatch(parallel::clusterApply(link$nodes[nodes], calls, undressed), error = function(e)
    stop("a worker of the cluster failed: ", conditionMessage(e), call. = FALSE))
  drop_files(link)
  for (i in seq_along(nodes)) {
    if (!identical(res[[i]]$tag, tags[i])) {
      link$astray <- TRUE
      stop(sprintf(paste("worker %d of the cluster answered an earlier call, cut short by an",
                         "interrupt: its workers are out of step, which only a cluster on",
                         "sockets (PSOCK, FORK) can mend; stop it and make a new one"),
                   nodes[i]), call. = FALSE)
    }
    if (inherits(res[[i]]$value, "scalora_failure")) worker_failure(nodes[i], res[[i]]$value)
  }
  lapply(res, `[[`, "value")
}
