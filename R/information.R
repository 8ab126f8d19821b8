# The expected information of one chunk from the structure of its design
# (and the outer products of its observations' scores, chunk_meat()): the
# sum latpos_XWX makes of the design of design() (chunk.R),
#   I = sum_i s_i X_i' (diag(p_i) - p_i p_i') X_i,
# in O(q^2) operations per unit rather than the kernel's O(N q (N + q)),
# made in one compiled pass (src/information.cpp) whatever the chunk's size.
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
# The first term F is a handful of small blocks made from N x K sums over
# the units,
#   A(j, k) with A(j, l)        sum_i s_i p_ij (b_ik - a_jk)(b_il - a_jl)
#   alpha_j with A(j, k)        sum_i s_i p_ij (b_ik - a_jk)
#   alpha_j with alpha_j        sum_i s_i p_ij
#   A(j, k) with Gamma(c, l)    a_jl sum_i s_i p_ij (b_ik - a_jk) z_ic
#   Gamma(c, k), Gamma(d, l)    sum_i s_i z_ic z_id sum_j p_ij a_jk a_jl
#   alpha_j with Gamma(c, l)    a_jl sum_i s_i p_ij z_ic,
# A's entries of different categories, and alpha's, meeting in zeros; the
# second is U'U for U with rows sqrt(s_i) u_i', one
# BLAS-3 product (for a few parameters summed in the same order in the
# compiled pass). Their difference is taken to psi by the layout's Jacobian
# J = d theta / d psi: I = J' (F - U'U) J.

# The information of the units at B (m x K; the covariate rows x, m x p,
# centred, place them with B = x Gamma) with probabilities P (N x m) and
# weights s (s_i = w_i n_i, or v_i for the sandwich middle), for the
# matrices st of the model at psi; q x q in the order of psi.
chunk_information <- function(lay, st, B, x, P, s) {
  I <- latpos_information(st$A, B, if (!lay$known) x, P, s, lay$intercepts)
  psi_sides(lay, I)
}

# F - U'U above in the full parameters (nA + nG + N with intercepts rows
# and columns, in full_jacobian()'s order), in one compiled pass: x is NULL
# for known positions.
latpos_information <- function(A, B, x, P, s, intercepts)
  .Call(C_latpos_information, A, B, x, P, s, intercepts)

# The outer products of the observations' weighted scores at B (the middle
# of the robust sandwich, sum over the cells (i, j) of V(j, i) u_ij u_ij',
# see chunk.R), from the same structure: an observation of unit i in
# category j has the score u_ij = X_i' r, r = e_j - p_i, which in the full
# parameters is the row of U above with r in place of p_i (the terms of the
# design constant over j cancel, r summing to zero). One row per cell with
# V > 0 (one per observation for a factor response), O(q^2) per cell in one
# compiled pass, without the design matrix; then taken to psi as the
# information is.
chunk_meat <- function(lay, st, B, x, P, V) {
  G <- .Call(C_latpos_meat, st$A, B, if (!lay$known) x, P, V, lay$intercepts)
  psi_sides(lay, G)
}

# X J for a matrix X whose columns are the full parameters theta (alpha
# among them only with intercepts), without J's product: the entries of A
# (with intercepts through the centring map C_A of layout.R: psi's entry
# (j, k) moves A(j, k) and, against it, A(N, k)), the free entries of Gamma,
# and alpha_2..alpha_N, where the layout's `theta` says (theta_index()). In
# the working chart without intercepts, and for known positions without
# them, J is the identity.
psi_columns <- function(lay, X) {
  ix <- lay$theta
  if (is.null(ix$centre))
    return(if (length(ix$keep) == ncol(X)) X else X[, ix$keep, drop = FALSE])
  Xp <- X[, ix$keep, drop = FALSE]
  PA <- seq_along(ix$centre)
  Xp[, PA] <- Xp[, PA, drop = FALSE] - X[, ix$centre, drop = FALSE]
  Xp
}

# J' X J for X in theta on both sides: psi_columns(), and then
# the same selection and differences of its rows.
psi_sides <- function(lay, X) {
  ix <- lay$theta
  Y <- psi_columns(lay, X)
  if (is.null(ix$centre))
    return(if (length(ix$keep) == nrow(Y)) Y else Y[ix$keep, , drop = FALSE])
  Z <- Y[ix$keep, , drop = FALSE]
  PA <- seq_along(ix$centre)
  Z[PA, ] <- Z[PA, , drop = FALSE] - Y[ix$centre, , drop = FALSE]
  Z
}
