# The parameters of a latent-position model and the constraints that identify
# them.
#
# Category j sits at A_j (row j of A, N x K) and observation i at B_i, either
# known (positions) or placed by its covariates, B = Z Gamma (Gamma p x K).
# The linear predictor of the pair (i, j) is
#   eta(i, j) = alpha_j - 0.5 ||A_j - B_i||^2
#             = alpha_j - 0.5 ||A_j||^2 + A_j' B_i - 0.5 ||B_i||^2,
# with alpha = 0 unless the model has category intercepts. The probabilities
# are the softmax of eta(i, .) over the categories, so anything constant over
# j drops out, and these transformations leave every probability unchanged:
#   covariates:  A -> A R, Gamma -> Gamma R for an orthogonal R: K(K-1)/2
#                dimensions. Without intercepts that is all when the
#                categories can pin the quadratic term, N - 1 >= K(K+3)/2
#                (a quadratic form in K coordinates has K(K+3)/2 free
#                coefficients besides its constant; with fewer categories a
#                non-orthogonal map can keep -0.5 ||A_j||^2 fixed up to a
#                constant over j).
#   intercepts:  alpha -> alpha + c (1 dimension), and a common shift of the
#                categories A_j -> A_j + t against alpha_j -> alpha_j + t'A_j
#                (K dimensions). With covariates the intercepts absorb the
#                quadratic term altogether, so A -> A T, Gamma -> Gamma T^-T
#                for any invertible T (K^2 dimensions) does too: the model is
#                then the rank-K multinomial logit.
# Each is fixed by a linear constraint:
#   covariates, no intercepts   rows 1..K of Gamma lower triangular, with a
#                               non-negative diagonal (the sign of each
#                               dimension; applied after the fit)
#   covariates, intercepts      rows 1..K of Gamma the identity
#   intercepts                  A centred (its columns sum to zero), alpha_1 = 0
# so the free parameters psi are: the entries of A (rows 1..N-1 when centred,
# row N then minus their sum), the free entries of Gamma column by column,
# and alpha_2..alpha_N. Degrees of freedom are length(psi):
#   N K + p K - K(K-1)/2                 covariates
#   N K + p K + N - 1 - K - K^2          covariates and intercepts
#   N K                                  known positions
#   N K + N - 1 - K                      known positions and intercepts

# Checks that K dimensions can be identified from N categories and p
# covariates (p = NULL: known positions); stops with the reason otherwise.
check_dimensions <- function(K, N, p, intercepts) {
  if (!is.numeric(K) || length(K) != 1L || !is.finite(K) || K < 1 || K != round(K))
    stop("'K' must be a positive whole number", call. = FALSE)
  if (N < 2L)
    stop("the response needs at least two categories", call. = FALSE)
  if (K > N - 1L)
    stop(sprintf(paste("K = %d dimensions cannot be identified from %d categories:",
                       "N categories span at most N - 1 = %d dimensions"),
                 K, N, N - 1L), call. = FALSE)
  if (is.null(p)) return(invisible(as.integer(K)))
  if (K > p)
    stop(sprintf(paste("K = %d dimensions cannot be identified from %d covariate",
                       "column%s: the observations B = Z Gamma span at most %d"),
                 K, p, if (p == 1L) "" else "s", p), call. = FALSE)
  need <- K * (K + 3) / 2 + 1
  if (!intercepts && N < need)
    stop(sprintf(paste("K = %d dimensions without category intercepts need at least",
                       "%d categories (N - 1 >= K(K+3)/2), the response has %d: the",
                       "positions are then not identified; use intercepts = TRUE",
                       "(the rank-K multinomial logit)%s"),
                 K, need, N, if (K > 1L) " or a smaller K" else ""), call. = FALSE)
  invisible(as.integer(K))
}

