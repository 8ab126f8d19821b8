d_eta_d_phi <- function(A, B, C) .Call(C_d_eta_d_phi, A, B, C)

d_eta_d_phibeta <- function(A, B, C) .Call(C_d_eta_d_phibeta, A, B, C)
