// scalora: weighted cross-product. License: GPL (>= 2).
#include <RcppArmadillo.h>  // before Rcpp.h, which frame.h includes

#include <cstdlib>
#include <memory>
#include <new>

#include "frame.h"

using namespace scalora;

namespace {

// Armadillo's failure report: the text goes to R's console first, then the
// exception; the sizes are decided here, so Armadillo itself never fails.
// The text is formatted on the stack: an out-of-memory report must not allocate.
void report(const char* msg) {
  char text[256];
  std::snprintf(text, sizeof text, "\nerror: %s\n\n", msg);
  print_console(text);
}

[[noreturn]] void size_error(const char* msg) {
  report(msg);
  throw std::logic_error(msg);
}

struct release {
  void operator()(double* p) const { std::free(p); }
};
typedef std::unique_ptr<double[], release> buffer;

// n zero-filled doubles outside R's heap, freed on return or unwinding.
buffer acquire(idx n) {
  if (n == 0) return buffer();
  double* p = static_cast<double*>(std::calloc(n, sizeof(double)));
  if (p == nullptr) {
    report("arma::memory::acquire(): out of memory");
    throw std::bad_alloc();
  }
  return buffer(p);
}

#define too_large "Mat::init(): requested size is too large"
const char* const no_2_32 = "a 65536 x 65536 matrix would need 2^32 elements";
const char* const empty_range = "upper value must be greater than lower value";

// A clear error for an argument the blocks cannot use, before any element is read.
template <typename E, typename... Args>
[[noreturn]] void refuse(const char* format, Args... args) {
  char msg[256];
  std::snprintf(msg, sizeof msg, format, args...);
  throw E(msg);
}

}  // namespace

// W = (diag(p) - p p') * a entry by entry: the difference first, the scaling
// second, and the exact zeros of diag(p) take part, so a non-finite p_j spoils
// row and column j and a non-finite a all of W. p_j * p_k is one product, so
// W is exactly symmetric.
static void weight_block(const double* p, idx n, double a, double* W) {
  for (idx k = 0; k < n; ++k)
    for (idx j = 0; j < n; ++j) {
      const double o = p[j] * p[k];
      W[j + k * n] = ((j == k ? p[j] : 0.0) - o) * a;
    }
}

// Small blocks, where a BLAS call costs more than its flops, are multiplied
// here in tiles of 4 rows x up to 4 columns held in registers, two doubles per
// pair. The rows of A are padded to a multiple of 4 with zeros; the padded rows
// of C are scratch.

// C(:, 0) += (or =) the column pair (s0, s1), 4 rows.
template <bool accumulate>
static inline void put(double* c, pair s0, pair s1) {
  if (accumulate) {
    s0 = load(c) + s0;
    s1 = load(c + 2) + s1;
  }
  store(c, s0);
  store(c + 2, s1);
}

// C(r .. r+3, c .. c+CN-1) (+)= sum over l of A(r .. r+3, l) B(l, c ..), every
// term formed, zeros included, as in a dense product; the sums stay in
// registers until the end.
template <int CN, bool accumulate>
static inline void tile(const double* A, idx lda, idx inner, const double* B, idx bl,
                        idx bc, double* C, idx ldc) {
  pair s00 = {}, s01 = {}, s10 = {}, s11 = {}, s20 = {}, s21 = {}, s30 = {}, s31 = {};
  for (idx l = 0; l < inner; ++l) {
    const pair a0 = load(A + l * lda), a1 = load(A + 2 + l * lda);
    const double* b = B + l * bl;
    const pair b0 = splat(b[0]);
    s00 = s00 + a0 * b0;
    s01 = s01 + a1 * b0;
    if (CN > 1) {
      const pair b1 = splat(b[bc]);
      s10 = s10 + a0 * b1;
      s11 = s11 + a1 * b1;
    }
    if (CN > 2) {
      const pair b2 = splat(b[2 * bc]);
      s20 = s20 + a0 * b2;
      s21 = s21 + a1 * b2;
    }
    if (CN > 3) {
      const pair b3 = splat(b[3 * bc]);
      s30 = s30 + a0 * b3;
      s31 = s31 + a1 * b3;
    }
  }
  put<accumulate>(C, s00, s01);
  if (CN > 1) put<accumulate>(C + ldc, s10, s11);
  if (CN > 2) put<accumulate>(C + 2 * ldc, s20, s21);
  if (CN > 3) put<accumulate>(C + 3 * ldc, s30, s31);
}

