library(testthat)
library(scalora)

test_check("scalora")