# The layout of psi for N categories, K dimensions and p covariates (p = NULL
# for known positions), with names taken from the categories and covariates.
# With free = TRUE every entry of Gamma is a parameter: the working chart of
# the iterations (see working_layout()).
latpos_layout <- function(categories, K, covariates = NULL, intercepts = FALSE,
                          free = FALSE) {
  N <- length(categories)
  known <- is.null(covariates)
  p <- length(covariates)
  dims <- as.character(seq_len(K))
  # A = matrix(C_A %*% phi, N, K): the identity, or the centring map whose
  # last row of each column is minus the sum of the others
  if (intercepts) {
    PA <- (N - 1L) * K
    C_A <- matrix(0, N * K, PA)
    for (k in seq_len(K)) {
      cols <- (k - 1L) * (N - 1L) + seq_len(N - 1L)
      C_A[cbind((k - 1L) * N + seq_len(N - 1L), cols)] <- 1
      C_A[k * N, cols] <- -1
    }
  } else {
    PA <- N * K
    C_A <- diag(PA)
  }
  gfree <- matrix(!known, p, K, dimnames = list(covariates, dims))
  gfix <- matrix(0, p, K, dimnames = list(covariates, dims))
  if (!known && !free) {
    if (intercepts) {
      gfree[seq_len(K), ] <- FALSE
      gfix[seq_len(K), ] <- diag(K)
    } else {
      gfree[upper.tri(gfree)] <- FALSE
    }
  }
  nG <- sum(gfree)
  nalpha <- if (intercepts) N - 1L else 0L
  arows <- if (intercepts) seq_len(N - 1L) else seq_len(N)
  labels <- c(sprintf("A[%s,%s]", rep(categories[arows], K), rep(dims, each = length(arows))),
              sprintf("Gamma[%s,%s]", covariates[row(gfree)[gfree]], dims[col(gfree)[gfree]]),
              if (intercepts) sprintf("alpha[%s]", categories[-1L]))
  # a plain list: the evaluations read its fields thousands of times a fit,
  # and `$` on an object with a class first looks for a method
  list(
    N = N, K = K, p = p, known = known, intercepts = intercepts, free = free && !known,
    # the dimensions of the transformations that change no probability and
    # that the free chart leaves to the iterations
    free_dirs = if (known || !free) 0L else if (intercepts) K * K else K * (K - 1L) / 2L,
    categories = categories, covariates = covariates, dims = dims,
    PA = PA, C_A = C_A, gfree = gfree, gfix = gfix, nG = nG, nalpha = nalpha,
    q = PA + nG + nalpha, labels = labels,
    iA = seq_len(PA), iG = PA + seq_len(nG), ialpha = PA + nG + seq_len(nalpha),
    theta = theta_index(N, K, p, gfree, intercepts)
  )
}

# Where psi's entries sit among the full parameters theta = (vec A, vec
# Gamma, alpha) (full_jacobian()'s order), for psi_columns(): `keep`, the
# entry of theta of each entry of psi, and with intercepts `centre`, the
# entry A(N, k) that each of psi's A entries moves against it through the
# centring map C_A (NULL without intercepts, where J only selects).
theta_index <- function(N, K, p, gfree, intercepts) {
  nA <- N * K
  if (!intercepts) return(list(keep = c(seq_len(nA), nA + which(gfree)), centre = NULL))
  rows <- seq_len(nA)[seq_len(nA) %% N != 0L]
  list(keep = c(rows, nA + which(gfree), nA + p * K + 1L + seq_len(N - 1L)),
       centre = rep(seq_len(K) * N, each = N - 1L))
}

# psi -> the model's matrices: A (N x K), Gamma (p x K, NULL for known
# positions) and alpha (N, zero without intercepts); named by the categories
# and dimensions, or without names (named = FALSE) for the evaluations, which
# read only their numbers.
unpack <- function(lay, psi, named = TRUE) {
  A <- if (lay$intercepts) lay$C_A %*% psi[lay$iA] else psi[lay$iA]
  dim(A) <- c(lay$N, lay$K)
  Gamma <- NULL
  if (!lay$known) {
    Gamma <- lay$gfix
    Gamma[lay$gfree] <- psi[lay$iG]
  }
  alpha <- if (lay$intercepts) c(0, psi[lay$ialpha]) else numeric(lay$N)
  names(alpha) <- if (named) lay$categories
  if (named) dimnames(A) <- list(lay$categories, lay$dims)
  list(A = A, Gamma = Gamma, alpha = alpha)
}

