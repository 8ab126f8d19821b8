# The evaluator of a fit over a data set, for the tests of its sums
# (test-evaluate.R, test-cluster.R).

# An evaluator over a data set, as latpos_fit() makes it.
evaluator_for <- function(d, formula, K, intercepts = FALSE, size = 10^6, collapse = FALSE,
                          weights = NULL) {
  ns <- asNamespace("scalora")
  mf <- model.frame(formula, d)
  y <- model.response(mf)
  x <- model.matrix(formula, mf)[, -1, drop = FALSE]
  lay <- ns$latpos_layout(levels(y), K, colnames(x), intercepts)
  u <- ns$make_units(as.integer(y), x, weights, nlevels(y))
  u$centre <- ns$covariate_means(x, u)
  if (collapse) u <- ns$collapse_units(u)
  list(ev = ns$local_evaluator(u, lay, size), lay = lay, u = u)
}
