# The picture of a fit: the latent space as a biplot.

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

plot.latpos <- function(x, dims = c(1L, 2L), level = 0.95, observations = TRUE,
                        arrows = TRUE, type = c("model", "sandwich"), col = NULL,
                        main = NULL, xlim = NULL, ylim = NULL, ...) {
  type <- match.arg(type)
  lay <- x$layout
  N <- lay$N
  cols <- if (is.null(col)) grDevices::hcl.colors(N, "Dark 3") else rep_len(col, N)
  V <- category_vcov(x, type)
  B <- if (observations) observation_positions(x)
  B <- B[stats::complete.cases(B), , drop = FALSE]
  if (is.null(main))
    main <- sprintf("Latent space: %d categories, %d observations", N, x$observations)
  if (lay$K == 1L) return(invisible(plot_line(x, V, B, level, cols, main, xlim, ...)))
  if (length(dims) != 2L || any(!dims %in% seq_len(lay$K)))
    stop(sprintf("'dims' must be two of the dimensions 1..%d", lay$K), call. = FALSE)
  A <- x$A[, dims, drop = FALSE]
  ell <- lapply(seq_len(N), function(j) {
    ij <- j + (dims - 1L) * N
    if (anyNA(V[ij, ij])) return(matrix(A[j, ], 1L))
    ellipse_points(A[j, ], V[ij, ij], level)
  })
  # covariate directions: the move of an observation per standard deviation
  # of its covariate (per unit of an indicator), scaled into the plot
  G <- NULL
  if (arrows && !x$known) {
    G <- x$Gamma[, dims, drop = FALSE] * x$covariate_scale
    spread <- max(abs(c(A, if (length(B)) B[, dims])))
    len <- sqrt(rowSums(G^2))
    G <- G[len > 1e-3 * max(len), , drop = FALSE] * (0.8 * spread / max(len, .Machine$double.eps))
  }
  pts <- rbind(A, do.call(rbind, ell), if (length(B)) B[, dims, drop = FALSE], G, 0)
  # room for the labels at the edges
  widen <- function(r) r + c(-0.08, 0.08) * diff(r)
  if (is.null(xlim)) xlim <- widen(range(pts[, 1L]))
  if (is.null(ylim)) ylim <- widen(range(pts[, 2L]))
  graphics::plot(NA, xlim = xlim, ylim = ylim, asp = 1, main = main,
                 xlab = paste("latent dimension", dims[1L]),
                 ylab = paste("latent dimension", dims[2L]), ...)
  # few observations (the rows of a table) are labelled; many are a cloud
  if (length(B) && nrow(B) <= 60L) {
    graphics::points(B[, dims, drop = FALSE], pch = 17, col = "grey40")
    graphics::text(B[, dims, drop = FALSE], labels = rownames(B), pos = 1, cex = 0.8,
                   col = "grey30")
  } else if (length(B)) {
    graphics::points(B[, dims, drop = FALSE], pch = 16, cex = 0.4,
                     col = grDevices::adjustcolor("grey30", min(0.6, 400 / nrow(B) + 0.1)))
  }
  if (!is.null(G)) {
    graphics::arrows(0, 0, G[, 1L], G[, 2L], length = 0.08, col = "grey25")
    graphics::text(G, labels = rownames(G), pos = ifelse(G[, 1L] >= 0, 4, 2), cex = 0.8,
                   col = "grey25")
  }
  for (j in seq_len(N))
    graphics::polygon(ell[[j]], border = cols[j],
                      col = grDevices::adjustcolor(cols[j], 0.15), lwd = 1.5)
  graphics::points(A, pch = 19, col = cols, cex = 1.3)
  graphics::text(A, labels = rownames(A), pos = 3, offset = 0.7, font = 2, col = cols)
  invisible(list(A = A, ellipses = ell, arrows = G))
}

# One dimension: each category's position with its confidence interval, the
# observations as a rug.
plot_line <- function(x, V, B, level, cols, main, xlim, ...) {
  A <- x$A[, 1L]
  N <- length(A)
  half <- stats::qnorm(1 - (1 - level) / 2) * sqrt(pmax(diag(V), 0))
  if (is.null(xlim)) xlim <- range(A - half, A + half, B, na.rm = TRUE)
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
