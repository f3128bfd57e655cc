"""TranslateLocalToLocal and its vector-Jacobian product against the
exact-arithmetic reference, bit for bit, and against the mathematics: a
translated expansion is the parent's polynomial about the child's center, and
the product is the derivative of the translation by the child's center."""
import math

import numpy as np
import pytest

import multipole_reference as ref
from multipole_calls import (INSTANCES, assert_same_bits, nodes, row_length, summarize,
                             translate, translate_xvjp)

INSTANCE_IDS = [f"p{p}-dim{dim}-{np.dtype(t).name}" for p, dim, t in INSTANCES]


def tree_with_every_case(rng, dim, dtype):
    """Seven parents: with 3, 0, 1 and 4 children; an invalid one with 2; one
    whose 4 children are far smaller and larger than itself (the scaling's
    slow path); one with a reversed range. Children 14 and 15 lie in no
    range."""
    offsets, parents, children = ref.random_tree(rng, dim, dtype, [3, 0, 1, 4],
                                                 child_level_offsets=[-dim, 0, 2 * dim])
    invalid_level = dim * (127 if dtype == np.float32 else 1023) + 1
    invalid = nodes(ref.node_centers(parents)[:1], [invalid_level], dtype)
    far = 300 if dtype == np.float64 else 40
    _, extreme = ref.random_children(rng, parents[:1], [4], [-far * dim, far * dim, 0, -dim])
    children = np.concatenate([children, children[:2], extreme, children[:2]])
    offsets = np.array([*offsets, 10, 14, 12], np.int32)
    return offsets, np.concatenate([parents, invalid, parents[:1], parents[:1]]), children


@pytest.mark.parametrize("p,dim,dtype", INSTANCES, ids=INSTANCE_IDS)
def test_translation_bit_exact_against_reference(p, dim, dtype):
    rng = np.random.default_rng(p * 10 + dim)
    offsets, parents, children = tree_with_every_case(rng, dim, dtype)
    coeffs = rng.normal(size=len(parents) * ref.ncoef(p, dim)).astype(dtype)
    coeffs[1::7] = -0.0  # the accumulations start from 0 + v: -0 becomes +0
    for pout in sorted({-1, 0, p - 1, p, p + 1}):
        # NaN before the call: the handler's fill must leave nothing unwritten.
        code, message, out = translate(offsets, coeffs, parents, children, p, pout)
        assert (code, message) == (0, "")
        expected = ref.translate(offsets, coeffs, parents, children, p, pout,
                                 np.zeros_like(out))
        assert_same_bits(out, expected, f"pout={pout}")


@pytest.mark.parametrize("p,dim,dtype", INSTANCES, ids=INSTANCE_IDS)
def test_xvjp_bit_exact_against_reference(p, dim, dtype):
    rng = np.random.default_rng(p * 10 + dim + 1)
    offsets, parents, children = tree_with_every_case(rng, dim, dtype)
    coeffs = rng.normal(size=len(parents) * ref.ncoef(p, dim)).astype(dtype)
    for pout in range(-1, p + 2):
        cotangent = rng.normal(size=len(children) * row_length(pout, dim)).astype(dtype)
        out = np.full((len(children), dim), 3, dtype)  # no fill: children 14, 15 keep it
        code, message, out = translate_xvjp(offsets, coeffs, parents, children, cotangent, p,
                                            pout, out=out)
        assert (code, message) == (0, "")
        expected = ref.translate_xvjp(offsets, coeffs, parents, children, cotangent, p, pout,
                                      np.full_like(out, 3))
        assert_same_bits(out, expected, f"pout={pout}")
        assert np.all(out[14:] == 3)


# The last valid parent level, dim * emax: ceil(level / dim) reaches the
# element type's largest exponent there and passes it one level above.
LAST_VALID_LEVELS = [(2, np.float32, 254), (3, np.float32, 381),
                     (2, np.float64, 2046), (3, np.float64, 3069)]


@pytest.mark.parametrize("kernel", ["translation", "xvjp"])
@pytest.mark.parametrize("dim,dtype,last_valid", LAST_VALID_LEVELS,
                         ids=[f"dim{d}-{np.dtype(t).name}-{level}"
                              for d, t, level in LAST_VALID_LEVELS])
