// scalora: entry-point frame. License: GPL (>= 2).
//
// Every entry point is   return guard([&] { adopt; check; allocate; compute; return; });
// Kernels throw standard exceptions; guard() alone turns them into R conditions.
// No R long jump ever crosses a live C++ object: R API calls that may raise an R
// error run under unwind_protect(), which converts the jump into a C++ exception
// and resumes it once the C++ frames are gone.
#ifndef SCALORA_FRAME_H
#define SCALORA_FRAME_H

#if defined(__clang__)
#pragma clang fp contract(off)  // every product and sum rounded on its own
#endif

#include <Rcpp.h>
#include <cxxabi.h>

#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace scalora {

typedef std::ptrdiff_t idx;  // storage offsets: never formed in 32 bits

// x + y and x * y keeping x's NaN when both operands are NaN, as R's
// arithmetic on vectors of equal length does, so an NA meets a NaN the way it
// does in R. Compilers take sums and products as commutative and may swap the
// operands, which decides whose NaN survives; the comparison pins the order.
// For every other pair of operands these are the plain IEEE operations.
inline double plus(double x, double y) { return x != x ? x : x + y; }
inline double times(double x, double y) { return x != x ? x : x * y; }

// No NaN, NA or infinity among x[0 .. len-1]. Arithmetic on finite operands
// makes only the default NaN, so where every input is finite the order of the
// operands cannot show and plain + and * are exact stand-ins for plus and times.
inline bool all_finite(const double* x, idx len) {
  for (idx q = 0; q < len; ++q)
    if (!std::isfinite(x[q])) return false;
  return true;
}

// Two doubles processed as one (SSE2 on x86-64, plain pairs elsewhere); each
// lane is rounded exactly as the scalar operation would be.
typedef double pair __attribute__((vector_size(16)));
typedef long long pair_mask __attribute__((vector_size(16)));

inline pair load(const double* p) {
  pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double* p, pair v) { std::memcpy(p, &v, sizeof v); }
inline pair splat(double b) { return pair{b, b}; }

// plus() lane by lane: x's NaN survives where both lanes are NaN.
inline pair plus(pair x, pair y) {
  const pair_mask nan = x != x;
  const pair sum = x + y;
  return reinterpret_cast<pair>((reinterpret_cast<pair_mask>(x) & nan) |
                                (reinterpret_cast<pair_mask>(sum) & ~nan));
}

// An R error raised inside an R API call, carried across the C++ frames.
struct unwind_exception {
  SEXP token;
};

// The one continuation token of the library, made by guard() before its body
// runs. A plain pointer, constant-initialised: a failed allocation (an R error
// before any C++ object exists) leaves it unset, and the next call tries again.
inline SEXP& unwind_token() {
  static SEXP token = nullptr;
  return token;
}

inline void make_unwind_token() {
  if (unwind_token() != nullptr) return;
  SEXP t = PROTECT(R_MakeUnwindCont());
  R_PreserveObject(t);
  UNPROTECT(1);
  unwind_token() = t;
}

// Runs `code` (R API calls returning a SEXP); an R error inside it becomes an
// unwind_exception, so destructors run before R continues its jump. Only
// called under guard(), which has made the token.
template <typename Fun>
SEXP unwind_protect(Fun&& code) {
  SEXP token = unwind_token();
  std::jmp_buf jmpbuf;
  if (setjmp(jmpbuf)) throw unwind_exception{token};
  SEXP res = R_UnwindProtect(
      [](void* data) -> SEXP { return (*static_cast<Fun*>(data))(); }, &code,
      [](void* buf, Rboolean jump) {
        if (jump) std::longjmp(*static_cast<std::jmp_buf*>(buf), 1);
      },
      &jmpbuf, token);
  SETCAR(token, R_NilValue);
  return res;
}

