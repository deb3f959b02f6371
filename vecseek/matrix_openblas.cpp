/*
 * Both products are one cblas_sgemm call on row-major data; they differ in whether B is
 * transposed.
 */
#include "matrix.hpp"

#include <cblas.h>

namespace vecseek {

void multiplyByTransposed(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
                          float beta, float* c, int ldc) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

// With beta 0, BLAS does not read the old contents of c, so it may be uninitialised.
void multiply(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
}

}  // namespace vecseek
