// Eight-lane float kernels; called only on CPUs with AVX.
#include <immintrin.h>

namespace norvalis::tessark {

// A true division in every lane (never the approximate reciprocal instruction), so each
// lane equals 1.0f / in[i].
void reciprocal8Avx2(float* out, const float* in) {
  _mm256_storeu_ps(out, _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_loadu_ps(in)));
}

}  // namespace norvalis::tessark
