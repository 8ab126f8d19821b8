# The picture of a fit: the latent space as a biplot, from the positions and
# covariances of methods.R, with labels kept apart by a simple repulsion.

# The covariance matrix of the entries of A, from that of psi.
category_vcov <- function(object, type = "model") {
  lay <- object$layout
  J <- full_jacobian(lay)[seq_len(lay$N * lay$K), , drop = FALSE]
  J %*% vcov(object, type) %*% t(J)
}

# Points on the level-confidence ellipse of a bivariate normal estimate.
ellipse_points <- function(centre, V, level, n = 100) {
  e <- eigen(V, symmetric = TRUE)
  a <- seq(0, 2 * pi, length.out = n)
  circle <- rbind(cos(a), sin(a)) * sqrt(stats::qchisq(level, 2))
  t(e$vectors %*% (sqrt(pmax(e$values, 0)) * circle) + centre)
}

# What tells the fitted observations apart, for their labels: the values of
# the variables that place them (pasted), or for known positions their row
# names.
observation_labels <- function(x) {
  mf <- stats::model.frame(x)
  vars <- setdiff(names(mf), c(names(mf)[1L], "(weights)", "(positions)"))
  if (x$known || !length(vars)) return(row.names(mf))
  vals <- lapply(mf[vars], function(v) if (is.numeric(v)) format(signif(v, 3), trim = TRUE)
                                       else as.character(v))
  do.call(paste, c(vals, sep = ", "))
}

# The distinct positions of the observations in dims, with the number of
# observations at each and, where asked for, their labels: TRUE for
# observation_labels(), or one string per fitted observation.
observation_points <- function(x, dims, labels) {
  B <- observation_positions(x)
  B <- B[stats::complete.cases(B), dims, drop = FALSE]
  lab <- if (isTRUE(labels)) observation_labels(x)
         else if (is.character(labels) && length(labels) == nrow(B)) labels
         else if (!isFALSE(labels))
           stop(sprintf("'labels' must be TRUE, FALSE or %d strings, one per fitted observation",
                        nrow(B)), call. = FALSE)
  g <- row_groups(B)
  first <- !duplicated(g)
  structure(unname(B[first, , drop = FALSE]), count = tabulate(g),
            labels = if (!is.null(lab)) lab[first])
}

# The covariates' directions: the move of an observation per standard
# deviation of its covariate (per unit of an indicator), scaled by one
# factor to 0.8 of the spread of the points.
covariate_arrows <- function(x, dims, spread) {
  G <- x$Gamma[, dims, drop = FALSE] * x$covariate_scale
  len <- sqrt(rowSums(G^2))
  G[len > 1e-3 * max(len), , drop = FALSE] * (0.8 * spread / max(len, .Machine$double.eps))
}

# Axis limits that show the points `core` (a two-column matrix) and of the
# ellipses `extra` no more than a quarter of the points' span beyond them,
# widened for the labels: an ellipse that runs off is clipped rather than
# shrinking the map to a dot.
axis_limits <- function(core, extra) {
  lim <- function(v, e) {
    r <- range(v, finite = TRUE)
    span <- max(diff(r), 1e-8 * max(abs(r)), 1e-8)
    re <- range(c(r, e), finite = TRUE)
    r <- c(max(re[1L], r[1L] - 0.25 * span), min(re[2L], r[2L] + 0.25 * span))
    r + c(-0.08, 0.08) * diff(r)
  }
  list(x = lim(core[, 1L], extra[, 1L]), y = lim(core[, 2L], extra[, 2L]))
}

plot.latpos <- function(x, dims = c(1L, 2L), level = 0.95, observations = TRUE,
                        arrows = TRUE, labels = FALSE, type = c("model", "sandwich"),
                        col = NULL, main = NULL, xlim = NULL, ylim = NULL, ...) {
  type <- match.arg(type)
  lay <- x$layout
  N <- lay$N
  cols <- if (is.null(col)) grDevices::hcl.colors(N, "Dark 3") else rep_len(col, N)
  V <- category_vcov(x, type)
  if (is.null(main))
    main <- sprintf("Latent space: %d categories, %s observations", N,
                    format(stats::nobs(x), big.mark = ","))
  if (lay$K == 1L) {
    B <- if (observations) observation_points(x, 1L, FALSE)
    return(invisible(plot_line(x, V, B, level, cols, main, xlim, ...)))
  }
  if (length(dims) != 2L || any(!dims %in% seq_len(lay$K)))
    stop(sprintf("'dims' must be two of the dimensions 1..%d", lay$K), call. = FALSE)
  A <- x$A[, dims, drop = FALSE]
  ell <- lapply(seq_len(N), function(j) {
    ij <- j + (dims - 1L) * N
    if (anyNA(V[ij, ij])) return(matrix(A[j, ], 1L))
    ellipse_points(A[j, ], V[ij, ij], level)
  })
  B <- if (observations) observation_points(x, dims, labels)
  G <- if (arrows && !x$known) covariate_arrows(x, dims, max(abs(c(A, B))))
  lim <- axis_limits(rbind(A, B, G, 0), do.call(rbind, ell))
  graphics::plot(NA, xlim = if (is.null(xlim)) lim$x else xlim,
                 ylim = if (is.null(ylim)) lim$y else ylim, asp = 1, main = main,
                 xlab = paste("latent dimension", dims[1L]),
                 ylab = paste("latent dimension", dims[2L]), ...)
  draw_ellipses(ell, cols)
  draw_observations(B)
  if (!is.null(G)) graphics::arrows(0, 0, G[, 1L], G[, 2L], length = 0.08, col = "grey25")
  graphics::points(A, pch = 19, col = cols, cex = 1.3)
  placed <- draw_labels(A, G, B, cols)
  invisible(list(A = A, ellipses = ell, arrows = G, observations = B, labels = placed))
}

