// Single-precision matrix products for the encoders (row-major storage).
#pragma once

namespace vecseek {

// C[m,n] = alpha * A[m,k] * B[n,k]^T + beta * C, the product of a linear layer
// whose weight B is stored [out, in].
void multiplyByTransposed(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
                          float beta, float* c, int ldc);

// C[m,n] = A[m,k] * B[k,n].
void multiply(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc);

}  // namespace vecseek
