"""Checks of the multipole reference itself: its exact rounding against known
cases and native arithmetic, the documented examples of the coefficient
layout, node scaling and evaluation orders, and the mathematics (moments,
re-expanded polynomials, finite-difference gradients) that the kernels'
results must approximate."""
import math
from fractions import Fraction as F

import numpy as np
import pytest

import multipole_reference as ref

T32, T64 = np.float32, np.float64
MAX32, MAX64 = float(np.finfo(T32).max), float(np.finfo(T64).max)
INF = math.inf


def bits(values, dtype):
    return np.asarray(values, dtype=dtype).tobytes()


def assert_same_bits(actual, expected, dtype):
    actual, expected = np.asarray(actual, dtype=dtype), np.asarray(expected, dtype=dtype)
    assert actual.tobytes() == expected.tobytes(), f"\n{actual!r}\n!=\n{expected!r}"


def one_parent(dtype, parent_center, parent_level, child_centers, child_levels):
    """offsets, parents, children of one parent owning all the given children."""
    offsets = np.array([0, len(child_centers)], dtype=np.int32)
    return (offsets, ref.make_nodes([parent_center], [parent_level], dtype),
            ref.make_nodes(child_centers, child_levels, dtype))


# ----------------------------------------------------------------------------
# Coefficient layout, node records and scale exponents

LISTINGS = {
    2: [(0, 0), (1, 0), (0, 1), (2, 0), (1, 1), (0, 2), (3, 0), (2, 1), (1, 2), (0, 3)],
    3: [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1), (2, 0, 0), (1, 1, 0), (0, 2, 0), (1, 0, 1),
        (0, 1, 1), (0, 0, 2), (3, 0, 0), (2, 1, 0), (1, 2, 0), (0, 3, 0), (2, 0, 1), (1, 1, 1),
        (0, 2, 1), (1, 0, 2), (0, 1, 2), (0, 0, 3)],
}
NCOEF = {2: [1, 3, 6, 10, 15, 21, 28, 36], 3: [1, 4, 10, 20, 35, 56, 84, 120]}


@pytest.mark.parametrize("dim", [2, 3])
def test_coefficient_order(dim):
    assert ref.multi_indices(3, dim) == LISTINGS[dim]
    for p in range(8):
        order = ref.multi_indices(p, dim)
        assert len(order) == ref.ncoef(p, dim) == NCOEF[dim][p]
        assert len(set(order)) == len(order) and all(sum(a) <= p for a in order)
        assert [ref.coeff_index(a) for a in order] == list(range(len(order)))
        if p:   # graded: the lower order is a prefix
            assert order[:ref.ncoef(p - 1, dim)] == ref.multi_indices(p - 1, dim)


@pytest.mark.parametrize("level, dim, dtype, L", [
    (-1, 2, T32, 0), (-3, 2, T32, -1), (3, 2, T32, 2),
    (4, 3, T64, 2), (-4, 3, T64, -1), (-6, 3, T64, -2),
    (-100, 2, T32, -32), (-65, 2, T32, -32), (-63, 2, T32, -31),
    (253, 2, T32, 126), (254, 2, T32, 126), (300, 2, T32, 126),
    (3069, 3, T64, 1022), (3066, 3, T64, 1022), (3063, 3, T64, 1021),
    (-768, 3, T64, -256), (-800, 3, T64, -256), (-2**31, 3, T64, -256),
])
def test_scale_exponent(level, dim, dtype, L):
    assert ref.scale_exponent(level, dim, dtype) == L


@pytest.mark.parametrize("dim, dtype, first_invalid",
                         [(2, T32, 255), (3, T32, 382), (2, T64, 2047), (3, T64, 3070)])
def test_parent_validity_threshold(dim, dtype, first_invalid):
    assert ref.parent_is_valid(first_invalid - 1, dim, dtype)
    assert not ref.parent_is_valid(first_invalid, dim, dtype)
    assert ref.parent_is_valid(-2**31, dim, dtype)


@pytest.mark.parametrize("dtype", [T32, T64])
@pytest.mark.parametrize("dim", [2, 3])
def test_node_records_carry_the_level_bits(dtype, dim):
    levels = [0, 1, -1, 2**31 - 1, -2**31, 1234]
    centers = np.arange(len(levels) * dim, dtype=np.float64).reshape(-1, dim) - 2.5
    nodes = ref.make_nodes(centers, levels, dtype)
    assert nodes.shape == (len(levels), dim + 1) and nodes.dtype == dtype
    assert ref.node_levels(nodes).tolist() == levels
    np.testing.assert_array_equal(ref.node_centers(nodes), centers)
    last_slots = nodes.view(np.uint8).reshape(len(levels), -1)[:, dim * np.dtype(dtype).itemsize:]
    expected = [level.to_bytes(4, "little", signed=True) + bytes(last_slots.shape[1] - 4)
                for level in levels]
    assert [bytes(slot) for slot in last_slots] == expected