// Runs `read` (R API reads of x) directly for an ordinary vector and under
// unwind_protect for an ALTREP one, whose class computes its length, elements
// and data by methods that may allocate or raise (readRDS() gives back a
// "dim" of 2:3 as a compact sequence, expanded on the first INTEGER()).
template <typename Read>
void read_r(SEXP x, Read&& read) {
  if (!ALTREP(x)) return read();
  unwind_protect([&read] {
    read();
    return R_NilValue;
  });
}

// Text for R's console, flushed. Printing can raise an R error (output
// sink()ed into a connection that cannot take it), so it runs under
// unwind_protect.
inline void print_console(const char* text) {
  unwind_protect([text] {
    Rprintf("%s", text);
    R_FlushConsole();
    return R_NilValue;
  });
}

// An R object shielded from the garbage collector while the call runs.
class owned {
 public:
  explicit owned(SEXP x) : x_(x) {}  // x is already preserved
  owned(const owned&) = delete;
  owned& operator=(const owned&) = delete;
  ~owned() {
    if (x_ != R_NilValue) R_ReleaseObject(x_);
  }
  SEXP get() const { return x_; }

 private:
  SEXP x_;
};

// The count r * c as an R integer; shapes beyond 2^31 - 1 cells are refused
// before anything is allocated.
inline int count_product(long long r, long long c) {
  const long long n = r * c;
  if (n > INT_MAX) {
    char msg[160];
    std::snprintf(msg, sizeof msg,
                  "%lld x %lld = %lld elements exceed the limit of 2^31 - 1",
                  r, c, n);
    throw std::length_error(msg);
  }
  return static_cast<int>(n);
}

inline int count_sum(long long a, long long b) {
  if (a + b > INT_MAX) {
    char msg[160];
    std::snprintf(msg, sizeof msg,
                  "%lld + %lld exceeds the limit of 2^31 - 1", a, b);
    throw std::length_error(msg);
  }
  return static_cast<int>(a + b);
}

// Adoption: doubles are read where they lie; logical, integer, complex and raw
// values are converted by R's coercion, which makes the one copy (preserved,
// returned); for doubles nothing is made and R's NULL is returned.
inline SEXP coerced_copy(SEXP x) {
  switch (TYPEOF(x)) {
    case REALSXP:
      return R_NilValue;
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP:
      return unwind_protect([x] {
        SEXP y = PROTECT(Rf_coerceVector(x, REALSXP));  // forces a copy
        R_PreserveObject(y);
        UNPROTECT(1);
        return y;
      });
    default:
      throw Rcpp::not_compatible("not compatible with requested type");
  }
}

// The data of a double vector, read where they lie.
inline const double* doubles_of(SEXP x) {
  const double* p = nullptr;
  read_r(x, [x, &p] { p = REAL_RO(x); });
  return p;
}

// A numeric matrix argument: data in place, counts read once at adoption.
class matrix_arg {
 public:
  explicit matrix_arg(SEXP x)
      : copy_(coerced_copy(x)), obj_(copy_.get() == R_NilValue ? x : copy_.get()) {
    const SEXP dim = Rf_getAttrib(obj_, R_DimSymbol);  // a look-up: allocates nothing
    bool matrix = false;
    read_r(dim, [&] {
      matrix = Rf_isMatrix(obj_);
      if (matrix) {
        nrow_ = INTEGER_ELT(dim, 0);
        ncol_ = INTEGER_ELT(dim, 1);
      }
    });
    if (!matrix) throw Rcpp::not_a_matrix();
    data_ = doubles_of(obj_);
  }
  int nrow() const { return nrow_; }
  int ncol() const { return ncol_; }
  const double* data() const { return data_; }
  double operator()(idx i, idx j) const { return data_[i + j * nrow_]; }

 private:
  owned copy_;
  SEXP obj_;
  int nrow_ = 0, ncol_ = 0;
  const double* data_;
};

// A numeric vector argument: any "dim" is ignored.
class vector_arg {
 public:
  explicit vector_arg(SEXP x)
      : copy_(coerced_copy(x)), obj_(copy_.get() == R_NilValue ? x : copy_.get()) {
    read_r(obj_, [this] {
      length_ = XLENGTH(obj_);
      data_ = REAL_RO(obj_);
    });
  }
  R_xlen_t length() const { return length_; }
  const double* data() const { return data_; }
  double operator[](idx i) const { return data_[i]; }

