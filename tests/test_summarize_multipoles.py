"""SummarizeMultipoles against the exact-arithmetic reference, bit for bit, and
against the mathematics: the raw moments of the point masses a parent
summarizes."""
import math

import numpy as np
import pytest

import multipole_reference as ref
from multipole_calls import INSTANCES, assert_same_bits, nodes, summarize

INSTANCE_IDS = [f"p{p}-dim{dim}-{np.dtype(t).name}" for p, dim, t in INSTANCES]


def random_rows(rng, count, length, dtype):
    return rng.normal(size=count * length).astype(dtype)


@pytest.mark.parametrize("p,dim,dtype", INSTANCES, ids=INSTANCE_IDS)
def test_bit_exact_against_reference(p, dim, dtype):
    rng = np.random.default_rng(p * 10 + dim)
    # Ranges of 3, 0, 1, 5 and 2 children, then a reversed range, then a
    # range of children far smaller or larger than their parent (so that
    # degree-k scaling by 2^(k dL) takes the slow path) beside one of the
    # fourth parent's.
    offsets, parents, children = ref.random_tree(rng, dim, dtype, [3, 0, 1, 5, 2],
                                                 child_level_offsets=[-dim, 0, 2 * dim])
    far = 400 if dtype == np.float64 else 60
    extreme = ref.random_children(rng, parents[:1], [3], [-far * dim, far * dim, 0])[1]
    children = np.concatenate([children, extreme])
    offsets = np.array([*offsets, 10, 14], np.int32)
    parents = np.concatenate([parents, parents[:1], parents[:1]])
    for p_in in sorted({0, p - 1, p, p + 1}):
        coeffs_in = random_rows(rng, len(children), ref.ncoef(p_in, dim), dtype)
        for kahan in (True, False):
            code, message, out = summarize(offsets, coeffs_in, parents, children, p, p_in, kahan)
            assert (code, message) == (0, "")
            expected = ref.summarize(offsets, coeffs_in, parents, children, p, p_in, kahan)
            assert_same_bits(out, expected, f"p_in={p_in} kahan={kahan}")


@pytest.mark.parametrize("dim,dtype", [(2, np.float64), (3, np.float64), (3, np.float32)])
def test_point_masses_give_their_raw_moments(dim, dtype):
    rng = np.random.default_rng(dim)
    p = 5
    offsets, parents, children = ref.random_tree(rng, dim, dtype, [7, 4], parent_levels=[dim, -dim])
    masses = rng.uniform(0.5, 2.0, len(children)).astype(dtype)
    _, _, out = summarize(offsets, masses, parents, children, p, 0)
    points = np.column_stack([ref.node_centers(children), masses])
    for i in range(2):
        level = ref.node_levels(parents)[i]
        scale = math.ldexp(1.0, ref.scale_exponent(level, dim, dtype))
        expected = ref.moments(points[offsets[i]:offsets[i + 1]],
                               ref.node_centers(parents)[i], scale, p)
        np.testing.assert_allclose(out[i], expected, rtol=1e-5 if dtype == np.float32 else 1e-12,
                                   atol=1e-6 if dtype == np.float32 else 1e-13)


def test_two_levels_give_the_moments_of_the_points():
    # Points summarized into children, the children's multipoles into their
    # parent: the parent holds the moments of all the points, which checks the
    # shift and the scaling between levels of different size.
    rng = np.random.default_rng(7)
    dim, p, dtype = 3, 6, np.float64
    offsets, parents, children = ref.random_tree(rng, dim, dtype, [4], parent_levels=[6])
    point_offsets, points = ref.random_children(rng, children, [5, 3, 6, 2], [-dim, -2 * dim])
    masses = rng.uniform(0.5, 2.0, len(points))
    code, _, child_coeffs = summarize(point_offsets, masses, children, points, p, 0)
    assert code == 0
    _, _, parent_coeffs = summarize(offsets, child_coeffs.ravel(), parents, children, p, p)
    scale = math.ldexp(1.0, ref.scale_exponent(6, dim, dtype))
    expected = ref.moments(np.column_stack([ref.node_centers(points), masses]),
                           ref.node_centers(parents)[0], scale, p)
    np.testing.assert_allclose(parent_coeffs[0], expected, rtol=1e-12, atol=1e-13)


@pytest.mark.parametrize("dim,dtype,valid,invalid", [
    (2, np.float32, 254, 255), (3, np.float32, 381, 382),
    (2, np.float64, 2046, 2047), (3, np.float64, 3069, 3070),
])
def test_invalid_parents_and_empty_ranges_give_zero_rows(dim, dtype, valid, invalid):
    offsets = np.array([0, 2, 4, 4, 6, 5, 6], np.int32)  # valid, invalid, empty, valid, reversed, valid
    parents = nodes(np.zeros((7, dim)), [valid, invalid, valid, valid - dim, valid, valid, 0], dtype)
    children = nodes(np.full((6, dim), 0.25), [valid] * 6, dtype)
    coeffs = np.ones(6, dtype)
    out = np.full((7, ref.ncoef(2, dim)), 3, dtype)
    code, _, out = summarize(offsets, coeffs, parents, children, 2, 0, out=out[:6])
    assert code == 0
    assert np.all(out[[1, 2, 4]] == 0) and not np.any(np.signbit(out[[1, 2, 4]]))
    assert np.all(out[[0, 3, 5], 0] == [2, 2, 1])  # masses of the valid parents
    expected = ref.summarize(offsets, coeffs, parents, children, 2, 0, True)
    np.testing.assert_array_equal(out, expected)