# ----------------------------------------------------------------------------
# Exact rounding

@pytest.mark.parametrize("dtype, exact, rounded", [
    (T32, 1 + F(1, 2**24), 1.0),                          # a tie goes to the even neighbour
    (T32, 1 + F(3, 2**24), 1 + 2**-22),
    (T32, 1 + F(1, 2**24) + F(1, 2**60), 1 + 2**-23),     # through float64 it would tie to 1
    (T32, F(1, 3), 11184811 * 2**-25),
    (T32, F(1, 2**150), 0.0),
    (T32, F(3, 2**151), 2**-149),
    (T32, -F(1, 2**151), -0.0),
    (T32, F(5, 2**151), 2**-149),                          # a subnormal tie goes to even
    (T32, F(-7, 2**151), -2**-148),
    (T32, 2**128 - 2**103, INF),                           # halfway above the largest float
    (T32, 2**128 - 2**103 - 1, MAX32),
    (T32, -2**129, -INF),
    (T64, F(1, 2**1075), 0.0),
    (T64, F(-3, 2**1076), -2**-1074),
    (T64, 2**1024 - 2**970, INF),
    (T64, 2**1024 - 2**970 - 1, MAX64),
])
def test_rounding_of_exact_values(dtype, exact, rounded):
    assert_same_bits(ref.round_to(exact, dtype), rounded, dtype)


def test_float64_rounding_matches_integer_division():
    rng = np.random.default_rng(5)
    for _ in range(3000):
        num = int(rng.integers(1, 2**62)) * (-1) ** int(rng.integers(2))
        den = int(rng.integers(1, 2**62))
        shift = int(rng.integers(-1150, 1000))
        num, den = (num << shift, den) if shift >= 0 else (num, den << -shift)
        assert_same_bits(ref.round_to(F(num, den), T64), num / den, T64)


@pytest.mark.parametrize("dtype, op, args, expected", [
    # fma rounds once where the product and the sum round twice
    (T32, "mul", (1 + 2**-12, 1 + 2**-12), 1 + 2**-11),
    (T32, "fma", (1 + 2**-12, 1 + 2**-12, -1.0), 2**-11 + 2**-24),
    (T64, "mul", (1 + 2**-27, 1 + 2**-27), 1 + 2**-26),
    (T64, "fma", (1 + 2**-27, 1 + 2**-27, -1.0), 2**-26 + 2**-54),
    (T32, "fma", (2.0**64, 2.0**64, -MAX32), 2.0**104),   # no intermediate overflow
    (T32, "fma", (2.0**-75, 2.0**-75, 2.0**-149), 2.0**-148),   # a subnormal tie
    # overflow
    (T32, "mul", (2.0**64, 2.0**64), INF),
    (T32, "mul", (-2.0**64, 2.0**64), -INF),
    (T32, "add", (MAX32, 2.0**103), INF),
    (T32, "add", (MAX32, 2.0**102), MAX32),
    (T64, "fma", (MAX64, 2.0, -MAX64), MAX64),
    (T64, "sub", (-MAX64, 2.0**970), -INF),
    # signed zeros
    (T32, "add", (-0.0, -0.0), -0.0),
    (T32, "add", (-0.0, 0.0), 0.0),
    (T64, "add", (1.5, -1.5), 0.0),
    (T32, "add", (2.0**-149, -2.0**-149), 0.0),
    (T64, "sub", (-0.0, 0.0), -0.0),
    (T64, "sub", (0.0, 0.0), 0.0),
    (T32, "mul", (-0.0, 3.0), -0.0),
    (T32, "mul", (-2.0, -0.0), 0.0),
    (T32, "mul", (2.0**-100, -2.0**-100), -0.0),          # an underflow keeps the sign
    (T64, "fma", (-0.0, 1.0, -0.0), -0.0),
    (T64, "fma", (-1.0, 0.0, 0.0), 0.0),
    (T64, "fma", (1.0, -0.0, -0.0), -0.0),
    (T64, "fma", (2.0, 3.0, -6.0), 0.0),
    (T64, "fma", (-2.0, 3.0, 6.0), 0.0),
    (T32, "fma", (-2.0**-100, 2.0**-100, 0.0), -0.0),
    (T32, "fma", (2.0**-149, 0.5, -0.0), 0.0),             # ties to zero, positive
    (T32, "fma", (-2.0**-149, 0.5, 0.0), -0.0),
])
def test_rounded_operations(dtype, op, args, expected):
    assert_same_bits(getattr(ref, op)(*args, dtype=dtype), expected, dtype)