def test_parents_are_valid_up_to_the_last_valid_level(kernel, dim, dtype, last_valid):
    # A parent at the last valid level translates (its scale clamps to the
    # largest, as its children's do); one level above, its children get zeros.
    p = 2
    for level, valid in ((last_valid, True), (last_valid + 1, False)):
        rng = np.random.default_rng(level)
        offsets, parents, children = ref.random_tree(rng, dim, dtype, [3], parent_levels=[level])
        coeffs = rng.normal(size=ref.ncoef(p, dim)).astype(dtype)
        if kernel == "translation":
            code, _, out = translate(offsets, coeffs, parents, children, p, p)
            expected = ref.translate(offsets, coeffs, parents, children, p, p,
                                     np.zeros_like(out))
        else:
            cotangent = rng.normal(size=3 * ref.ncoef(p, dim)).astype(dtype)
            code, _, out = translate_xvjp(offsets, coeffs, parents, children, cotangent, p, p)
            expected = ref.translate_xvjp(offsets, coeffs, parents, children, cotangent, p, p,
                                          np.full_like(out, 3))
        assert code == 0
        assert np.any(out != 0) == valid, f"level {level}"
        assert_same_bits(out, expected, f"level {level}")


@pytest.mark.parametrize("p,dim", [(5, 2), (4, 3), (7, 3)])
def test_translated_expansion_is_the_parents_polynomial(p, dim):
    rng = np.random.default_rng(p + dim)
    dtype = np.float64
    offsets, parents, children = ref.random_tree(rng, dim, dtype, [3, 2],
                                                 child_level_offsets=[-dim, -2 * dim, 0])
    coeffs = rng.normal(size=(2, ref.ncoef(p, dim)))
    _, _, out = translate(offsets, coeffs.ravel(), parents, children, p, p)
    for i in range(2):
        parent_center = ref.node_centers(parents)[i]
        parent_L = ref.scale_exponent(ref.node_levels(parents)[i], dim, dtype)
        for j in range(offsets[i], offsets[i + 1]):
            child_center = ref.node_centers(children)[j]
            child_L = ref.scale_exponent(ref.node_levels(children)[j], dim, dtype)
            points = child_center + rng.uniform(-0.5, 0.5, (6, dim)) * math.ldexp(1.0, child_L)
            np.testing.assert_allclose(
                ref.evaluate_local(out[j], child_center, child_L, points),
                ref.evaluate_local(coeffs[i], parent_center, parent_L, points),
                rtol=1e-10, atol=1e-10)


@pytest.mark.parametrize("p,dim", [(2, 2), (5, 2), (3, 3), (7, 3)])
def test_xvjp_is_the_derivative_of_the_translation(p, dim):
    # Central differences of sum g . l' over each child's center, with the
    # translation handler in float64.
    rng = np.random.default_rng(3 * p + dim)
    dtype = np.float64
    offsets, parents, children = ref.random_tree(rng, dim, dtype, [2, 3],
                                                 child_level_offsets=[-dim, 0])
    coeffs = rng.normal(size=2 * ref.ncoef(p, dim))
    pout = p - 1
    cotangent = rng.normal(size=(len(children), ref.ncoef(pout, dim)))
    _, _, gradient = translate_xvjp(offsets, coeffs, parents, children, cotangent.ravel(), p, pout)

    def objective(moved_children):
        return np.sum(translate(offsets, coeffs, parents, moved_children, p, pout)[2] * cotangent)

    h = 1e-6
    for j in range(len(children)):
        for axis in range(dim):
            step = np.zeros_like(children)
            step[j, axis] = h * math.ldexp(1.0, ref.scale_exponent(
                ref.node_levels(children)[j], dim, dtype))
            slope = (objective(children + step) - objective(children - step)) / (2 * step[j, axis])
            assert gradient[j, axis] == pytest.approx(slope, rel=1e-6, abs=1e-6)


def test_zero_fill_and_truncation():
    dim, p, dtype = 3, 2, np.float32
    rng = np.random.default_rng(8)
    offsets, parents, children = ref.random_tree(rng, dim, dtype, [2])
    children = np.concatenate([children, children[:1]])  # child 2 is in no range
    coeffs = rng.normal(size=ref.ncoef(p, dim)).astype(dtype)
    _, _, longer = translate(offsets, coeffs, parents, children, p, p + 2)
    _, _, full = translate(offsets, coeffs, parents, children, p, p)
    _, _, shorter = translate(offsets, coeffs, parents, children, p, p - 1)
    n = ref.ncoef(p, dim)
    np.testing.assert_array_equal(longer[:2, :n], full[:2])  # degrees above p read 0
    assert np.all(longer[:2, n:] == 0) and np.all(longer[2] == 0) and np.all(full[2] == 0)
    np.testing.assert_array_equal(shorter[:2], full[:2, :ref.ncoef(p - 1, dim)])