# The probabilities p(j, i) (N x m) of observations at B, by latpos_p on an
# equivalent configuration. Since
#   alpha_j - 0.5 ||A_j - B_i||^2 = alpha_j - 0.5 ||A_j||^2 + A_j'B_i + (const over j)
# and the softmax ignores what is constant over j, the kernel is given s A_j
# and B_i / s, whose cross term is the same, and the rest of the category
# term as one more latent dimension: q_j = alpha_j - 0.5 (1 - s^2) ||A_j||^2,
# q_j - max q = -0.5 c_j^2 with c_j = sqrt(2 (max q - q_j)), against a zero
# coordinate of every observation. The kernel's weights exp(-0.5 d^2) are not
# normalised by their largest, so they underflow when every category is far
# from an observation; s^2 = rms ||B_i|| / rms ||A_j|| balances the two
# configurations, which keeps those distances as small as the predictor
# allows. Both configurations are first centred, the categories at their
# mean a and the observations at theirs, m: with A_j = a + A~_j and B_i = m
# + B~_i,
#   -0.5 ||A_j - B_i||^2 = -(a - m)'A~_j - 0.5 ||A~_j - B~_i||^2 + (const over j),
# so that alpha_j - (a - m)'A~_j takes the first term; positions far from
# the origin (new data, or positions in their own units) then keep the
# distances small too.
probabilities <- function(A, alpha, B) {
  cf <- latpos_configuration(A, alpha, B)
  P <- latpos_p(cf[[1L]], cf[[2L]])
  if (length(cf[[3L]])) far_from_all(P, cf[[1L]], cf[[2L]], cf[[3L]]) else P
}

# The configuration above, made in one compiled pass (src/configuration.cpp)
# with the roundings of the R code it stands for:
#   a <- colMeans(A); m <- colMeans(B)
#   if ((any(a != 0) || any(m != 0)) && all(is.finite(c(a, m)))) {
#     A <- A - rep(a, each = nrow(A)); B <- B - rep(m, each = nrow(B))
#     alpha <- alpha - as.vector(A %*% (a - m))
#   }
#   a2 <- rowSums(A^2); ra <- mean(a2); rb <- sum(B * B) / nrow(B)
#   s <- if (ra > 0 && rb > 0 && is.finite(ra) && is.finite(rb)) (rb / ra)^0.25 else 1
#   q <- alpha - 0.5 * (1 - s^2) * a2
#   Ah <- cbind(s * A, sqrt(2 * (max(q) - q))); Bh <- cbind(B / s, 0)
# with the observations possibly far from every category (far_from_all()):
#   j0 <- which.min(Ah[, ncol(Ah)]); d0 <- colSums((t(Bh) - Ah[j0, ])^2)
#   far <- which(!(d0 <= underflow_distance2))
# Gives list(Ah, Bh, far).
latpos_configuration <- function(A, alpha, B) .Call(C_latpos_configuration, A, alpha, B)

# The columns `far` of the probabilities P = latpos_p(Ah, Bh) of
# observations whose every weight exp(-0.5 d^2) underflows, or all but one,
# made again without underflow. Such an observation lies further than
# sqrt(2 * underflow_distance2) from every category (in the configuration
# of probabilities()): found among those (`far`) at least that far from the
# category of the largest q (at the origin of the extra coordinate, which no
# category is nearer on it), cheaply, and its probabilities taken as the
# softmax of -0.5 d^2 less its largest.
underflow_distance2 <- 1300

far_from_all <- function(P, Ah, Bh, far) {
  N <- nrow(Ah)
  D <- -2 * tcrossprod(Ah, Bh[far, , drop = FALSE]) + rowSums(Ah^2)
  D <- D + rep(rowSums(Bh[far, , drop = FALSE]^2), each = N)
  # the nearest category of each, a row at a time: the categories are few
  near <- D[1L, ]
  for (j in seq_len(N)[-1L]) near <- pmin(near, D[j, ])
  again <- which(!(near <= underflow_distance2))
  if (!length(again)) return(P)
  E <- exp(-0.5 * (D[, again, drop = FALSE] - rep(near[again], each = N)))
  P[, far[again]] <- E / rep(colSums(E), each = N)
  P
}