 private:
  owned copy_;
  SEXP obj_;
  R_xlen_t length_;
  const double* data_;
};

// A new R double vector of n zeros (left unset when !zeros), with "dim" (r, c)
// when r >= 0.
inline SEXP new_doubles(int n, int r, int c, bool zeros = true) {
  SEXP res = unwind_protect([n, r, c] {
    SEXP v = PROTECT(Rf_allocVector(REALSXP, n));
    if (r >= 0) {
      SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
      INTEGER(dim)[0] = r;
      INTEGER(dim)[1] = c;
      Rf_setAttrib(v, R_DimSymbol, dim);
      UNPROTECT(1);
    }
    R_PreserveObject(v);
    UNPROTECT(1);
    return v;
  });
  if (zeros && n > 0) std::memset(REAL(res), 0, sizeof(double) * n);  // +0.0
  return res;
}

// Asks for a result whose every cell the kernel writes itself: no zero fill.
struct unset_cells {};

// A result matrix: r * c zeros with "dim" (r, c) and no other attribute; with
// unset_cells the cells are left for the kernel to write, every one of them.
class result_matrix {
 public:
  result_matrix(int r, int c) : obj_(new_doubles(count_product(r, c), r, c)), nrow_(r) {}
  result_matrix(int r, int c, unset_cells)
      : obj_(new_doubles(count_product(r, c), r, c, false)), nrow_(r) {}
  double* data() { return REAL(obj_.get()); }
  double& operator()(idx i, idx j) { return REAL(obj_.get())[i + j * nrow_]; }
  SEXP sexp() const { return obj_.get(); }

 private:
  owned obj_;
  int nrow_;
};

// A result vector: n zeros and no attributes at all.
class result_vector {
 public:
  explicit result_vector(int n) : obj_(new_doubles(n, -1, 0)) {}
  double* data() { return REAL(obj_.get()); }
  SEXP sexp() const { return obj_.get(); }

 private:
  owned obj_;
};

// The texts the R user sees for the frame's own errors, whatever wording the
// installed Rcpp gives its exception classes.
inline const char* condition_message(const std::exception& e) {
  if (dynamic_cast<const Rcpp::not_a_matrix*>(&e)) return "not a matrix";
  if (dynamic_cast<const Rcpp::not_compatible*>(&e))
    return "not compatible with requested type";
  if (dynamic_cast<const Rcpp::index_out_of_bounds*>(&e))
    return "index out of bounds";
  return e.what();
}

// The last element of sys.calls() seen from the global environment. Whatever
// a function of that name found there returns, only a list or a pairlist
// gives a call; anything else gives NULL. Runs after the guard's catch clause,
// with no C++ object alive, so an R error inside sys.calls() jumps over
// nothing that needs destroying.
inline SEXP last_call() {
  SEXP expr = PROTECT(Rf_lang1(Rf_install("sys.calls")));
  SEXP calls = PROTECT(Rf_eval(expr, R_GlobalEnv));
  SEXP call = R_NilValue;
  if (TYPEOF(calls) == VECSXP) {
    if (XLENGTH(calls) > 0) call = VECTOR_ELT(calls, XLENGTH(calls) - 1);
  } else if (TYPEOF(calls) == LISTSXP) {
    for (SEXP c = calls; TYPEOF(c) == LISTSXP; c = CDR(c)) call = CAR(c);
  }
  UNPROTECT(2);
  return call;
}