@pytest.mark.parametrize("dtype", [T32, T64])
def test_sums_and_products_match_native_arithmetic(dtype):
    """numpy's float32 and float64 arithmetic is correctly rounded, so it must
    agree bit for bit, over magnitudes from subnormals to overflow."""
    rng = np.random.default_rng(7)
    n, (_, emin, emax) = 4000, ref.FORMATS[np.dtype(dtype)]
    with np.errstate(all="ignore"):
        x = (rng.standard_normal(n) * np.exp2(rng.integers(emin - 24, emax + 1, n))).astype(dtype)
        y = (rng.standard_normal(n) * np.exp2(rng.integers(-30, 30, n))).astype(dtype)
        y[::4] = -x[::4] * dtype(1 + 2**-10)   # cancellation
        expected = {"add": x + y, "sub": x - y, "mul": x * y}
    ar = ref.arithmetic(dtype)
    for op, values in expected.items():
        got = [getattr(ar, op)(a, b) for a, b in zip(x.tolist(), y.tolist())]
        assert_same_bits(got, values, dtype)


# ----------------------------------------------------------------------------
# Exact scaling by powers of two

@pytest.mark.parametrize("dtype, x, m, expected", [
    (T32, 1.5, -150, 2.0**-149),
    (T32, 2.0**-149, 276, 2.0**127),
    (T32, 1.0, 600, INF),
    (T32, -1.0, -600, -0.0),
    (T32, 3.0, 127, INF),
    (T32, 1.0, 127, 2.0**127),
    (T32, 1.0, 128, INF),
    (T32, 2.0**-20, 128, 2.0**108),
    (T32, 1.0, -126, 2.0**-126),
    (T32, 1.0, -127, 2.0**-127),
    (T32, -0.0, 500, -0.0),
    (T32, -INF, -1000, -INF),
    (T64, 1.0, 5000, INF),
    (T64, 2.0**-1074, 2044, 2.0**970),
    (T64, 2.0**1023, -2097, 2.0**-1074),
    (T64, 3.0, -1076, 2.0**-1074),
    (T64, 0.0, -9000, 0.0),
    (T64, 1.25, 0, 1.25),
])
def test_mulpow2_cases(dtype, x, m, expected):
    assert_same_bits(ref.mulpow2(x, m, dtype), expected, dtype)
    assert math.isnan(ref.mulpow2(math.nan, m, dtype))


def staged_mulpow2(x, n, dtype):
    """The kernels' way to scale: one product within the normal exponent
    range, otherwise two or four factors applied to x first, the remainder
    factor last (float powers outside the normal range are +inf or +0)."""
    ar = ref.arithmetic(dtype)
    _, emin, emax = ref.FORMATS[np.dtype(dtype)]

    def power(k):
        return INF if k > emax else 0.0 if k < emin else math.ldexp(1.0, k)
    if emin <= n <= emax:
        return ar.mul(x, power(n))
    if x == 0 or not math.isfinite(x):
        return x
    if dtype == T64:
        n = max(-2200, min(2200, n))
    if abs(n) <= emax - 2:
        factors = [n]
    elif abs(n) <= 2 * (emax - 2) + 1:
        half = int(n / 2)
        factors = [half, n - half]
    else:
        quarter = int(n / 4)
        factors = [quarter] * 3 + [n - 3 * quarter]
    for k in factors:
        x = ar.mul(x, power(k))
    return x


@pytest.mark.parametrize("dtype, exponents", [
    (T32, list(range(-400, 400)) + [-1106, -505, -504, 504, 505, 1106]),
    (T64, list(range(-2300, 2300, 7)) + [-8946, -2044, -2043, 2043, 2044, 8946]),
])
def test_mulpow2_is_ldexp_and_the_staged_scaling(dtype, exponents):
    """Exact ldexp, which numpy's agrees with, and which the kernels' staged
    products give for every exponent the kernels pass."""
    _, emin, emax = ref.FORMATS[np.dtype(dtype)]
    mantissas = [1.0, -1.0, 1 + 2**-23, -(2 - 2**-23), 1.5, 1.75, 1 + 2**-20 + 2**-22]
    xs = [math.ldexp(m, e) for m in mantissas for e in (emin - 20, emin - 1, -5, 0, 7, emax)]
    for x in np.array(xs, dtype=dtype).tolist():
        expected = [staged_mulpow2(x, n, dtype) for n in exponents]
        assert_same_bits([ref.mulpow2(x, n, dtype) for n in exponents], expected, dtype)
        with np.errstate(over="ignore"):
            assert_same_bits(np.ldexp(dtype(x), exponents), expected, dtype)


# ----------------------------------------------------------------------------
# Documented evaluation orders

def scaled_displacements(parents, children, dtype):
    """Per child (of one-child parents): (c_child - c_parent) * 2^-L_parent in native arithmetic."""
    dim = parents.shape[1] - 1
    inverse_scale = np.array([2.0**-ref.scale_exponent(level, dim, dtype)
                              for level in ref.node_levels(parents)], dtype=dtype)
    return (ref.node_centers(children) - ref.node_centers(parents)) * inverse_scale[:, None]