# The model's matrices -> psi; they must satisfy the layout's constraints.
pack <- function(lay, A, Gamma = NULL, alpha = NULL) {
  a <- if (lay$intercepts) A[-lay$N, , drop = FALSE] else A
  g <- if (lay$known) numeric(0) else Gamma[lay$gfree]
  al <- if (lay$intercepts) alpha[-1L] - alpha[1L] else numeric(0)
  stats::setNames(c(as.vector(a), g, al), lay$labels)
}

# d (vec A, vec Gamma, alpha) / d psi, for standard errors of every entry.
full_jacobian <- function(lay) {
  nA <- lay$N * lay$K
  nG <- lay$p * lay$K
  J <- matrix(0, nA + nG + lay$N, lay$q)
  J[seq_len(nA), lay$iA] <- lay$C_A
  if (lay$nG) J[cbind(nA + which(lay$gfree), lay$iG)] <- 1
  if (lay$intercepts) J[cbind(nA + nG + 1L + seq_len(lay$N - 1L), lay$ialpha)] <- 1
  J
}

# Brings a configuration into the layout's constraints without changing any
# probability: the rotation (or, with intercepts, the linear map) that makes
# rows 1..K of Gamma lower triangular (or the identity), a common shift of
# the categories against the intercepts, and alpha_1 = 0. With covariates and
# no intercepts the signs follow later (orient()).
normalise <- function(lay, A, Gamma = NULL, alpha = NULL) {
  K <- lay$K
  if (is.null(alpha)) alpha <- numeric(lay$N)
  if (!lay$known && !lay$free) {
    G1 <- Gamma[seq_len(K), , drop = FALSE]
    if (lay$intercepts) {
      # A Gamma' is unchanged by A -> A T', Gamma -> Gamma T^-1 with T = G1;
      # the intercepts absorb the change of -0.5 ||A_j||^2
      old <- -0.5 * rowSums(A^2)
      Gamma <- Gamma %*% solve(G1)
      A <- A %*% t(G1)
      alpha <- alpha + old + 0.5 * rowSums(A^2)
    } else {
      # G1 = L Q' with L lower triangular: rotate both by Q
      Q <- qr.Q(qr(t(G1)))
      Gamma <- Gamma %*% Q
      A <- A %*% Q
    }
  }
  if (lay$intercepts) {
    # A_j -> A_j - abar against alpha_j -> alpha_j - abar'A_j
    abar <- colMeans(A)
    alpha <- alpha - as.vector(A %*% abar)
    A <- A - rep(abar, each = nrow(A))
    alpha <- alpha - alpha[1L]
  }
  dimnames(A) <- list(lay$categories, lay$dims)
  if (!is.null(Gamma)) dimnames(Gamma) <- list(lay$covariates, lay$dims)
  list(A = A, Gamma = Gamma, alpha = stats::setNames(alpha, lay$categories))
}

# The reported orientation: with covariates and no intercepts, each dimension
# signed so that Gamma[k, k] >= 0. A reflection of a dimension leaves every
# probability unchanged, so psi changes sign in that dimension's entries.
orient <- function(lay, psi) {
  if (lay$known || lay$intercepts) return(psi)
  m <- unpack(lay, psi)
  s <- ifelse(diag(m$Gamma[seq_len(lay$K), , drop = FALSE]) < 0, -1, 1)
  if (all(s == 1)) return(psi)
  pack(lay, sweep(m$A, 2L, s, "*"), sweep(m$Gamma, 2L, s, "*"), m$alpha)
}

