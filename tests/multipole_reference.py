"""Bit-exact reference of the multipole kernels (summaries, local-to-local
translation and its vector-Jacobian product), plus float64 references of the
mathematics they compute.

The kernels fix the order of every rounded operation, so the reference repeats
that order with IEEE arithmetic of the element type, emulated exactly: every
finite float is a dyadic rational n * 2^e, sums and products of those are
formed exactly with Python integers and rounded once to nearest-even in the
element type (subnormals, overflow to +-inf and signed zeros included). A
float32 result is rounded straight from the exact value, never through float64,
which would round twice. Values travel as Python floats that hold values of
the element type.

Limitation: non-finite inputs are not emulated bit for bit. An operation with
an infinite or NaN operand falls back to Python's float arithmetic, which gives
the IEEE infinity or a NaN (NaN payloads are not modelled).

Nodes are (n, dim + 1) arrays of the element type whose last column carries the
int32 bit pattern of the node's level: the whole element for float32, the four
lower-addressed bytes of the element for float64 (the other four are zero).
"""
import functools
import math
from fractions import Fraction

import numpy as np

# (significand bits, least normal exponent, greatest exponent) of each type.
FORMATS = {np.dtype(np.float32): (24, -126, 127), np.dtype(np.float64): (53, -1022, 1023)}
# The clamp of a node's scale exponent, per element type.
SCALE_EXPONENT_RANGE = {np.dtype(np.float32): (-32, 126), np.dtype(np.float64): (-256, 1022)}


def _dyadic(x):
    """(n, e) with x = n * 2^e exactly, for a finite non-zero float."""
    n, d = x.as_integer_ratio()
    return n, 1 - d.bit_length()


class Arithmetic:
    """Round-to-nearest-even IEEE arithmetic of one element type on Python
    floats that hold values of that type."""

    def __init__(self, dtype):
        self.dtype = np.dtype(dtype)
        self.precision, self.emin, self.emax = FORMATS[self.dtype]

    def round_rational(self, num, den=1):
        """num / den (den > 0) rounded once; an underflow to zero keeps the
        sign of the exact value, and num = 0 gives +0."""
        if num == 0:
            return 0.0
        negative = num < 0
        a = -num if negative else num
        lead = a.bit_length() - den.bit_length()
        if (a << -lead if lead < 0 else a) < (den << lead if lead > 0 else den):
            lead -= 1                                   # now 2^lead <= a/den < 2^(lead+1)
        quantum = max(lead, self.emin) - (self.precision - 1)   # weight of the last bit
        n, d = (a, den << quantum) if quantum >= 0 else (a << -quantum, den)
        significand, remainder = divmod(n, d)
        if 2 * remainder > d or (2 * remainder == d and significand & 1):
            significand += 1
        if significand.bit_length() + quantum > self.emax + 1:
            value = math.inf
        else:
            value = math.ldexp(significand, quantum)   # exact: at most 53 bits
        return -value if negative else value

    def round_dyadic(self, n, e):
        """n * 2^e rounded once."""
        return self.round_rational(n << e, 1) if e >= 0 else self.round_rational(n, 1 << -e)

    def round(self, value):
        """An int, Fraction or float rounded once to the element type."""
        if isinstance(value, float):
            if not math.isfinite(value) or value == 0:
                return value
            return self.round_dyadic(*_dyadic(value))
        value = Fraction(value)
        return self.round_rational(value.numerator, value.denominator)

    def _exact_sum(self, x, y):
        """x + y for finite non-zero x and y, rounded once; an exact zero is +0."""
        (nx, ex), (ny, ey) = x, y
        e = min(ex, ey)
        total = (nx << (ex - e)) + (ny << (ey - e))
        return self.round_dyadic(total, e) if total else 0.0

    def add(self, x, y):
        if not (math.isfinite(x) and math.isfinite(y)):
            return x + y
        if x == 0 or y == 0:
            if x == 0 and y == 0:      # -0 only when both are -0
                return -0.0 if math.copysign(1, x) < 0 and math.copysign(1, y) < 0 else 0.0
            return y if x == 0 else x
        return self._exact_sum(_dyadic(x), _dyadic(y))

    def sub(self, x, y):
        return self.add(x, -y)

    def mul(self, x, y):
        if not (math.isfinite(x) and math.isfinite(y)):
            return x * y
        if x == 0 or y == 0:
            return math.copysign(0.0, math.copysign(1, x) * math.copysign(1, y))
        (nx, ex), (ny, ey) = _dyadic(x), _dyadic(y)
        return self.round_dyadic(nx * ny, ex + ey)

    def fma(self, a, b, c):
        """a * b + c with one rounding."""
        if not (math.isfinite(a) and math.isfinite(b)):
            return a * b + c           # the product is exactly infinite or NaN
        if not math.isfinite(c):
            return c
        if a == 0 or b == 0:           # an exactly zero product: an exact sum of zeros or c
            return self.add(self.mul(a, b), c)
        (na, ea), (nb, eb) = _dyadic(a), _dyadic(b)
        if c == 0:
            return self.round_dyadic(na * nb, ea + eb)
        return self._exact_sum((na * nb, ea + eb), _dyadic(c))

    def mulpow2(self, x, m):
        """x * 2^m rounded once (ldexp)."""
        if not math.isfinite(x) or x == 0:
            return x
        n, e = _dyadic(x)
        return self.round_dyadic(n, e + m)