@pytest.mark.parametrize("dtype", [T32, T64])
@pytest.mark.parametrize("kahan", [False, True])
def test_summary_of_one_point_mass(dtype, kahan):
    """p_in = 0, p = 2: m, m dx, m dy, m (dx dx), (m dx) dy, m (dy dy), in native arithmetic."""
    rng = np.random.default_rng(11)
    offsets, parents, children = ref.random_tree(rng, 2, dtype, [1] * 6)
    masses = rng.uniform(0.1, 3, 6).astype(dtype)
    got = ref.summarize(offsets, masses, parents, children, 2, 0, kahan)
    d = scaled_displacements(parents, children, dtype)
    m, dx, dy = masses, d[:, 0], d[:, 1]
    expected = np.stack([m, m * dx, m * dy, m * (dx * dx), (m * dx) * dy, m * (dy * dy)], 1)
    assert_same_bits(got, expected, dtype)


# d^j = d^a * d^b, each product rounded: even powers square the half power
POWER_FACTORS = {2: (1, 1), 3: (1, 2), 4: (2, 2), 5: (1, 4), 6: (3, 3), 7: (1, 6)}


@pytest.mark.parametrize("dtype", [T32, T64])
@pytest.mark.parametrize("dim, p", [(2, 5), (3, 7)])
def test_summary_of_point_masses_uses_the_documented_powers(dtype, dim, p):
    """p_in = 0: entry alpha of a one-child parent is ((m d_x^a_x) d_y^a_y) d_z^a_z."""
    rng = np.random.default_rng(12)
    offsets, parents, children = ref.random_tree(rng, dim, dtype, [1] * 8)
    masses = rng.uniform(0.1, 3, 8).astype(dtype)
    powers = {0: None, 1: scaled_displacements(parents, children, dtype)}
    for j, (a, b) in POWER_FACTORS.items():
        powers[j] = powers[a] * powers[b]
    expected = []
    for alpha in ref.multi_indices(p, dim):
        entry = masses
        for axis, exponent in enumerate(alpha):
            if exponent:
                entry = entry * powers[exponent][:, axis]
        expected.append(entry)
    got = ref.summarize(offsets, masses, parents, children, p, 0, False)
    assert_same_bits(got, np.stack(expected, 1), dtype)


@pytest.mark.parametrize("dtype", [T32, T64])
@pytest.mark.parametrize("p_in, p", [(3, 3), (1, 2)])
def test_summary_follows_the_written_order(dtype, p_in, p):
    """The documented examples of the shift, one-child parents at the child's scale."""
    rng = np.random.default_rng(13)
    offsets, parents, children = ref.random_tree(rng, 2, dtype, [1] * 8, child_level_offsets=0)
    coeffs = rng.standard_normal((8, ref.ncoef(p_in, 2))).astype(dtype)
    rows = ref.summarize(offsets, coeffs, parents, children, p, p_in, False)
    add, mul, fma = (lambda *a: ref.add(*a, dtype=dtype), lambda *a: ref.mul(*a, dtype=dtype),
                     lambda *a: ref.fma(*a, dtype=dtype))
    at = {alpha: k for k, alpha in enumerate(ref.multi_indices(p, 2))}
    for v, row, (dx, dy) in zip(coeffs, rows, scaled_displacements(parents, children, dtype)):
        if p_in == 3:
            expected = {
                (1, 0): add(v[1], mul(v[0], dx)),
                (2, 0): add(fma(v[1], 2 * dx, mul(v[0], dx * dx)), v[3]),
                (1, 1): add(mul(add(v[1], mul(v[0], dx)), dy), add(v[4], mul(v[2], dx))),
                (3, 0): add(fma(v[3], mul(dx, 3),
                                fma(v[1], mul(dx * dx, 3), mul(v[0], dx * (dx * dx)))), v[6]),
            }
        else:
            expected = {(2, 0): add(fma(v[1], 2 * dx, mul(v[0], dx * dx)), 0.0)}
        for alpha, value in expected.items():
            assert_same_bits(row[at[alpha]], value, dtype)


@pytest.mark.parametrize("dtype", [T32, T64])
def test_summary_accumulates_children_in_order(dtype):
    """Plain and Kahan sums, over the children ascending, of each child's
    shifted row (a child alone under a copy of the parent gives its row)."""
    rng = np.random.default_rng(17)
    dim, p, count = 3, 3, 7
    offsets, parents, children = ref.random_tree(rng, dim, dtype, [count],
                                                 child_level_offsets=[-3, 0, 2, -6])
    coeffs = (rng.standard_normal((count, ref.ncoef(p, dim)))
              * np.exp2(rng.integers(-12, 12, (count, 1)))).astype(dtype)
    single = ref.summarize(np.arange(count + 1, dtype=np.int32), coeffs,
                           np.repeat(parents, count, axis=0), children, p, p, False)
    plain, compensation = np.zeros_like(single[0]), np.zeros_like(single[0])
    kahan = plain.copy()
    for t in single:
        plain = plain + t
        y = t - compensation
        s = kahan + y
        compensation = (s - kahan) - y
        kahan = s
    for use_kahan, expected in ((False, plain), (True, kahan)):
        got = ref.summarize(offsets, coeffs, parents, children, p, p, use_kahan)
        assert_same_bits(got, expected[None], dtype)
    assert plain.tobytes() != kahan.tobytes()   # the data is such that compensation matters