def test_same_center_and_scale_copies_the_parent():
    dim, p = 2, 3
    parents = nodes([[1.0, -2.0]], [4], np.float64)
    children = nodes([[1.0, -2.0]], [4], np.float64)
    coeffs = np.arange(1, ref.ncoef(p, dim) + 1, dtype=np.float64)
    _, _, out = translate(np.array([0, 1], np.int32), coeffs, parents, children, p, p)
    np.testing.assert_array_equal(out[0], coeffs)


def test_xvjp_of_a_zero_cotangent_is_zero_and_p1_ignores_centers():
    dim, dtype = 3, np.float64
    rng = np.random.default_rng(9)
    offsets, parents, children = ref.random_tree(rng, dim, dtype, [3])
    coeffs = rng.normal(size=ref.ncoef(3, dim))
    zero = np.zeros(3 * ref.ncoef(2, dim))
    _, _, out = translate_xvjp(offsets, coeffs, parents, children, zero, 3, 2)
    assert np.all(out == 0)
    # For p 1 the gradient is l'(e_k) g_0 2^-L_C whatever the centers: NaN
    # centers are not even read.
    coeffs1 = rng.normal(size=ref.ncoef(1, dim))
    cot = rng.normal(size=3 * ref.ncoef(1, dim))
    _, _, first = translate_xvjp(offsets, coeffs1, parents, children, cot, 1, 1)
    blind = children.copy()
    blind[:, :dim] = np.nan
    _, _, second = translate_xvjp(offsets, coeffs1, parents, blind, cot, 1, 1)
    np.testing.assert_array_equal(first, second)


def test_transposed_translation_is_the_summary_of_the_cotangents():
    # The translation is linear in the parents' coefficients; its transpose
    # applied to the children's cotangent rows is SummarizeMultipoles of those
    # rows with p_in = pout, which is how a custom VJP gets the gradient with
    # respect to the parents' coefficients.
    rng = np.random.default_rng(11)
    dim, p, dtype = 3, 4, np.float64
    offsets, parents, children = ref.random_tree(rng, dim, dtype, [3, 2],
                                                 child_level_offsets=[-dim, 0, 2 * dim])
    n = ref.ncoef(p, dim)
    for pout in (p - 2, p, p + 1):
        cotangent = rng.normal(size=(len(children), ref.ncoef(pout, dim)))
        transposed = np.zeros(2 * n)
        for beta in range(2 * n):
            unit = np.zeros(2 * n)
            unit[beta] = 1.0
            transposed[beta] = np.sum(translate(offsets, unit, parents, children, p, pout)[2]
                                      * cotangent)
        _, _, summary = summarize(offsets, cotangent.ravel(), parents, children, p, pout)
        np.testing.assert_allclose(summary.ravel(), transposed, rtol=1e-12, atol=1e-12)


def test_parent_center_gradient_is_minus_the_sum_over_its_children():
    rng = np.random.default_rng(12)
    dim, p, pout, dtype = 2, 4, 3, np.float64
    offsets, parents, children = ref.random_tree(rng, dim, dtype, [3])
    coeffs = rng.normal(size=ref.ncoef(p, dim))
    cotangent = rng.normal(size=(3, ref.ncoef(pout, dim)))
    _, _, gradient = translate_xvjp(offsets, coeffs, parents, children, cotangent.ravel(), p,
                                    pout)
    h = 1e-6 * math.ldexp(1.0, ref.scale_exponent(ref.node_levels(parents)[0], dim, dtype))
    for axis in range(dim):
        step = np.zeros_like(parents)
        step[0, axis] = h
        slope = (np.sum(translate(offsets, coeffs, parents + step, children, p, pout)[2]
                        * cotangent)
                 - np.sum(translate(offsets, coeffs, parents - step, children, p, pout)[2]
                          * cotangent)) / (2 * h)
        assert -gradient[:, axis].sum() == pytest.approx(slope, rel=1e-6, abs=1e-6)