// Rcpp's record of the C++ stack trace of the exception it converted last,
// taken for the condition and cleared, as Rcpp's own guard does; with Rcpp's
// namespace not loaded there is no record, and NULL is taken. The routines are
// looked up here, outside any catch clause, into plain pointers: a failed
// look-up raises an ordinary R error and is tried again on the next call.
inline SEXP take_rcpp_stack_trace() {
  typedef SEXP (*get_fun)(void);
  typedef SEXP (*set_fun)(SEXP);
  static get_fun get = nullptr;
  static set_fun set = nullptr;
  if (Rf_findVarInFrame(R_NamespaceRegistry, Rf_install("Rcpp")) == R_UnboundValue)
    return R_NilValue;
  if (get == nullptr) get = (get_fun)R_GetCCallable("Rcpp", "rcpp_get_stack_trace");
  if (set == nullptr) set = (set_fun)R_GetCCallable("Rcpp", "rcpp_set_stack_trace");
  SEXP trace = PROTECT(get());
  set(R_NilValue);
  UNPROTECT(1);
  return trace;
}

// Signals the condition list(message, call, cppstack) with classes
// (cls, "C++Error", "error", "condition") by R's stop(); does not return.
[[noreturn]] inline void raise_condition(const char* cls, const char* msg) {
  SEXP cond = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(cond, 0, Rf_mkString(msg));
  SET_VECTOR_ELT(cond, 1, last_call());
  SET_VECTOR_ELT(cond, 2, take_rcpp_stack_trace());
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
  Rf_setAttrib(cond, R_NamesSymbol, names);
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(classes, 0, Rf_mkChar(cls));
  SET_STRING_ELT(classes, 1, Rf_mkChar("C++Error"));
  SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));
  Rf_setAttrib(cond, R_ClassSymbol, classes);
  SEXP stop = PROTECT(Rf_lang2(Rf_install("stop"), cond));
  Rf_eval(stop, R_GlobalEnv);
  UNPROTECT(4);
  Rf_error("%s", msg);  // not reached: stop() does not return
}

// The readable name of a C++ type ("std::range_error") by the compiler's own
// demangler, or its mangled name where that fails. No R call: it runs inside
// a catch clause.
inline void type_name(const std::type_info& type, char* buf, std::size_t len) {
  int status = -1;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::snprintf(buf, len, "%s", status == 0 && name != nullptr ? name : type.name());
  std::free(name);
}

// The entry-point guard. The handlers only copy what they need into plain
// buffers and call no R code; the R error is raised after the catch clause
// has been left, so the exception object is destroyed and no C++ state is
// live when R jumps. The unwind token is made first, before any C++ object.
template <typename Body>
SEXP guard(Body&& body) {
  make_unwind_token();
  enum { none, unwind, standard, unknown } failure = none;
  SEXP token = R_NilValue;
  char cls[256];
  char msg[8192];
  try {
    return body();
  } catch (const unwind_exception& u) {
    failure = unwind;
    token = u.token;
  } catch (const std::exception& e) {
    failure = standard;
    type_name(typeid(e), cls, sizeof cls);
    std::snprintf(msg, sizeof msg, "%s", condition_message(e));
  } catch (...) {
    failure = unknown;
  }
  if (failure == unwind) R_ContinueUnwind(token);
  if (failure == standard) raise_condition(cls, msg);
  Rf_error("c++ exception (unknown reason)");
}

// ---- Shared by the cell kernels ll_p and latpos_resid ----------------------
// Their four arguments: P (N x M) fixes the shape; X must be N x M and w hold
// M weights, otherwise the kernel returns NULL. Y only has to be large enough,
// which each kernel checks against the cells it reads. The members are adopted
// in declaration order, P, X, Y, w (the third argument before the second), so
// the first unusable one in that order decides the error.
struct cell_args {
  const matrix_arg P;
  const matrix_arg X;
  const matrix_arg Y;
  const vector_arg w;
  cell_args(SEXP p, SEXP y, SEXP x, SEXP w_) : P(p), X(x), Y(y), w(w_) {}
  int N() const { return P.nrow(); }
  int M() const { return P.ncol(); }
  // rows of X, then columns of X, then the length of w
  bool shapes_agree() const {
    return X.nrow() == N() && X.ncol() == M() && w.length() == M();
  }
};

// ---- end of what the cell kernels share ------------------------------------

}  // namespace scalora

#endif