// C (rows x cols, rows a multiple of 4) = or += A (rows x inner) B, where
// B(l, c) is b[l * bl + c * bc].
template <bool accumulate>
static void small_product(const double* A, idx rows, idx inner, const double* b, idx bl,
                          idx bc, idx cols, double* C) {
  for (idx c = 0; c < cols; c += 4) {
    const double* bcol = b + c * bc;
    double* ccol = C + c * rows;
    for (idx r = 0; r < rows; r += 4) {
      switch (cols - c) {
        case 1:
          tile<1, accumulate>(A + r, rows, inner, bcol, bl, bc, ccol + r, rows);
          break;
        case 2:
          tile<2, accumulate>(A + r, rows, inner, bcol, bl, bc, ccol + r, rows);
          break;
        case 3:
          tile<3, accumulate>(A + r, rows, inner, bcol, bl, bc, ccol + r, rows);
          break;
        default:
          tile<4, accumulate>(A + r, rows, inner, bcol, bl, bc, ccol + r, rows);
      }
    }
  }
}

// Below this many multiply-adds per block (n q (n + q)) the tiles above beat
// a BLAS call's fixed cost.
static const double small_block = 4096;

static bool small_shape(idx n, idx q) {
  return double(n) * double(q) * double(n + q) < small_block;
}

// Rows of G: q rounded up to 4 for the tiles, q for Armadillo.
static idx g_rows(idx n, idx q) { return small_shape(n, q) ? (q + 3) / 4 * 4 : q; }

// G = sum_i X_i' W_i X_i over the m row blocks of n rows of x (ldx rows,
// q columns), blocks in increasing i; p holds one column of n per block, and
// G has g_rows(n, q) rows.
static void cross_product(const double* x, idx ldx, const double* p, const double* s,
                          idx lds, const double* w, idx m, idx n, idx q, double* G) {
  const bool small = small_shape(n, q);
  const idx ldg = g_rows(n, q);
  buffer W = acquire(n * n), Xb = acquire(ldg * n), T = acquire(ldg * n);
  // Armadillo views on the buffers: T = X_i' W_i goes to dgemm('T', 'N'),
  // G += T X_i to dgemm('N', 'N') with beta = 1 (dgemv when q or n is 1).
  arma::Mat<double> Gm(G, q, q, false, true), Wm(W.get(), n, n, false, true),
      Xm(Xb.get(), n, q, false, true), Tm(T.get(), q, n, false, true);
  for (idx i = 0; i < m; ++i) {
    const double* xi = x + i * n;
    weight_block(p + i * n, n, s[1 + i * lds] * w[i], W.get());
    if (small) {
      // Xt = X_i' (ldg x n, padded rows stay zero), T = Xt W, G += T X_i
      for (idx c = 0; c < q; ++c)
        for (idx l = 0; l < n; ++l) Xb[c + l * ldg] = xi[l + c * ldx];
      small_product<false>(Xb.get(), ldg, n, W.get(), 1, n, n, T.get());
      small_product<true>(T.get(), ldg, n, Xb.get(), ldg, 1, q, G);
    } else {
      for (idx c = 0; c < q; ++c)
        for (idx l = 0; l < n; ++l) Xb[l + c * n] = xi[l + c * ldx];  // X_i
      Tm = Xm.t() * Wm;
      Gm += Tm * Xm;
    }
  }
}

extern "C" SEXP latpos_XWX(SEXP x_, SEXP p_, SEXP s_, SEXP w_) {
  return guard([&] {
    const matrix_arg X(x_);
    const matrix_arg P(p_);
    const matrix_arg S(s_);
    const vector_arg w(w_);
    const int m = P.ncol(), n = P.nrow(), q = X.ncol();
    if (q > 65536) size_error(too_large "; suggest to enable ARMA_64BIT_WORD");
    if (q == 65536) refuse<std::length_error>("X has 65536 columns: %s", no_2_32);
    const idx ldg = g_rows(n, q);
    buffer G = acquire(ldg * q);  // made whatever m is, before any block
    if (m == 0) return result_matrix(q, q).sexp();
    if (n == 0) throw std::range_error(empty_range);  // rows 0 .. n-1 of block 0
    if (q == 0) throw std::range_error(empty_range);  // columns 0 .. q-1
    if (X.nrow() < idx(m) * n)
      refuse<std::invalid_argument>("X has %d rows: %d blocks of %d rows need %lld",
                                    X.nrow(), m, n, (long long)m * n);
    if (S.nrow() < 2 || S.ncol() < m)
      refuse<std::invalid_argument>(
          "S is %d x %d: it needs at least 2 rows and %d columns", S.nrow(), S.ncol(), m);
    if (w.length() < m)
      refuse<std::invalid_argument>("w has %lld elements: it needs %d",
                                    (long long)w.length(), m);
    if (n > 65536) size_error(too_large);
    if (n == 65536) refuse<std::length_error>("P has 65536 rows: %s", no_2_32);
    count_product(q, q);  // the result must fit an R vector: known before any block
    cross_product(X.data(), X.nrow(), P.data(), S.data(), S.nrow(), w.data(), m, n, q,
                  G.get());
    result_matrix R(q, q);
    for (idx c = 0; c < q; ++c)
      std::memcpy(R.data() + c * q, G.get() + c * ldg, sizeof(double) * q);
    return R.sexp();
  });
}