# ---- the working chart ------------------------------------------------------
#
# The constraints above fix the orientation for the report, but they can make
# a poor chart to iterate in: with intercepts, rows 1..K of Gamma held at the
# identity while the other covariates carry the structure give entries of
# Gamma in the tens, category positions near zero and an ill-conditioned
# information. The iterations therefore use every entry of Gamma, take each
# step in the complement of the directions that change no probability (the
# rotations, or with intercepts the invertible linear maps), and, with
# intercepts, bring the configuration back to a balanced form after each
# step. Sz_half is the symmetric square root of the covariance of the
# centred covariates.
working_layout <- function(lay, Sz_half = NULL) {
  if (lay$known) return(lay)
  w <- latpos_layout(lay$categories, lay$K, lay$covariates, lay$intercepts, free = TRUE)
  w$Sz_half <- Sz_half
  w
}

# The directions of psi (columns) that change no probability, at psi: the
# derivatives of the transformations above along each generator. With
# intercepts, T = I + E for E = e_a e_b' (a K x K matrix with a single one),
# A -> A T', Gamma -> Gamma T^-1, alpha keeping alpha_j - 0.5 ||A_j||^2:
#   dA = A E'                   A(., b) in column a,
#   dGamma = -Gamma E           -Gamma(., a) in column b,
#   d alpha_j = A_j' (dA)_j     A(j, a) A(j, b),
# taken to psi (rows 1..N-1 of A, alpha less alpha_1). Without intercepts,
# the rotations' generators S = e_a e_b' - e_b e_a' (a < b): A S holds
# A(., a) in column b and -A(., b) in column a, and Gamma S likewise.
null_directions <- function(lay, psi) {
  m <- unpack(lay, psi, named = FALSE)
  A <- m$A
  G <- m$Gamma
  N <- lay$N
  K <- lay$K
  p <- lay$p
  gcol <- function(k) lay$iG[(k - 1L) * p + seq_len(p)]
  if (lay$intercepts) {
    # generator r = a + K (b - 1), a block of K columns for each b
    V <- matrix(0, lay$q, K * K)
    a <- rep(seq_len(K), K)
    b <- rep(seq_len(K), each = K)
    rows <- seq_len(N - 1L)
    for (k in seq_len(K)) {
      V[(k - 1L) * (N - 1L) + rows, a == k] <- A[rows, , drop = FALSE]
      if (lay$nG) V[gcol(k), b == k] <- -G
    }
    da <- A[, a, drop = FALSE] * A[, b, drop = FALSE]
    V[lay$ialpha, ] <- da[-1L, , drop = FALSE] - rep(da[1L, ], each = N - 1L)
  } else {
    pairs <- which(upper.tri(diag(K)), arr.ind = TRUE)
    V <- matrix(0, lay$q, nrow(pairs))
    for (r in seq_len(nrow(pairs))) {
      a <- pairs[r, 1L]
      b <- pairs[r, 2L]
      V[(b - 1L) * N + seq_len(N), r] <- A[, a]
      V[(a - 1L) * N + seq_len(N), r] <- -A[, b]
      if (lay$nG) {
        V[gcol(b), r] <- G[, a]
        V[gcol(a), r] <- -G[, b]
      }
    }
  }
  V
}

# The orthogonal complement of the null directions at psi (null_directions()):
# a basis of the directions the steps, the information and the covariances
# are taken in, q - rank columns. They are the last columns of the complete
# Q of the directions' QR, which the Householder reflections make a column
# at a time: only those are made.
null_complement <- function(lay, psi) {
  qn <- qr(null_directions(lay, psi))
  qr.qy(qn, diag(1, lay$q)[, -seq_len(qn$rank), drop = FALSE])
}