def test_rows_beyond_the_parents_are_untouched():
    offsets = np.array([0, 1, 2], np.int32)
    parents = nodes(np.zeros((2, 2)), [0, 0], np.float32)
    children = nodes([[0.5, 0.5], [0.25, -0.5]], [0, 0], np.float32)
    out = np.full((4, 3), 3, np.float32)  # room for four parents, two summarized
    code, _, out = summarize(offsets, np.ones(2, np.float32), parents, children, 1, 0, out=out)
    assert code == 0
    np.testing.assert_array_equal(out[2:], 3)
    np.testing.assert_array_equal(out[:2], [[1, 0.5, 0.5], [1, 0.25, -0.5]])


def test_children_levels_do_not_matter_for_point_masses():
    rng = np.random.default_rng(3)
    offsets, parents, children = ref.random_tree(rng, 3, np.float32, [6])
    masses = rng.uniform(size=6).astype(np.float32)
    _, _, first = summarize(offsets, masses, parents, children, 4, 0)
    relevelled = nodes(ref.node_centers(children), ref.node_levels(children) + 300, np.float32)
    _, _, second = summarize(offsets, masses, parents, relevelled, 4, 0)
    np.testing.assert_array_equal(first, second)


def test_input_order_above_p_is_truncated():
    rng = np.random.default_rng(4)
    dim, p = 3, 2
    offsets, parents, children = ref.random_tree(rng, dim, np.float64, [4])
    long_rows = rng.normal(size=(4, ref.ncoef(4, dim)))
    _, _, from_long = summarize(offsets, long_rows.ravel(), parents, children, p, 4)
    short_rows = np.ascontiguousarray(long_rows[:, :ref.ncoef(p, dim)])
    _, _, from_short = summarize(offsets, short_rows.ravel(), parents, children, p, p)
    np.testing.assert_array_equal(from_long, from_short)


# (coefficient, dL, degree, expected): one child at the parent's center, so its
# coefficient of degree k arrives scaled by 2^(k dL) and unshifted; thresholds
# of one exact power, the slow path and its float and double extremes.
EXACT_SCALING = [
    (np.float32, 1.0, 127, 1, 2.0 ** 127),        # fast path, largest power
    (np.float32, 1.0, 64, 2, math.inf),           # slow path: two factors, overflows
    (np.float32, 1.0, -63, 2, 2.0 ** -126),       # fast path, smallest normal power
    (np.float32, 1.0, -127, 1, 2.0 ** -127),      # slow path, a subnormal result
    (np.float32, 1.5, -30, 5, 2.0 ** -149),       # 1.5 2^-150 rounds to 2^-149
    (np.float32, 2.0 ** -149, 46, 6, 2.0 ** 127),  # 2^-149 2^276, four factors
    (np.float32, -1.0, -100, 6, 0.0),             # underflows; the sums start at +0
    (np.float64, 1.0, 1023, 1, 2.0 ** 1023),
    (np.float64, 1.0, 512, 2, math.inf),
    (np.float64, 2.0 ** -1074, 292, 7, 2.0 ** 970),  # 2^-1074 2^2044, four factors
]


@pytest.mark.parametrize("dtype,coefficient,dL,degree,expected", EXACT_SCALING)
def test_scaling_between_levels_is_exact(dtype, coefficient, dL, degree, expected):
    dim = 3
    # Parent level 3 L_P with L_P within the clamp, child level 3 (L_P + dL).
    lo, hi = (-32, 126) if dtype == np.float32 else (-256, 1022)
    parent_L = max(lo, min(hi - dL, 0)) if dL > 0 else min(hi, max(lo - dL, 0))
    parents = nodes([[1.0, 2.0, 3.0]], [dim * parent_L], dtype)
    children = nodes([[1.0, 2.0, 3.0]], [dim * (parent_L + dL)], dtype)
    p = max(degree, 1)
    row = np.zeros(ref.ncoef(p, dim), dtype)
    k = ref.ncoef(degree - 1, dim)  # the first entry of that degree: (degree, 0, 0)
    row[k] = coefficient
    _, _, out = summarize(np.array([0, 1], np.int32), row, parents, children, p, p)
    assert out[0, k] == expected and not np.signbit(out[0, k])
    assert_same_bits(out, ref.summarize(np.array([0, 1], np.int32), row, parents, children,
                                        p, p, True))