@functools.lru_cache(maxsize=None)
def arithmetic(dtype):
    return Arithmetic(dtype)


def _scalar_op(name):
    def op(*args, dtype):
        ar = arithmetic(dtype)
        values = [float(ar.dtype.type(a)) for a in args]
        if any(v != float(a) and not math.isnan(v) for v, a in zip(values, args)):
            raise ValueError(f"{args} are not all values of {ar.dtype}")
        return ar.dtype.type(getattr(ar, name)(*values))
    op.__name__ = name
    op.__doc__ = f"IEEE {name} of values of dtype, rounded once to nearest-even; a dtype scalar."
    return op


add = _scalar_op("add")
sub = _scalar_op("sub")
mul = _scalar_op("mul")
fma = _scalar_op("fma")


def round_to(value, dtype):
    """An int, Fraction or float rounded once to dtype, as a dtype scalar."""
    ar = arithmetic(dtype)
    return ar.dtype.type(ar.round(value))


def mulpow2(x, m, dtype):
    """x * 2^m rounded once to dtype (the semantics of ldexp), a dtype scalar."""
    ar = arithmetic(dtype)
    return ar.dtype.type(ar.mulpow2(float(ar.dtype.type(x)), int(m)))


# ----------------------------------------------------------------------------
# Coefficient layout and node scaling

def ncoef(p, dim):
    """Coefficients of an expansion of order p >= 0: C(p + dim, dim)."""
    if p < 0:
        raise ValueError(f"order {p} is negative")
    return math.comb(p + dim, dim)


@functools.lru_cache(maxsize=None)
def _multi_indices(p, dim):
    indices = []
    for n in range(p + 1):
        if dim == 2:
            indices += [(n - y, y) for y in range(n + 1)]
        elif dim == 3:
            indices += [(n - y - z, y, z) for z in range(n + 1) for y in range(n - z + 1)]
        else:
            raise ValueError(f"dim {dim} is not 2 or 3")
    return tuple(indices)


def multi_indices(p, dim):
    """The multi-indices of degree 0 to p in coefficient order: graded by
    degree; within a degree by ascending z, then ascending y exponent."""
    return list(_multi_indices(p, dim))


def coeff_index(alpha):
    """Position of multi-index alpha in a coefficient vector (closed form)."""
    n = sum(alpha)
    if len(alpha) == 2:
        return n * (n + 1) // 2 + alpha[1]
    y, z = alpha[1], alpha[2]
    return n * (n + 1) * (n + 2) // 6 + z * (n + 1) - z * (z - 1) // 2 + y


class _Layout:
    """Index tables of one (p, dim): for each axis and each multi-index alpha,
    `lines[axis][k]` lists the positions of alpha with its axis component
    replaced by 0, 1, ..., p - |alpha| + alpha_axis."""

    def __init__(self, p, dim):
        self.alphas = _multi_indices(p, dim)
        self.degrees = [sum(a) for a in self.alphas]
        position = {a: k for k, a in enumerate(self.alphas)}
        self.lines = [
            [[position[a[:axis] + (m,) + a[axis + 1:]]
              for m in range(p - sum(a) + a[axis] + 1)] for a in self.alphas]
            for axis in range(dim)]


@functools.lru_cache(maxsize=None)
def _layout(p, dim):
    return _Layout(p, dim)