# The confidence ellipses, filled where they lie within the plot region;
# one that runs off it is only outlined, dashed, so that it does not cover
# the map.
draw_ellipses <- function(ell, cols) {
  usr <- graphics::par("usr")
  for (j in seq_along(ell)) {
    e <- ell[[j]]
    inside <- min(e[, 1L]) >= usr[1L] && max(e[, 1L]) <= usr[2L] &&
      min(e[, 2L]) >= usr[3L] && max(e[, 2L]) <= usr[4L]
    graphics::polygon(e, border = cols[j], lty = if (inside) 1 else 2, lwd = 1.5,
                      col = if (inside) grDevices::adjustcolor(cols[j], 0.15) else NA)
  }
}

# The observations: a small point at each distinct position (larger where
# more observations share it), or with many a translucent cloud.
draw_observations <- function(B) {
  if (is.null(B) || !nrow(B)) return(invisible())
  n <- attr(B, "count")
  if (nrow(B) <= 200L) {
    graphics::points(B, pch = 17, col = "grey50", cex = 0.5 + 0.5 * sqrt(n / max(n)))
  } else {
    graphics::points(B, pch = 16, cex = 0.4,
                     col = grDevices::adjustcolor("grey30", min(0.6, 400 / nrow(B) + 0.1)))
  }
}

# The labels of the categories (above their points), the arrows (beyond
# their tips) and the observations where asked for (below them), placed
# apart by place_labels() and drawn; a label pushed away from where it
# started is tied to its point by a thin line. Gives the labels' boxes.
draw_labels <- function(A, G, B, cols) {
  part <- function(text, at, u, cex, font, col)
    data.frame(text = text, x = at[, 1L], y = at[, 2L], ux = u[, 1L], uy = u[, 2L], cex = cex,
               font = font, col = col, stringsAsFactors = FALSE)
  one <- function(v, n) matrix(v, n, 2L, byrow = TRUE)
  lab <- part(rownames(A), A, one(c(0, 1), nrow(A)), 1, 2L, cols)
  if (!is.null(G) && nrow(G))
    lab <- rbind(lab, part(rownames(G), G, G / pmax(sqrt(rowSums(G^2)), .Machine$double.eps),
                           0.8, 1L, "grey25"))
  if (!is.null(attr(B, "labels")) && nrow(B) <= 100L)
    lab <- rbind(lab, part(attr(B, "labels"), B, one(c(0, -1), nrow(B)), 0.75, 1L, "grey30"))
  else if (!is.null(attr(B, "labels")))
    warning(sprintf("%d distinct observation positions are too many to label; at most 100 are",
                    nrow(B)), call. = FALSE)
  gap <- 0.6 * graphics::strheight("M")
  w <- graphics::strwidth(lab$text, cex = lab$cex, font = lab$font) * 1.1
  h <- graphics::strheight(lab$text, cex = lab$cex, font = lab$font) * 1.5
  # each box starts just off its point in its direction
  reach <- w / 2 * abs(lab$ux) + h / 2 * abs(lab$uy) + gap
  start <- cbind(lab$x + reach * lab$ux, lab$y + reach * lab$uy)
  # the points labels keep off: the labelled ones, and a few observations;
  # the categories' and arrows' labels are placed first, and the
  # observations' then make way for them
  keep_off <- rbind(cbind(lab$x, lab$y), if (!is.null(B) && nrow(B) <= 60L) B)
  first <- seq_len(nrow(A) + if (is.null(G)) 0L else nrow(G))
  usr <- graphics::par("usr")
  xy <- start
  xy[first, ] <- place_labels(start[first, , drop = FALSE], w[first], h[first], keep_off, usr,
                              0.8 * gap)
  if (nrow(lab) > length(first))
    xy <- place_labels(xy, w, h, keep_off, usr, 0.8 * gap, fixed = seq_len(nrow(lab)) %in% first)
  far <- sqrt(rowSums((xy - start)^2)) > 2 * gap
  if (any(far))
    graphics::segments(lab$x[far], lab$y[far], xy[far, 1L], xy[far, 2L], col = "grey60",
                       lwd = 0.7)
  graphics::text(xy, labels = lab$text, cex = lab$cex, font = lab$font, col = lab$col)
  data.frame(text = lab$text, x = xy[, 1L], y = xy[, 2L], width = w, height = h,
             stringsAsFactors = FALSE)
}

