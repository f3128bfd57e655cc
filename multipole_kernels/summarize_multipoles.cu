// Multipole summaries, one step of the upward pass: every parent's multipole
// coefficients of order p about its center, the sum over its children of each
// child's coefficients shifted from the child's center to the parent's. With
// children of order 0 each child is a point mass and the parent's entry alpha
// is sum m u^alpha, u the point in the parent's scaled coordinates.
//
// One thread per parent, which walks its children in ascending order; threads
// share nothing, so the result depends neither on the launch shape nor on the
// scheduling.
#include "multipole_kernels/coefficients.cuh"
#include "multipole_kernels/kernel_instances.cuh"
#include "multipole_kernels/nodes.cuh"
#include "pair_kernels/running_sums.cuh"

// Shifts the scaled multipole coefficients v of a child by the displacement d
// to the parent's center, one axis at a time, x first:
//   t[alpha] = sum over beta <= alpha of C(alpha, beta) v[beta] d^(alpha - beta).
// Along axis a an entry alpha with m = alpha_a >= 1 becomes
//   cur[alpha_a <- 0] d^m, then + cur[alpha_a <- k] C(m, k) d^(m - k) for
//   k = 1 ... m - 1 ascending (one fused multiply-add each), then + cur[alpha];
// an entry with alpha_a = 0 keeps its value. Each pass reads only the values
// of the previous one. The additions are real ones: the sums start at +0.
template <int p, int dim, typename T>
__device__ __forceinline__ void shift_to_parent(T (&v)[ncoef<dim>(p)],
                                                const Displacement<dim, T>& displacement) {
  constexpr int N = ncoef<dim>(p);
  static_for<dim>([&](auto axis) {
    const BinomialWeights<p, T> w(displacement.d[axis]);
    // Along a line of the axis a value feeds only the entries of higher
    // exponent: computed by descending exponent, each replaces a value that
    // nothing further needs.
    static_for<N>([&](auto start) {
      constexpr MultiIndex first = multi_index<dim>(start);
      if constexpr (first.e[axis] == 0) {
        constexpr int length = p - first.degree() + 1;
        static_for<length>([&](auto step) {
          constexpr int m = length - 1 - step;
          constexpr MultiIndex alpha = first.with(axis, m);
          if constexpr (m >= 1) {
            constexpr int k = coeff_index<dim>(alpha);
            T acc = v[coeff_index<dim>(first)] * w.weight[m][0];
            static_for<m>([&](auto j) {
              if constexpr (j >= 1)
                acc = fused_multiply_add(v[coeff_index<dim>(alpha.with(axis, j))],
                                         w.weight[m][j], acc);
            });
            v[k] = acc + v[k];
          }
        });
      }
    });
  });
}

template <int p, int dim, typename T>
__global__ void __launch_bounds__(32, 1)
    SummarizeMultipoles(const int* offsets, const T* coeffs_in,
                        const Node<dim, T>* parents, const Node<dim, T>* children,
                        T* coeffs_out, int num_parents, int p_in, bool kahan) {
  constexpr int N = ncoef<dim>(p);
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= num_parents) return;
  T* const row = coeffs_out + i * N;

  const int begin = __ldg(offsets + i);
  const int end = __ldg(offsets + i + 1);
  if (begin >= end || !parent_is_valid<dim, T>(load_level(parents + i))) {
    static_for<N>([&](auto k) { row[k] = T(0); });
    return;
  }

  const NodeValue<dim, T> parent = load_node(parents + i);
  const int parent_scale = scale_exponent<dim, T>(parent.level);
  const T parent_inverse_scale = power_of_two<T>(-parent_scale);
  // The children's rows hold p_in + 1 degrees; entries of degree above p would
  // only feed degrees above p, so at most N of them are read.
  const int row_in = ncoef<dim>(p_in);
  const int read = row_in < N ? row_in : N;

  KahanSum<T> sum[N];
  for (int j = begin; j < end; ++j) {
    const NodeValue<dim, T> child = load_node(children + j);
    const int dL = scale_exponent<dim, T>(child.level) - parent_scale;

    // The child's coefficients in the parent's scale: a degree-k entry times
    // 2^(k dL); missing entries are zeros.
    const T* const child_row = coeffs_in + j * row_in;
    T v[N];
    static_for<N>([&](auto k) {
      constexpr int degree = multi_index<dim>(k).degree();
      if (k < read) {
        const T c = __ldg(child_row + k);
        v[k] = degree == 0 ? c : mulpow2(c, degree * dL);
      } else {
        v[k] = T(0);
      }
    });

    shift_to_parent<p>(v, Displacement<dim, T>(child, parent, parent_inverse_scale));

    if (kahan) {
      static_for<N>([&](auto k) { sum[k].add(v[k]); });
    } else {
      static_for<N>([&](auto k) { sum[k].sum = sum[k].sum + v[k]; });
    }
  }
  static_for<N>([&](auto k) { row[k] = sum[k].sum; });
}

DEFINE_MULTIPOLE_KERNEL_INSTANCES(SummarizeMultipoles)
