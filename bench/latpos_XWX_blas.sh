#!/bin/sh
# Runs bench/latpos_XWX.R under R's reference BLAS, then under OpenBLAS pinned to
# one thread, preloaded for the benchmark process alone (the system's BLAS
# alternative is left as it is). OPENBLAS may name another libblas.so.3.
cd "$(dirname "$0")/.." || exit 1
OPENBLAS=${OPENBLAS:-/usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3}
echo "== reference BLAS"
Rscript bench/latpos_XWX.R || exit 1
if [ -r "$OPENBLAS" ]; then
  echo "== OpenBLAS, one thread"
  LD_PRELOAD="$OPENBLAS" OPENBLAS_NUM_THREADS=1 Rscript bench/latpos_XWX.R
else
  echo "OpenBLAS not found at $OPENBLAS (apt-get install libopenblas0-pthread, or set OPENBLAS)"
fi
