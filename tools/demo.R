# Installs what is missing, builds scalora with its vignette into .lib/ and
# runs the demo fit non-interactively; the picture lands in the current
# directory as latent_positions.png.
local({
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  source(file.path(dirname(normalizePath(file[1])), "setup.R"))
})
scalora_setup(packages = c("Rcpp", "RcppArmadillo", "litedown"), vignettes = TRUE)
library(scalora)
demo("latent_positions", package = "scalora", ask = FALSE, echo = FALSE)