@pytest.mark.parametrize("dtype", [T32, T64])
def test_summary_edge_cases(dtype):
    rng = np.random.default_rng(19)
    dim, p = 2, 3
    n = ref.ncoef(p, dim)
    invalid = 2 * ref.FORMATS[np.dtype(dtype)][2] + 1
    offsets = np.array([0, 2, 2, 1, 4, 6], dtype=np.int32)   # parent 2's range is reversed
    levels = [0, 5, -4, invalid - 1, invalid]
    parents = ref.make_nodes(rng.uniform(-1, 1, (5, dim)).astype(dtype), levels, dtype)
    children = ref.make_nodes(rng.uniform(-1, 1, (6, dim)).astype(dtype), [3] * 6, dtype)
    coeffs_in = rng.standard_normal((6, ref.ncoef(5, dim))).astype(dtype)
    rows = ref.summarize(offsets, coeffs_in, parents, children, p, 5, False)
    assert_same_bits(rows[[1, 2, 4]], np.zeros((3, n)), dtype)   # empty, reversed, invalid
    assert rows[3, 0] != 0                                      # the largest valid level

    # input orders above p: the entries beyond ncoef(p) are ignored
    coeffs_in[:, n:] = np.nan
    truncated = np.ascontiguousarray(coeffs_in[:, :n])
    assert_same_bits(rows, ref.summarize(offsets, truncated, parents, children, p, p, False), dtype)

    # with point masses the children's levels do not matter
    masses = coeffs_in[:, 0].copy()
    relevelled = ref.make_nodes(ref.node_centers(children), [-900, 0, 7, 900, 3, 1], dtype)
    assert_same_bits(ref.summarize(offsets, masses, parents, children, p, 0, True),
                     ref.summarize(offsets, masses, parents, relevelled, p, 0, True), dtype)


@pytest.mark.parametrize("dtype, dim, parent_level, child_level, magnitude", [
    (T32, 2, 0, 60, -100), (T32, 3, 0, 60, -100), (T32, 2, 0, -60, 0), (T32, 3, 300, -96, 0),
    (T32, 2, 252, -64, 0), (T64, 3, 3066, -768, 0), (T64, 2, 0, 410, -500), (T64, 3, 0, -2400, 0),
])
def test_extreme_level_differences_scale_exactly(dtype, dim, parent_level, child_level, magnitude):
    """A child at its parent's center: the shift and the translation change
    nothing, so degree-k entries are exactly ldexp(value, k dL), subnormal or
    zero included (coefficients of 2^magnitude keep the shifted sums finite)."""
    rng = np.random.default_rng(23)
    p = 5 if dim == 2 else 7
    dL = ref.scale_exponent(child_level, dim, dtype) - ref.scale_exponent(parent_level, dim, dtype)
    center = rng.uniform(-1, 1, (1, dim)).astype(dtype)
    offsets, parents, children = one_parent(dtype, center[0], parent_level, center, [child_level])
    coeffs = (rng.uniform(1, 2, ref.ncoef(p, dim)) * 2.0**magnitude).astype(dtype)
    degrees = np.array([sum(a) for a in ref.multi_indices(p, dim)])
    expected = np.ldexp(coeffs, degrees * dL)
    assert np.all(np.isfinite(expected))
    assert_same_bits(ref.summarize(offsets, coeffs, parents, children, p, p, False)[0],
                     expected, dtype)
    out = np.zeros(len(coeffs), dtype=dtype)
    assert_same_bits(ref.translate(offsets, coeffs, parents, children, p, p, out), expected, dtype)


@pytest.mark.parametrize("dtype", [T32, T64])
def test_translation_of_order_one(dtype):
    """t_00 = fma(l_01, d_1, fma(l_10, d_0, l_00)); the degree-1 entries are
    only scaled; what pout asks for is written, the rest of the row kept."""
    rng = np.random.default_rng(29)
    offsets, parents, children = ref.random_tree(rng, 2, dtype, [3], child_level_offsets=[4, -2, 0])
    l = rng.standard_normal(3).astype(dtype)
    l[2] = -0.0      # written as mulpow2(0 + l_01, dL): the sum turns -0 into +0
    L = ref.scale_exponent(ref.node_levels(parents)[0], 2, dtype)
    d = (ref.node_centers(children) - ref.node_centers(parents)) * dtype(2.0**-L)
    dL = [ref.scale_exponent(level, 2, dtype) - L for level in ref.node_levels(children)]
    expected = np.array([[ref.fma(l[2], dy, ref.fma(l[1], dx, l[0], dtype=dtype), dtype=dtype),
                          np.ldexp(l[1], k), 0.0] for (dx, dy), k in zip(d, dL)])
    for pout in (0, 1, 2, 4):
        R = ref.ncoef(pout, 2)
        out = np.full((3, R), np.nan, dtype=dtype)
        ref.translate(offsets, l, parents, children, 1, pout, out)
        written = min(R, 3)
        assert_same_bits(out[:, :written], expected[:, :written], dtype)
        assert np.all(np.isnan(out[:, written:]))