# With intercepts and covariates, the same predictor in balanced form: A Gamma'
# taken apart by the SVD in the metric of the covariates, so that A'A =
# Gamma' Sz Gamma, diagonal, decreasing; each dimension signed so that the
# sum of the cubes of its category coordinates is positive; alpha keeping
# alpha_j - 0.5 ||A_j||^2.
balance <- function(lay, psi) {
  if (!lay$free || !lay$intercepts) return(psi)
  m <- unpack(lay, psi, named = FALSE)
  K <- lay$K
  G <- lay$Sz_half %*% m$Gamma
  sv <- La.svd(m$A %*% t(G), nu = K, nv = K)
  d <- sqrt(pmax(sv$d[seq_len(K)], 1e-12 * sv$d[1L]))
  # each dimension scaled by d and signed by s at once
  s <- 1 - 2 * (colSums((sv$u * rep(d, each = lay$N))^3) < 0)
  A <- sv$u * rep(s * d, each = lay$N)
  Gn <- t(sv$vt * (s * d))
  alpha <- m$alpha - 0.5 * rowSums(m$A^2) + 0.5 * rowSums(A^2)
  pack(lay, A, solve(lay$Sz_half, Gn), alpha - alpha[1L])
}

# The derivative D of balance() at a balanced point psi. balance() keeps
# every probability and is the identity on balanced points, so D is the
# projection onto the balanced points' tangent space along the directions
# that change no probability, V (null_directions()):
#   D = I - V (C V)^-1 C,
# C the derivative of K^2 conditions that make a point balanced: the upper
# triangle (with the diagonal) of A'A - Gamma' Sz Gamma and the strict upper
# triangle of A'A, zero. Their derivatives, in psi's A (through the centring
# C_A) and Gamma (every entry free in the working chart),
#   d (A'A)(k, l)                = dA(., k)' A(., l) + A(., k)' dA(., l)
#   d (Gamma' Sz Gamma)(k, l)    = dGamma(., k)' (Sz Gamma)(., l) + (k <-> l),
# and none in alpha. C V is singular where two dimensions have the same
# scale (A'A with a repeated diagonal entry), where balance() turns the
# configuration within them by a rotation the rounding decides; D is then
# taken from central differences of balance(), as it is everywhere the
# closed form is not well determined.
balance_jacobian <- function(lay, psi) {
  if (!lay$free || !lay$intercepts) return(diag(lay$q))
  m <- unpack(lay, psi, named = FALSE)
  K <- lay$K
  SG <- lay$Sz_half %*% (lay$Sz_half %*% m$Gamma)
  pairs <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
  # d/dpsi of X(k, l) + X(l, k) components from a matrix Y (rows x K):
  # the vector whose column k is Y(., l) and column l is Y(., k), summed
  pair_grad <- function(Y, k, l) {
    g <- matrix(0, nrow(Y), K)
    g[, k] <- g[, k] + Y[, l]
    g[, l] <- g[, l] + Y[, k]
    as.vector(g)
  }
  row_of <- function(k, l, with_gamma) {
    r <- numeric(lay$q)
    r[lay$iA] <- crossprod(lay$C_A, pair_grad(m$A, k, l))
    if (with_gamma) r[lay$iG] <- -pair_grad(SG, k, l)
    r
  }
  C <- rbind(t(vapply(seq_len(nrow(pairs)), function(r)
                 row_of(pairs[r, 1L], pairs[r, 2L], TRUE), numeric(lay$q))),
             if (K > 1L) t(vapply(which(pairs[, 1L] < pairs[, 2L]), function(r)
                 row_of(pairs[r, 1L], pairs[r, 2L], FALSE), numeric(lay$q))))
  V <- null_directions(lay, psi)
  CV <- C %*% V
  if (!(rcond(CV) > 1e-8)) return(balance_differences(lay, psi))
  diag(lay$q) - unname(V) %*% solve(CV, C)
}

# D by central differences of balance(), each coordinate stepped by 1e-6 of
# its size (at least 1e-6).
balance_differences <- function(lay, psi) {
  h <- 1e-6 * pmax(abs(psi), 1)
  vapply(seq_along(psi), function(k) {
    e <- replace(numeric(length(psi)), k, h[k])
    (balance(lay, psi + e) - balance(lay, psi - e)) / (2 * h[k])
  }, numeric(lay$q))
}

# psi in layout `from` as psi in layout `to`, through the model's matrices.
change_chart <- function(from, to, psi) {
  m <- unpack(from, psi)
  cand <- normalise(to, m$A, m$Gamma, m$alpha)
  pack(to, cand$A, cand$Gamma, cand$alpha)
}
