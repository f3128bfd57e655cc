"""Numbers of the near-field summation's reverse mode, run on the CPU stand-in."""
import numpy as np
import pytest

from leaf_reference import (EPS, TREES, bwd_leaf_leaf_sums, mixed_tree, near_field_gradient,
                            one_set_tree, random_field)
from pair_calls import bwd_leaf_leaf, leaf_leaf
from pair_reference import potential

DTYPES = [np.float32, np.float64]
KINDS = [0, 1, 2]


@pytest.mark.parametrize("remove", [False, True])
@pytest.mark.parametrize("kahan", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("make_tree", TREES, ids=[t.__name__ for t in TREES])
def test_sums_the_backward_pair_terms(make_tree, kind, dim, dtype, kahan, remove):
    # Two cotangent arrays, targets and sources apart (or one set with
    # lists that are not symmetric): the output is the stated sum over each
    # leaf's source sequence, not a gradient of anything.
    rng = np.random.default_rng([TREES.index(make_tree), kind])
    leaves, block, leaf_range = make_tree(rng, dim, dtype)
    target_cotangent = random_field(rng, len(leaves.targets), dim, dtype)
    source_cotangent = random_field(rng, len(leaves.sources), dim, dtype)
    initial = np.full(leaves.targets.shape, np.nan, dtype=dtype)
    code, message, out = bwd_leaf_leaf(leaves, EPS, target_cotangent, source_cotangent,
                                       out=initial.copy(), leaf_range=leaf_range, kind=kind,
                                       block_size=block, kahan=kahan,
                                       remove_self_interaction=remove)
    assert (code, message) == (0, "")

    expected, scale = bwd_leaf_leaf_sums(leaves, target_cotangent, source_cotangent, EPS, kind,
                                         remove, initial, leaf_range)
    processed = np.zeros(len(out), dtype=bool)
    terms = np.zeros(len(out), dtype=np.int64)
    for leaf in range(*leaf_range):
        processed[leaves.targets_of(leaf)] = True
        terms[leaves.targets_of(leaf)] = len(leaves.source_sequence(leaf))
    assert np.all(np.isnan(out[~processed]))  # targets of other leaves are untouched
    # A compensated sum loses a few roundings in all, a plain one up to one a term.
    roundings = 16 + (0 if kahan else terms[processed, None])
    error = np.abs(out[processed] - expected[processed])
    assert np.all(error <= roundings * np.finfo(dtype).eps * scale[processed])


def symmetric_tree(rng, dtype, own_leaf):
    """One point set in leaves of 1 to 30 particles whose lists are
    symmetric: leaf B stands in A's list as often as A in B's, up to twice,
    and each leaf's own particles stand in its list when own_leaf is set."""
    sizes = [5, 12, 1, 30, 7, 16, 3]
    count = len(sizes)
    multiplicity = np.triu(rng.integers(0, 3, size=(count, count)), 1)
    multiplicity = multiplicity + multiplicity.T + (np.eye(count, dtype=int) if own_leaf else 0)
    lists = [list(rng.permutation(np.repeat(np.arange(count), row))) for row in multiplicity]
    return one_set_tree(rng, 3, dtype, sizes, lists)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("own_leaf", [False, True])
@pytest.mark.parametrize("remove", [False, True])
@pytest.mark.parametrize("kind", KINDS)
def test_symmetric_setting_gives_the_gradient(kind, remove, own_leaf, dtype):
    # One point set, one leaf partition, one cotangent array, every leaf
    # processed and symmetric lists: the output is the gradient of the
    # forward near field, with or without each leaf's own particles.
    rng = np.random.default_rng([kind, remove, own_leaf])
    leaves = symmetric_tree(rng, dtype, own_leaf)
    cotangent = random_field(rng, len(leaves.targets), 3, dtype)
    code, _, out = bwd_leaf_leaf(leaves, EPS, cotangent, cotangent, kind=kind, block_size=32,
                                 remove_self_interaction=remove)
    assert code == 0
    gradient = near_field_gradient(leaves, cotangent, EPS, kind, remove)
    _, scale = bwd_leaf_leaf_sums(leaves, cotangent, cotangent, EPS, kind, remove,
                                  np.zeros_like(out), (0, leaves.num_target_leaves))
    assert np.all(np.abs(out - gradient) <= 32 * np.finfo(dtype).eps * scale)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("remove", [False, True])
def test_is_the_gradient_of_the_forward_kernel(kind, remove):
    # Central differences of L through LeafLeafPairSummation itself, in double.
    rng = np.random.default_rng([kind, remove, 1])
    leaves = one_set_tree(rng, 2, np.float64, [3, 1, 4], [[0, 1, 2], [0, 1], [2, 0]])
    cotangent = random_field(rng, len(leaves.targets), 2, np.float64)
    zero_field = np.zeros_like(cotangent)
    attrs = dict(kind=kind, block_size=32, remove_self_interaction=remove)

    def L(points):
        moved = leaves._replace(targets=points, sources=points)
        code, _, near_field = leaf_leaf(moved, 0.3, zero_field, **attrs)
        assert code == 0
        return (cotangent * near_field).sum()

    step = 1e-6
    differences = np.empty_like(leaves.targets)
    for index in np.ndindex(leaves.targets.shape):
        up, down = leaves.targets.copy(), leaves.targets.copy()
        up[index] += step
        down[index] -= step
        differences[index] = (L(up) - L(down)) / (2 * step)
    code, _, out = bwd_leaf_leaf(leaves, 0.3, cotangent, cotangent, **attrs)
    assert code == 0
    np.testing.assert_allclose(out, differences, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", KINDS)
def test_self_term_and_empty_lists(kind, dtype):
    # A leaf of one particle whose list is its own leaf, and one with an empty
    # list: positions 0; the mass g G(eps^2) or, with the self term removed,
    # 0 up to the rounding of the subtraction, and -g G(eps^2) for the empty list.
    rng = np.random.default_rng(kind)
    leaves = one_set_tree(rng, 2, dtype, [1, 1], [[0], []])
    cotangent = random_field(rng, 2, 2, dtype)
    g_self = cotangent[:, 0] * float(potential(kind, EPS**2))
    _, _, kept = bwd_leaf_leaf(leaves, EPS, cotangent, cotangent, kind=kind, block_size=32)
    _, _, removed = bwd_leaf_leaf(leaves, EPS, cotangent, cotangent, kind=kind, block_size=32,
                                  remove_self_interaction=True)
    assert np.all(kept[:, :-1] == 0) and np.all(removed[:, :-1] == 0)
    rtol = 4 * np.finfo(dtype).eps
    np.testing.assert_allclose(kept[:, -1], [g_self[0], 0], rtol=rtol)
    np.testing.assert_allclose(removed[:, -1], [0, -g_self[1]], rtol=rtol,
                               atol=rtol * abs(g_self[0]))


@pytest.mark.parametrize("dtype", DTYPES)
def test_zero_cotangents_give_zero_gradients(dtype):
    rng = np.random.default_rng(3)
    leaves, block, leaf_range = mixed_tree(rng, 3, dtype)
    zero_targets = np.zeros((len(leaves.targets), 4), dtype)
    zero_sources = np.zeros((len(leaves.sources), 4), dtype)
    _, _, out = bwd_leaf_leaf(leaves, EPS, zero_targets, zero_sources, out=zero_targets + 5,
                              leaf_range=leaf_range, block_size=block,
                              remove_self_interaction=True)
    processed = slice(leaves.target_leaf_offsets[leaf_range[0]],
                      leaves.target_leaf_offsets[leaf_range[1]])
    assert np.all(out[processed] == 0)
    assert np.all(np.delete(out, np.r_[processed], axis=0) == 5)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kahan", [False, True])
def test_same_bits_for_a_given_block_size(dtype, kahan):
    rng = np.random.default_rng(23)
    leaves, block, leaf_range = mixed_tree(rng, 3, dtype)
    target_cotangent = random_field(rng, len(leaves.targets), 3, dtype)
    source_cotangent = random_field(rng, len(leaves.sources), 3, dtype)
    attrs = dict(kind=1, block_size=block, kahan=kahan, leaf_range=leaf_range)
    first = bwd_leaf_leaf(leaves, EPS, target_cotangent, source_cotangent, **attrs)[2]
    second = bwd_leaf_leaf(leaves, EPS, target_cotangent, source_cotangent, **attrs)[2]
    np.testing.assert_array_equal(first, second)