def scale_exponent(level, dim, dtype):
    """L = ceil(level / dim) clamped to the element type's range."""
    low, high = SCALE_EXPONENT_RANGE[np.dtype(dtype)]
    return min(max(-((-int(level)) // dim), low), high)


def parent_is_valid(level, dim, dtype):
    """A parent is valid while ceil(level / dim) <= emax, i.e. level <= dim * emax."""
    return int(level) <= dim * FORMATS[np.dtype(dtype)][2]


def make_nodes(centers, levels, dtype):
    """Node records: an (n, dim + 1) array of dtype, centers then the level's bits."""
    dtype = np.dtype(dtype)
    centers = np.asarray(centers, dtype=np.float64)
    if centers.ndim != 2:
        raise ValueError("centers must be an (n, dim) array")
    n, dim = centers.shape
    levels = np.asarray(levels, dtype=np.int64).reshape(n)
    if np.any(levels != levels.astype(np.int32)):
        raise ValueError("levels must fit in int32")
    nodes = np.zeros((n, dim + 1), dtype=dtype)
    nodes[:, :dim] = centers.astype(dtype)
    if np.any(nodes[:, :dim].astype(np.float64) != centers):
        raise ValueError(f"centers are not all values of {dtype}")
    raw = nodes.view(np.uint8).reshape(n, (dim + 1) * dtype.itemsize)
    start = dim * dtype.itemsize
    raw[:, start:start + 4] = levels.astype(np.int32).view(np.uint8).reshape(n, 4)
    return nodes


def node_levels(nodes):
    """The int32 levels of a node array, as a numpy int32 array."""
    nodes = np.ascontiguousarray(nodes)
    n, width = nodes.shape
    raw = nodes.view(np.uint8).reshape(n, width * nodes.dtype.itemsize)
    start = (width - 1) * nodes.dtype.itemsize
    return raw[:, start:start + 4].copy().view(np.int32).reshape(n)


def node_centers(nodes):
    return np.asarray(nodes)[:, :-1].copy()


class _Nodes:
    """A node array as Python values: centers (lists of floats) and levels."""

    def __init__(self, nodes, dtype):
        nodes = np.asarray(nodes)
        if nodes.dtype != dtype:
            raise TypeError(f"nodes of {nodes.dtype}, expected {dtype}")
        self.centers = nodes[:, :-1].astype(np.float64).tolist()
        self.levels = node_levels(nodes).tolist()


def _inverse_scale(L):
    return math.ldexp(1.0, -L)      # exact: L is clamped to the normal range


def _values(array, dtype, what):
    array = np.asarray(array)
    if array.dtype != dtype:
        raise TypeError(f"{what} of {array.dtype}, expected {dtype}")
    return array.reshape(-1).astype(np.float64).tolist()


# ----------------------------------------------------------------------------
# Displacement, powers and weights (shared by the three kernels)

def _displacement(ar, child_center, parent_center, inverse_parent_scale):
    """Per axis: one rounded subtraction, then the product with the exact power."""
    return [ar.mul(ar.sub(c, q), inverse_parent_scale)
            for c, q in zip(child_center, parent_center)]


def _powers(ar, d, p):
    """[1, d, d^2, ..., d^p]: an even power is the square of the half power,
    an odd power above 1 is d times the power below."""
    powers = [1.0, d]
    for j in range(2, p + 1):
        powers.append(ar.mul(powers[j // 2], powers[j // 2]) if j % 2 == 0
                      else ar.mul(d, powers[j - 1]))
    return powers[:p + 1]


def _weights(ar, d, p):
    """w[m][a] = C(m, a) * d^(m - a) for 0 <= a < m <= p: the power itself
    for a = 0, d + d for C(2, 1), otherwise the power times the constant with
    one rounding (d + d is the same value as 2 * d)."""
    powers = _powers(ar, d, p)
    weights = [[None] * (p + 1) for _ in range(p + 1)]
    for m in range(1, p + 1):
        for a in range(m):
            if a == 0:
                weights[m][a] = powers[m]
            elif (m, a) == (2, 1):
                weights[m][a] = ar.add(d, d)
            else:
                weights[m][a] = ar.mul(powers[m - a], float(math.comb(m, a)))
    return powers, weights


# ----------------------------------------------------------------------------
# The three kernels

def _parents_and_children(offsets, parents, children, num_parents):
    parents = np.asarray(parents)
    dtype = parents.dtype
    if dtype not in FORMATS:
        raise TypeError(f"element type {dtype} is not float32 or float64")
    dim = parents.shape[1] - 1
    offsets = np.asarray(offsets, dtype=np.int64).tolist()
    if num_parents is None:
        num_parents = len(offsets) - 1
    return (dtype, dim, offsets, max(num_parents, 0),
            _Nodes(parents, dtype), _Nodes(children, dtype))


def summarize(offsets, coeffs_in, parents, children, p, p_in, kahan, num_parents=None):
    """What SummarizeMultipoles writes: an (num_parents, ncoef(p)) array of the
    parents' multipole coefficients, shifted from each child's center to its
    parent's and summed over the children in ascending order (plainly or with
    Kahan compensation). Rows of empty or reversed ranges and of invalid
    parents are zeros. coeffs_in holds one row of ncoef(p_in) values per child."""
    dtype, dim, offsets, num_parents, parent_nodes, child_nodes = _parents_and_children(
        offsets, parents, children, num_parents)
    ar = arithmetic(dtype)
    layout = _layout(p, dim)
    n_out, n_in = ncoef(p, dim), ncoef(p_in, dim)
    coeffs = _values(coeffs_in, dtype, "coeffs_in")
    rows = []
    for i in range(num_parents):
        begin, end = offsets[i], offsets[i + 1]
        if begin >= end or not parent_is_valid(parent_nodes.levels[i], dim, dtype):
            rows.append([0.0] * n_out)
            continue
        parent_level = parent_nodes.levels[i]
        sums, compensations = [0.0] * n_out, [0.0] * n_out
        parent_center = parent_nodes.centers[i]
        parent_L = scale_exponent(parent_level, dim, dtype)
        inverse_scale = _inverse_scale(parent_L)
        for j in range(begin, end):
            dL = scale_exponent(child_nodes.levels[j], dim, dtype) - parent_L
            row = coeffs[j * n_in:(j + 1) * n_in]
            shifted = [(row[k] if degree == 0 else ar.mulpow2(row[k], degree * dL))
                       if k < n_in else 0.0 for k, degree in enumerate(layout.degrees)]
            d = _displacement(ar, child_nodes.centers[j], parent_center, inverse_scale)
            for axis in range(dim):
                shifted = _shift_multipoles_along(ar, layout, axis, shifted,
                                                  *_weights(ar, d[axis], p))
            for k, t in enumerate(shifted):
                if kahan:
                    y = ar.sub(t, compensations[k])
                    s = ar.add(sums[k], y)
                    compensations[k] = ar.sub(ar.sub(s, sums[k]), y)
                    sums[k] = s
                else:
                    sums[k] = ar.add(sums[k], t)
        rows.append(sums)
    return np.array(rows, dtype=dtype).reshape(num_parents, n_out)


def _shift_multipoles_along(ar, layout, axis, cur, powers, weights):
    """One axis of the multipole shift: new[alpha] = cur_0 * d^m, then
    fma(cur_k, w(m, k), acc) for k = 1 .. m - 1, then + cur_m, m = alpha_axis."""
    new = []
    for index, alpha in enumerate(layout.alphas):
        m = alpha[axis]
        if m == 0:
            new.append(cur[index])
            continue
        line = layout.lines[axis][index]
        acc = ar.mul(cur[line[0]], powers[m])
        for k in range(1, m):
            acc = ar.fma(cur[line[k]], weights[m][k], acc)
        new.append(ar.add(acc, cur[index]))
    return new


def _translate_locals(ar, layout, dim, p, coeffs, d):
    """t of a local translation by the scaled displacement d: one pass per
    axis, each s_alpha = 0 + v_alpha, then fma(v_alpha[k<-m], w(m, alpha_k), acc)
    for ascending m."""
    values = coeffs
    for axis in range(dim):
        _, weights = _weights(ar, d[axis], p)
        new = []
        for index, alpha in enumerate(layout.alphas):
            a = alpha[axis]
            line = layout.lines[axis][index]
            acc = ar.add(0.0, values[index])
            for m in range(a + 1, len(line)):
                acc = ar.fma(values[line[m]], weights[m][a], acc)
            new.append(acc)
        values = new
    return values


def _translated_child(ar, layout, dim, p, coeffs, parent_center, parent_L, child_center,
                      child_level, dtype):
    """(l', L_child): a child's translated local coefficients, degree >= 1
    scaled by 2^(|alpha| dL), degree 0 unscaled."""
    child_L = scale_exponent(child_level, dim, dtype)
    dL = child_L - parent_L
    d = _displacement(ar, child_center, parent_center, _inverse_scale(parent_L))
    t = _translate_locals(ar, layout, dim, p, coeffs, d)
    return ([value if degree == 0 else ar.mulpow2(value, degree * dL)
             for value, degree in zip(t, layout.degrees)], child_L)


def _flat_output(out, dtype):
    if not isinstance(out, np.ndarray) or out.dtype != dtype or not out.flags.c_contiguous:
        raise TypeError(f"out must be a C-contiguous numpy array of {dtype}")
    return out.reshape(-1)


def translate(offsets, coeffs_in, parents, children, p, pout, out, num_parents=None):
    """Writes into out (child rows of R = ncoef(pout) values, which the caller
    has zero filled) what TranslateLocalToLocal writes: each child's local
    coefficients translated from its parent, the first min(R, ncoef(p)) of
    them. A negative pout writes nothing; an invalid parent writes R zeros per
    child; an empty range writes nothing. Returns out."""
    dtype, dim, offsets, num_parents, parent_nodes, child_nodes = _parents_and_children(
        offsets, parents, children, num_parents)
    flat = _flat_output(out, dtype)
    if pout < 0:
        return out
    ar = arithmetic(dtype)
    layout = _layout(p, dim)
    n_in, R = ncoef(p, dim), ncoef(pout, dim)
    written = min(R, n_in)
    coeffs = _values(coeffs_in, dtype, "coeffs_in")
    for i in range(num_parents):
        begin, end = offsets[i], offsets[i + 1]
        if end <= begin:
            continue
        parent_level = parent_nodes.levels[i]
        if not parent_is_valid(parent_level, dim, dtype):
            flat[begin * R:end * R] = 0
            continue
        parent_L = scale_exponent(parent_level, dim, dtype)
        row = coeffs[i * n_in:(i + 1) * n_in]
        for j in range(begin, end):
            translated, _ = _translated_child(ar, layout, dim, p, row, parent_nodes.centers[i],
                                              parent_L, child_nodes.centers[j],
                                              child_nodes.levels[j], dtype)
            flat[j * R:j * R + written] = translated[:written]
    return out


def translate_xvjp(offsets, coeffs_in, parents, children, cotangent, p, pout, out,
                   num_parents=None):
    """Writes into out ((num_children, dim) of dtype) what
    TranslateLocalToLocal_XVJP writes: per child the gradient by its center of
    sum g_alpha l'_alpha, where g is its cotangent row (ncoef(pout) values).
    An invalid parent or a negative pout writes zeros for the range; an empty
    range writes nothing. Returns out."""
    dtype, dim, offsets, num_parents, parent_nodes, child_nodes = _parents_and_children(
        offsets, parents, children, num_parents)
    flat = _flat_output(out, dtype)
    ar = arithmetic(dtype)
    layout = _layout(p, dim)
    n_in = ncoef(p, dim)
    coeffs = _values(coeffs_in, dtype, "coeffs_in")
    cotangents = _values(cotangent, dtype, "cotangent")
    contracted = _multi_indices(min(pout, p - 1), dim) if pout >= 0 else ()
    # position of alpha + e_k in the order-p vector, for each contracted alpha and axis k
    raised = [[coeff_index(alpha[:k] + (alpha[k] + 1,) + alpha[k + 1:]) for k in range(dim)]
              for alpha in contracted]
    R = ncoef(pout, dim) if pout >= 0 else 0
    for i in range(num_parents):
        begin, end = offsets[i], offsets[i + 1]
        if end <= begin:
            continue
        parent_level = parent_nodes.levels[i]
        if pout < 0 or not parent_is_valid(parent_level, dim, dtype):
            flat[begin * dim:end * dim] = 0
            continue
        parent_L = scale_exponent(parent_level, dim, dtype)
        row = coeffs[i * n_in:(i + 1) * n_in]
        for j in range(begin, end):
            translated, child_L = _translated_child(
                ar, layout, dim, p, row, parent_nodes.centers[i], parent_L,
                child_nodes.centers[j], child_nodes.levels[j], dtype)
            g = cotangents[j * R:j * R + len(contracted)]
            s = _inverse_scale(child_L)
            for k in range(dim):
                acc = 0.0
                for position, alpha in enumerate(contracted):
                    raised_value, factor = translated[raised[position][k]], alpha[k] + 1
                    product = ar.mul(raised_value, g[position])
                    if factor == 1:
                        term = product
                    elif factor == 2:
                        term = ar.fma(raised_value, g[position], product)
                    else:
                        term = ar.mul(product, float(factor))
                    acc = ar.fma(term, s, acc)
                flat[j * dim + k] = acc
    return out


# ----------------------------------------------------------------------------
# Float64 mathematics (not the kernels' order of operations)

def _order_of(count, dim):
    p = 0
    while ncoef(p, dim) < count:
        p += 1
    if ncoef(p, dim) != count:
        raise ValueError(f"{count} is no coefficient count of dim {dim}")
    return p


def _monomials(u, p):
    """[n, ncoef(p)] values u^alpha of points u [n, dim]."""
    u = np.atleast_2d(np.asarray(u, dtype=np.float64))
    exponents = np.array(_multi_indices(p, u.shape[1]))
    return np.prod(u[:, None, :] ** exponents[None, :, :], axis=2)


def moments(points_masses, center, scale, p):
    """Raw moments sum m u^alpha, u = (x - center) / scale, of point masses
    given as (n, dim + 1) rows (coordinates, then mass), degree 0 to p."""
    points_masses = np.asarray(points_masses, dtype=np.float64)
    u = (points_masses[:, :-1] - np.asarray(center, dtype=np.float64)) / scale
    return points_masses[:, -1] @ _monomials(u, p)


def evaluate_local(coeffs, center, L, x):
    """The local polynomial sum l_alpha ((x - center) 2^-L)^alpha at points x
    (one point of dim values or an (n, dim) array)."""
    coeffs = np.asarray(coeffs, dtype=np.float64)
    center = np.asarray(center, dtype=np.float64)
    p = _order_of(len(coeffs), len(center))
    x = np.asarray(x, dtype=np.float64)
    values = _monomials((np.atleast_2d(x) - center) * math.ldexp(1.0, -L), p) @ coeffs
    return values if x.ndim == 2 else values[0]


# ----------------------------------------------------------------------------
# Random trees for tests

def random_children(rng, parents, child_counts, child_level_offsets=None):
    """(offsets int32, child nodes): child_counts[i] children of parent i in
    consecutive, disjoint ranges, each within half of its parent's length
    scale of the parent's center.

    child_level_offsets: an int or a sequence cycled over the children; a
    child's level is its parent's plus this (default -dim: half the parent's
    scale). dL = L_child - L_parent is about offset / dim, and a coefficient
    of degree k is scaled by 2^(k dL): offsets beyond dim * 18 (float32) or
    dim * 146 (float64) reach the slow path of the scaling at degree 7."""
    parents = np.asarray(parents)
    dtype, dim = parents.dtype, parents.shape[1] - 1
    child_counts = list(child_counts)
    offsets = np.concatenate([[0], np.cumsum(child_counts)]).astype(np.int32)
    if child_level_offsets is None:
        child_level_offsets = -dim
    child_level_offsets = np.atleast_1d(np.asarray(child_level_offsets, dtype=np.int64))
    parent_levels = node_levels(parents).astype(np.int64)
    scales = np.array([math.ldexp(1.0, scale_exponent(level, dim, dtype))
                       for level in parent_levels])
    owner = np.repeat(np.arange(len(child_counts)), child_counts)
    centers = (parents[owner, :dim].astype(np.float64)
               + rng.uniform(-0.5, 0.5, size=(len(owner), dim)) * scales[owner, None])
    levels = parent_levels[owner] + np.resize(child_level_offsets, len(owner))
    return offsets, make_nodes(centers.astype(dtype), levels, dtype)


def random_tree(rng, dim, dtype, child_counts, parent_levels=None, child_level_offsets=None):
    """(offsets int32, parent nodes, child nodes) of len(child_counts) parents
    and their children (see random_children). parent_levels: one level per
    parent, default random in [-3 dim, 3 dim]; parent centers lie within
    2^L_parent of the origin."""
    dtype = np.dtype(dtype)
    num_parents = len(child_counts)
    if parent_levels is None:
        parent_levels = rng.integers(-3 * dim, 3 * dim + 1, size=num_parents)
    parent_levels = np.asarray(parent_levels, dtype=np.int64).reshape(num_parents)
    scales = np.array([math.ldexp(1.0, scale_exponent(level, dim, dtype))
                       for level in parent_levels])
    centers = rng.uniform(-1, 1, size=(num_parents, dim)) * scales[:, None]
    parents = make_nodes(centers.astype(dtype), parent_levels, dtype)
    offsets, children = random_children(rng, parents, child_counts, child_level_offsets)
    return offsets, parents, children