@pytest.mark.parametrize("dtype", [T32, T64])
def test_translation_follows_the_written_order(dtype):
    """dim 2, p = 3, children at the parent's level: a pass along x, then
    along y, each from 0 + v upward in powers, weights dx + dx and dx^2 * 3."""
    rng = np.random.default_rng(30)
    offsets, parents, children = ref.random_tree(rng, 2, dtype, [4], child_level_offsets=0)
    l = dict(zip(ref.multi_indices(3, 2), rng.standard_normal(10).astype(dtype)))
    out = ref.translate(offsets, np.array(list(l.values())), parents, children, 3, 3,
                        np.zeros((4, 10), dtype))
    add, mul, fma = (lambda *a: ref.add(*a, dtype=dtype), lambda *a: ref.mul(*a, dtype=dtype),
                     lambda *a: ref.fma(*a, dtype=dtype))
    for (dx, dy), row in zip(scaled_displacements(np.repeat(parents, 4, 0), children, dtype), out):
        dx2, dy2 = mul(dx, dx), mul(dy, dy)
        x = {(0, 0): fma(l[3, 0], mul(dx, dx2), fma(l[2, 0], dx2, fma(l[1, 0], dx, add(0, l[0, 0])))),
             (1, 0): fma(l[3, 0], mul(dx2, 3), fma(l[2, 0], add(dx, dx), add(0, l[1, 0]))),
             (0, 1): fma(l[2, 1], dx2, fma(l[1, 1], dx, add(0, l[0, 1]))),
             (1, 1): fma(l[2, 1], add(dx, dx), add(0, l[1, 1])),
             (0, 2): fma(l[1, 2], dx, add(0, l[0, 2])),
             (1, 2): add(0, l[1, 2]), (0, 3): add(0, l[0, 3])}
        t00 = fma(x[0, 3], mul(dy, dy2), fma(x[0, 2], dy2, fma(x[0, 1], dy, add(0, x[0, 0]))))
        t10 = fma(x[1, 2], dy2, fma(x[1, 1], dy, add(0, x[1, 0])))
        t11 = fma(x[1, 2], add(dy, dy), add(0, x[1, 1]))
        assert_same_bits(row[[0, 1, 4]], [t00, t10, t11], dtype)


@pytest.mark.parametrize("dtype", [T32, T64])
def test_translation_edge_cases(dtype):
    rng = np.random.default_rng(31)
    dim, p = 3, 4
    invalid = 3 * ref.FORMATS[np.dtype(dtype)][2] + 1
    offsets, parents, children = ref.random_tree(rng, dim, dtype, [2, 0, 3, 1],
                                                 parent_levels=[invalid, 9, invalid - 1, -5])
    coeffs = rng.standard_normal((4, ref.ncoef(p, dim))).astype(dtype)
    coeffs[0] = np.nan                          # an invalid parent's row is not read

    def run(pout, num_parents=None):
        out = np.full((6, max(ref.ncoef(pout, dim), 1) if pout >= 0 else 1), np.nan, dtype=dtype)
        return ref.translate(offsets, coeffs, parents, children, p, pout, out, num_parents)

    full = run(p)
    assert_same_bits(full[:2], np.zeros((2, ref.ncoef(p, dim))), dtype)
    assert np.all(np.isfinite(full[2:]))
    assert_same_bits(run(p + 2)[:2], np.zeros((2, ref.ncoef(p + 2, dim))), dtype)
    for pout in (0, 2):
        assert_same_bits(run(pout), full[:, :ref.ncoef(pout, dim)], dtype)
    for pout in (-1, -2, -3, -7):
        assert np.all(np.isnan(run(pout)))
    assert np.all(np.isnan(run(p, num_parents=0)))


# ----------------------------------------------------------------------------
# Vector-Jacobian product of the translation