# Centres for label boxes (widths w, heights h) near `start` such that no
# two boxes overlap and, as far as that allows, none covers a point of
# `obstacles` (within r), kept inside the plot region usr. Each round pushes
# every overlapping pair apart and every box off the points it covers, until
# nothing overlaps (or 500 rounds; then the boxes alone are parted, the
# points let go). Boxes `fixed` stay where they are.
place_labels <- function(start, w, h, obstacles, usr, r, fixed = logical(nrow(start))) {
  clamp <- function(xy) {
    xy[!fixed, ] <- cbind(pmin(pmax(xy[, 1L], usr[1L] + w / 2), usr[2L] - w / 2),
                          pmin(pmax(xy[, 2L], usr[3L] + h / 2), usr[4L] - h / 2))[!fixed, ]
    xy
  }
  # the share of a pair's overlap that box i (row) moves
  share <- ifelse(outer(fixed, fixed, "|"), 1, 0.5) * !fixed
  eps <- 1e-6 * max(diff(usr[1:2]), diff(usr[3:4]))
  xy <- clamp(start)
  for (round in seq_len(500L)) {
    boxes <- box_pushes(xy, w, h, share, eps)
    points <- point_pushes(xy, w, h, obstacles, r, eps)
    points[fixed, ] <- 0
    if (!boxes$any && !any(points != 0)) return(xy)
    xy <- clamp(xy + boxes$move + points)
  }
  if (nrow(obstacles)) place_labels(xy, w, h, obstacles[0L, , drop = FALSE], usr, r, fixed)
  else xy
}

# The moves that part overlapping boxes: each pair along the axis where they
# overlap least, box i by its share of the overlap, away from the other (by
# their order where they are level).
box_pushes <- function(xy, w, h, share, eps) {
  away <- function(d) ifelse(d > 0 | (d == 0 & row(d) > col(d)), 1, -1)
  dx <- outer(xy[, 1L], xy[, 1L], "-")
  dy <- outer(xy[, 2L], xy[, 2L], "-")
  ox <- outer(w, w, "+") / 2 - abs(dx)
  oy <- outer(h, h, "+") / 2 - abs(dy)
  hit <- ox > 0 & oy > 0 & share > 0
  diag(hit) <- FALSE
  list(any = any(hit),
       move = cbind(rowSums(ifelse(hit & ox <= oy, away(dx) * (ox * share + eps), 0)),
                    rowSums(ifelse(hit & ox > oy, away(dy) * (oy * share + eps), 0))))
}

# The moves that take boxes half the way off the points they cover (within
# r), along the axis of least overlap.
point_pushes <- function(xy, w, h, obstacles, r, eps) {
  px <- outer(xy[, 1L], obstacles[, 1L], "-")
  py <- outer(xy[, 2L], obstacles[, 2L], "-")
  qx <- w / 2 + r - abs(px)
  qy <- h / 2 + r - abs(py)
  cover <- qx > 0 & qy > 0
  cbind(rowSums(ifelse(cover & qx <= qy, ifelse(px >= 0, 1, -1) * (qx / 2 + eps), 0)),
        rowSums(ifelse(cover & qx > qy, ifelse(py >= 0, 1, -1) * (qy / 2 + eps), 0)))
}

# One dimension: each category's position with its confidence interval, the
# observations as a rug; the axis follows the positions (see axis_limits()).
plot_line <- function(x, V, B, level, cols, main, xlim, ...) {
  A <- x$A[, 1L]
  N <- length(A)
  half <- stats::qnorm(1 - (1 - level) / 2) * sqrt(pmax(diag(V), 0))
  if (is.null(xlim)) {
    core <- c(A, B, 0)
    xlim <- axis_limits(cbind(core, core), cbind(c(A - half, A + half), 0))$x
  }
  o <- order(A)
  graphics::plot(A[o], seq_len(N), xlim = xlim, ylim = c(0.5, N + 0.5), pch = 19,
                 col = cols[o], yaxt = "n", ylab = "", xlab = "latent dimension 1",
                 main = main, ...)
  graphics::segments(A[o] - half[o], seq_len(N), A[o] + half[o], seq_len(N), col = cols[o],
                     lwd = 2)
  graphics::axis(2, at = seq_len(N), labels = names(A)[o], las = 1)
  if (length(B)) graphics::rug(B[, 1L], col = grDevices::adjustcolor("grey30", 0.3))
  list(A = A, half_width = half)
}
