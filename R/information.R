# The expected information of one chunk from the structure of its design:
# the sum latpos_XWX makes of the design of design() (chunk.R),
#   I = sum_i s_i X_i' (diag(p_i) - p_i p_i') X_i,
# in O(q^2) operations per unit on BLAS rather than the kernel's O(N q^2).
# Relies on the layout of psi (layout.R).
#
# Row j of X_i, the derivative of eta(i, j), holds in the full parameters
# theta = (vec A, vec Gamma, alpha) (the order of full_jacobian())
#   b_i - a_j   in category j's K entries of A,
#   z_ic a_jk   at Gamma(c, k) (design() leaves out -z_ic b_ik, which is
#               constant over j),
#   1           at alpha_j,
# so that with u_i = X_i' p_i
#   X_i' W_i X_i / s_i = sum_j p_ij x_ij x_ij' - u_i u_i'.
# The first term is a handful of small blocks made from N x K sums over the
# units; the second is U'U for U with rows sqrt(s_i) u_i', one BLAS-3
# product. Both are taken to psi by the layout's Jacobian J = d theta / d psi:
#   I = J' F J - (U J)'(U J).

# The information of the units at B (m x K; the covariate rows x, m x p,
# centred, place them with B = x Gamma) with probabilities P (N x m) and
# weights s (s_i = w_i n_i, or v_i for the sandwich middle), for the
# matrices st of the model at psi; q x q in the order of psi.
chunk_information <- function(lay, st, B, x, P, s) {
  if (lay$known) x <- NULL
  U <- psi_columns(lay, mean_derivatives(st$A, B, x, P, s, lay$intercepts))
  F <- psi_columns(lay, outer_blocks(st$A, B, x, P, s, lay$intercepts))
  t(psi_columns(lay, t(F))) - crossprod(U)
}

# X J for a matrix X whose columns are the full parameters theta (alpha
# among them only with intercepts): the entries of A through the centring
# map C_A of layout.R (psi's entry (j, k) moves A(j, k) and, against it,
# A(N, k)), the free entries of Gamma, and alpha_2..alpha_N, without J's
# product. Without intercepts and with every entry of Gamma free (the
# working chart, known positions) J is the identity.
psi_columns <- function(lay, X) {
  if (!lay$intercepts && all(lay$gfree)) return(X)
  N <- lay$N
  nA <- N * lay$K
  XA <- X[, seq_len(nA), drop = FALSE]
  if (lay$intercepts)
    XA <- XA[, seq_len(nA) %% N != 0L, drop = FALSE] -
      XA[, rep(seq_len(lay$K) * N, each = N - 1L), drop = FALSE]
  cbind(XA, X[, nA + which(lay$gfree), drop = FALSE],
        if (lay$intercepts) X[, nA + lay$p * lay$K + 1L + seq_len(N - 1L), drop = FALSE])
}

# The pairs k <= l of K dimensions, in the order of the columns of a
# symmetric K x K matrix's upper triangle.
dimension_pairs <- function(K) which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)

# The rows sqrt(s_i) u_i' of U, u_i = sum_j p_ij x_ij, in the full
# parameters (x NULL for known positions):
#   at A(j, k)      p_ij (b_ik - a_jk)
#   at Gamma(c, k)  z_ic (P'A)(i, k)
#   at alpha_j      p_ij   (with intercepts).
mean_derivatives <- function(A, B, x, P, s, intercepts) {
  Pt <- t(P) * sqrt(s)
  m <- nrow(Pt)
  UA <- lapply(seq_len(ncol(A)), function(k) Pt * (B[, k] - rep(A[, k], each = m)))
  PA <- Pt %*% A
  UG <- if (!is.null(x)) lapply(seq_len(ncol(A)), function(k) x * PA[, k])
  do.call(cbind, c(UA, UG, if (intercepts) list(Pt)))
}

# F = sum_ij s_i p_ij x_ij x_ij' in the full parameters (x NULL for known
# positions), from the sums over the units of s_i p_ij times 1, b_i,
# b_ik b_il, z_i and b_ik z_i (one product of the weighted probabilities
# with those columns) and of s_i (z_i z_i') (sum_j p_ij a_jk a_jl):
#   A(j, .) with A(j, .)   sum_i s_i p_ij (b_i - a_j)(b_i - a_j)'
#   A(j, k) with Gamma(c, l)  a_jl sum_i s_i p_ij (b_ik - a_jk) z_ic
#   Gamma with Gamma       sum_i s_i (z_i z_i') (x) (sum_j p_ij a_j a_j')
#   alpha_j with A(j, .)   sum_i s_i p_ij (b_i - a_j)
#   alpha_j with Gamma(c, l)  a_jl sum_i s_i p_ij z_ic
#   alpha_j with alpha_j   sum_i s_i p_ij;
# A's blocks of different categories, and alpha's, are zero; alpha's rows
# and columns are there with intercepts only.
outer_blocks <- function(A, B, x, P, s, intercepts) {
  N <- nrow(A)
  K <- ncol(A)
  p <- if (is.null(x)) 0L else ncol(x)
  pr <- dimension_pairs(K)
  np <- nrow(pr)
  Sp <- P * rep(s, each = N)
  cols <- cbind(1, B, B[, pr[, 1L], drop = FALSE] * B[, pr[, 2L], drop = FALSE])
  if (p) cols <- cbind(cols, x, B[, rep(seq_len(K), each = p), drop = FALSE] *
                         x[, rep(seq_len(p), K), drop = FALSE])
  S <- Sp %*% cols
  sp <- S[, 1L]
  Sb <- S[, 1L + seq_len(K), drop = FALSE]
  nA <- N * K
  ia <- nA + p * K + seq_len(N)
  iA <- function(k) (k - 1L) * N + seq_len(N)
  iG <- function(k) nA + (k - 1L) * p + seq_len(p)
  # the blocks on and above the diagonal, then their mirror images
  nF <- nA + p * K + if (intercepts) N else 0L
  F <- matrix(0, nF, nF)
  for (r in seq_len(np)) {
    k <- pr[r, 1L]
    l <- pr[r, 2L]
    F[cbind(iA(k), iA(l))] <- S[, 1L + K + r] - Sb[, k] * A[, l] - A[, k] * Sb[, l] +
      sp * A[, k] * A[, l]
  }
  if (intercepts) {
    for (k in seq_len(K)) F[cbind(iA(k), ia)] <- Sb[, k] - sp * A[, k]
    F[cbind(ia, ia)] <- sp
  }
  if (p) {
    Sz <- S[, 1L + K + np + seq_len(p), drop = FALSE]
    for (k in seq_len(K)) {
      Sbz <- S[, 1L + K + np + p + (k - 1L) * p + seq_len(p), drop = FALSE]
      for (l in seq_len(K)) F[iA(k), iG(l)] <- A[, l] * (Sbz - A[, k] * Sz)
      if (intercepts) F[iG(k), ia] <- t(Sz * A[, k])
    }
    Q <- crossprod(Sp, A[, pr[, 1L], drop = FALSE] * A[, pr[, 2L], drop = FALSE])
    ZZ <- crossprod(x, x[, rep(seq_len(p), np), drop = FALSE] *
                      Q[, rep(seq_len(np), each = p), drop = FALSE])
    for (r in seq_len(np)) F[iG(pr[r, 1L]), iG(pr[r, 2L])] <- ZZ[, (r - 1L) * p + seq_len(p)]
  }
  low <- lower.tri(F)
  F[low] <- t(F)[low]
  F
}