@pytest.mark.parametrize("dtype", [T32, T64])
def test_translation_gradient_follows_the_written_order(dtype):
    """dim 2, p = 2: component 0 sums l'_10 g_00, 2 g_10 l'_20 (as
    fma(l'_20, g_10, l'_20 g_10)), l'_11 g_01, each as fma(term, s, acc)."""
    rng = np.random.default_rng(37)
    offsets, parents, children = ref.random_tree(rng, 2, dtype, [8], child_level_offsets=[-2, 3])
    l = rng.standard_normal(6).astype(dtype)
    g = rng.standard_normal((8, 6)).astype(dtype)
    translated = ref.translate(offsets, l, parents, children, 2, 2, np.zeros((8, 6), dtype))
    mul, fma = lambda *a: ref.mul(*a, dtype=dtype), lambda *a: ref.fma(*a, dtype=dtype)
    for pout in (0, 1, 2, 5):
        R = ref.ncoef(pout, 2)
        cotangent = np.ascontiguousarray(np.pad(g, ((0, 0), (0, max(R - 6, 0))))[:, :R])
        got = ref.translate_xvjp(offsets, l, parents, children, cotangent, 2, pout,
                                 np.zeros((8, 2), dtype))
        for j, level in enumerate(ref.node_levels(children)):
            s = dtype(2.0**-ref.scale_exponent(level, 2, dtype))
            t, c = translated[j], cotangent[j]
            terms = [[mul(t[1], c[0])], [mul(t[2], c[0])]]
            if pout >= 1:
                terms[0] += [fma(t[3], c[1], mul(t[3], c[1])), mul(t[4], c[2])]
                terms[1] += [mul(t[4], c[1]), fma(t[5], c[2], mul(t[5], c[2]))]
            expected = []
            for component in terms:
                acc = dtype(0)
                for term in component:
                    acc = fma(term, s, acc)
                expected.append(acc)
            assert_same_bits(got[j], expected, dtype)


@pytest.mark.parametrize("dtype", [T32, T64])
def test_translation_gradient_of_a_factor_three(dtype):
    """dim 2, p = 3, only g_20 set: component 0 is ((l'_30 g_20) 3) s and
    component 1 is (l'_21 g_20) s, s = 2^-L_child."""
    rng = np.random.default_rng(39)
    offsets, parents, children = ref.random_tree(rng, 2, dtype, [6],
                                                 child_level_offsets=[0, -4, 2])
    l = rng.standard_normal(10).astype(dtype)
    translated = ref.translate(offsets, l, parents, children, 3, 3, np.zeros((6, 10), dtype))
    cotangent = np.zeros((6, 6), dtype=dtype)
    cotangent[:, 3] = g = rng.standard_normal(6).astype(dtype)
    got = ref.translate_xvjp(offsets, l, parents, children, cotangent, 3, 2,
                             np.zeros((6, 2), dtype))
    s = np.array([2.0**-ref.scale_exponent(level, 2, dtype)
                  for level in ref.node_levels(children)], dtype=dtype)
    expected = np.stack([((translated[:, 6] * g) * dtype(3)) * s, (translated[:, 7] * g) * s], 1)
    assert_same_bits(got, expected, dtype)


@pytest.mark.parametrize("dtype", [T32, T64])
def test_translation_gradient_edge_cases(dtype):
    rng = np.random.default_rng(41)
    dim, p = 2, 4
    invalid = 2 * ref.FORMATS[np.dtype(dtype)][2] + 1
    offsets, parents, children = ref.random_tree(rng, dim, dtype, [2, 0, 3, 0],
                                                 parent_levels=[invalid, 1, 4, 0])
    offsets[4] = 3                                   # parent 3's range is reversed
    coeffs = rng.standard_normal((4, ref.ncoef(p, dim))).astype(dtype)

    def run(pout, cotangent=None):
        """The gradients, and one more row that no range owns."""
        if cotangent is None:
            cotangent = rng.standard_normal((5, ref.ncoef(max(pout, 0), dim))).astype(dtype)
        out = np.full((6, dim), np.nan, dtype=dtype)
        return ref.translate_xvjp(offsets, coeffs, parents, children, cotangent, p, pout, out)

    for pout in (-1, -5):
        assert_same_bits(run(pout)[:5], np.zeros((5, dim)), dtype)
    got = run(p)
    assert_same_bits(got[:2], np.zeros((2, dim)), dtype)
    assert np.all(np.isfinite(got[2:5])) and np.all(np.isnan(got[5]))
    assert_same_bits(run(2, np.zeros((5, ref.ncoef(2, dim)), dtype))[2:5], np.zeros((3, dim)), dtype)

    # cotangent entries of degree p and above are never read
    cotangent = rng.standard_normal((5, ref.ncoef(p + 1, dim))).astype(dtype)
    truncated = np.ascontiguousarray(cotangent[:, :ref.ncoef(p - 1, dim)])
    cotangent[:, ref.ncoef(p - 1, dim):] = np.nan
    assert_same_bits(run(p + 1, cotangent), run(p - 1, truncated), dtype)


# ----------------------------------------------------------------------------
# The mathematics

def relative_error(value, expected, magnitude):
    return np.max(np.abs(np.asarray(value, np.float64) - expected) / magnitude)


TOLERANCE = {T32: 2e-5, T64: 1e-13}
CASES = [(2, 5, T64), (3, 7, T64), (2, 3, T32), (3, 4, T32)]


@pytest.mark.parametrize("dim, p, dtype", CASES)
@pytest.mark.parametrize("kahan", [False, True])
def test_summaries_are_moments(dim, p, dtype, kahan):
    """Point masses summarized into children at different scales, then the
    children into their parents: the parents' raw moments of all points."""
    rng = np.random.default_rng(43)
    _, parents, mids = ref.random_tree(rng, dim, dtype, [3, 2], child_level_offsets=[-dim, 0, 2])
    mid_offsets = np.array([0, 3, 5], dtype=np.int32)
    point_offsets, points = ref.random_children(rng, mids, [4, 1, 3, 5, 2],
                                                child_level_offsets=[0, -50, 77])
    masses = rng.uniform(0.1, 2, len(points)).astype(dtype)
    mid_rows = ref.summarize(point_offsets, masses, mids, points, p, 0, kahan)
    rows = ref.summarize(mid_offsets, mid_rows, parents, mids, p, p, kahan)
    for i, level in enumerate(ref.node_levels(parents)):
        owned = slice(point_offsets[mid_offsets[i]], point_offsets[mid_offsets[i + 1]])
        center, scale = ref.node_centers(parents)[i], 2.0**ref.scale_exponent(level, dim, dtype)
        point_masses = np.column_stack([ref.node_centers(points)[owned], masses[owned]])
        magnitude = ref.moments(np.abs(point_masses - np.append(center, 0)), 0 * center, scale, p)
        assert relative_error(rows[i], ref.moments(point_masses, center, scale, p),
                              magnitude) < TOLERANCE[dtype]


@pytest.mark.parametrize("dim, p, dtype", CASES)
def test_translated_expansions_agree_near_the_children(dim, p, dtype):
    rng = np.random.default_rng(47)
    offsets, parents, children = ref.random_tree(rng, dim, dtype, [2, 3],
                                                 child_level_offsets=[-dim, -5 * dim, 0, 1])
    coeffs = rng.standard_normal((2, ref.ncoef(p, dim))).astype(dtype)
    out = ref.translate(offsets, coeffs, parents, children, p, p,
                        np.zeros((5, ref.ncoef(p, dim)), dtype))
    for i in range(2):
        parent_center = ref.node_centers(parents)[i]
        parent_L = ref.scale_exponent(ref.node_levels(parents)[i], dim, dtype)
        for j in range(offsets[i], offsets[i + 1]):
            center, L = ref.node_centers(children)[j], ref.scale_exponent(
                ref.node_levels(children)[j], dim, dtype)
            x = center + rng.uniform(-1, 1, (6, dim)) * 2.0**L
            expected = ref.evaluate_local(coeffs[i], parent_center, parent_L, x)
            magnitude = ref.evaluate_local(np.abs(coeffs[i]), parent_center, parent_L,
                                           parent_center + np.abs(x - parent_center))
            assert relative_error(ref.evaluate_local(out[j], center, L, x), expected,
                                  magnitude) < 10 * TOLERANCE[dtype]


@pytest.mark.parametrize("dim, p", [(2, 5), (3, 7), (3, 2)])
@pytest.mark.parametrize("pout", [0, 3, 7])
def test_translation_gradient_is_the_derivative(dim, p, pout):
    """Against central differences of sum g l' over each child's center, with
    the reference translation in float64."""
    rng = np.random.default_rng(53)
    offsets, parents, children = ref.random_tree(rng, dim, T64, [2, 2],
                                                 child_level_offsets=[-dim, 3, 0, -7])
    coeffs = rng.standard_normal((2, ref.ncoef(p, dim)))
    R = ref.ncoef(pout, dim)
    cotangent = rng.standard_normal((4, R))
    got = ref.translate_xvjp(offsets, coeffs, parents, children, cotangent, p, pout,
                             np.zeros((4, dim)))

    def objective(nodes):
        out = ref.translate(offsets, coeffs, parents, nodes, p, pout, np.zeros((4, R)))
        return np.sum(out * cotangent, axis=1), np.sum(np.abs(out * cotangent), axis=1)

    parent_scales = np.array([2.0**ref.scale_exponent(level, dim, T64)
                              for level in ref.node_levels(parents)[[0, 0, 1, 1]]])
    step = 2.0**-20 * parent_scales
    for k in range(dim):
        shifted = []
        for sign in (1, -1):
            nodes = children.copy()
            nodes[:, k] += sign * step
            shifted.append(nodes)
        (up, magnitude), (down, _) = objective(shifted[0]), objective(shifted[1])
        derivative = (up - down) / (shifted[0][:, k] - shifted[1][:, k])
        # d l' / d center = (d l' / d d) / parent scale: judged against |g l'| / parent scale
        assert relative_error(got[:, k], derivative, magnitude / parent_scales) < 1e-7
