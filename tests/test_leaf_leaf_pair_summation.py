"""Numbers of the near-field (leaf-leaf) summation, run on the CPU stand-in."""
import numpy as np
import pytest

from leaf_reference import (EPS, TREES, LeafTree, leaf_leaf_sums, listed_runs, mixed_tree,
                            offsets_of, random_field, tree)
from pair_calls import leaf_leaf

DTYPES = [np.float32, np.float64]
KINDS = [0, 1, 2]




@pytest.mark.parametrize("remove", [False, True])
@pytest.mark.parametrize("kahan", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("make_tree", TREES, ids=[t.__name__ for t in TREES])
def test_matches_reference(make_tree, kind, dim, dtype, kahan, remove):
    rng = np.random.default_rng([TREES.index(make_tree), kind, dim, kahan, remove])
    leaves, block, leaf_range = make_tree(rng, dim, dtype)
    local_exp_in = random_field(rng, len(leaves.targets), dim, dtype)
    code, message, out = leaf_leaf(leaves, EPS, local_exp_in, leaf_range=leaf_range, kind=kind,
                                   block_size=block, kahan=kahan, remove_self_interaction=remove)
    assert (code, message) == (0, "")

    expected, scale, terms = leaf_leaf_sums(leaves, EPS, kind, remove, local_exp_in, leaf_range)
    processed = np.zeros(len(out), dtype=bool)
    for leaf in range(*leaf_range):
        processed[leaves.targets_of(leaf)] = True
    assert np.all(np.isnan(out[~processed]))  # targets of other leaves are untouched
    # A compensated sum loses a few roundings in all, a plain one up to one a term.
    roundings = 16 + (0 if kahan else terms[processed, None])
    error = np.abs(out[processed] - expected[processed])
    assert np.all(error <= roundings * np.finfo(dtype).eps * scale[processed])


def sequential_sums(leaves, leaf, local_exp_in, kahan, remove):
    """The records of a leaf's targets for Distance, G = sqrt(s), F = -1/sqrt(s):
    every pair term with IEEE operations in the element type, added in the
    order of the source sequence in one plain or compensated sum per
    component, the sum less its last compensation, then added to the input."""
    T = leaves.targets.dtype.type
    targets = leaves.targets_of(leaf)
    x, m = leaves.targets[targets, :-1], leaves.targets[targets, -1]
    eps2 = T(EPS) * T(EPS)
    total = np.zeros((len(targets), x.shape[1] + 1), dtype=T)
    compensation = np.zeros_like(total)
    for source in leaves.sources[leaves.source_sequence(leaf)]:
        dx = source[:-1] - x
        r2 = np.zeros(len(targets), dtype=T)
        for d in range(dx.shape[1]):
            r2 = r2 + dx[:, d] * dx[:, d]
        r = np.sqrt(r2 + eps2)
        term = np.empty_like(total)
        term[:, 0] = source[-1] * r
        term[:, 1:] = (source[-1] * -(T(1) / r))[:, None] * dx
        if kahan:
            y = term - compensation
            t = total + y
            compensation = (t - total) - y
            total = t
        else:
            total = total + term
    out = local_exp_in[targets] + (total - compensation)
    if remove:
        out[:, 0] = out[:, 0] - m * np.sqrt(eps2)
    return out


@pytest.mark.parametrize("remove", [False, True])
@pytest.mark.parametrize("kahan", [False, True])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("dim", [2, 3])
def test_one_group_sums_in_sequence_order(dim, dtype, kahan, remove):
    # Leaves of more than half the block form one group, so each target's sum
    # runs over its whole source sequence in order, across batches (a list of
    # 40 entries), split segments, repeated and empty leaves, and the
    # leftover threads of a leaf of 40 in a block of 64.
    rng = np.random.default_rng([dim, kahan, remove])
    source_sizes = rng.integers(0, 30, size=25)
    source_sizes[::5] = 0
    lists = [list(rng.integers(0, 25, size=40)), list(rng.integers(0, 25, size=9)), [3, 3]]
    leaves = tree(rng, dim, dtype, [64, 40, 33], source_sizes, lists)
    local_exp_in = random_field(rng, len(leaves.targets), dim, dtype)
    code, _, out = leaf_leaf(leaves, EPS, local_exp_in, kind=2, block_size=64, kahan=kahan,
                             remove_self_interaction=remove)
    assert code == 0
    for leaf in range(3):
        np.testing.assert_array_equal(
            out[leaves.targets_of(leaf)],
            sequential_sums(leaves, leaf, local_exp_in, kahan, remove))


@pytest.mark.parametrize("dtype", DTYPES)
def test_compensation_carries_into_the_total(dtype):
    # Coincident points at softening 1 make every potential term the source's
    # mass exactly. These two masses leave a compensated sum S whose
    # compensation c does not vanish in S - c: the one group's total is
    # S - c with kahan, as its compensation starts the sum over the groups,
    # and the plain sum S without.
    masses = np.array([0.005, 0.03], dtype=dtype)
    S = c = dtype(0)
    for m in masses:
        y = m - c
        t = S + y
        c = (t - S) - y
        S = t
    assert S - c != S
    targets = np.zeros((20, 3), dtype=dtype)
    targets[:, 2] = 1
    sources = np.zeros((2, 3), dtype=dtype)
    sources[:, 2] = masses
    leaves = LeafTree(targets, sources, offsets_of([20]), offsets_of([2]), offsets_of([1]),
                      np.zeros(1, np.int32))
    local_exp_in = np.zeros_like(targets)
    for kahan, total in [(True, S - c), (False, S)]:
        _, _, out = leaf_leaf(leaves, 1.0, local_exp_in, kind=2, block_size=32, kahan=kahan)
        np.testing.assert_array_equal(out[:, 0], total)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kahan", [False, True])
def test_same_bits_whatever_the_calls(dtype, kahan):
    # Blocks are independent and the block size fixes each target's order: a
    # second call, or the range split over calls that update in place, change
    # no bit; a call leaves the records of other leaves as they were.
    rng = np.random.default_rng(17)
    mixed, block, _ = mixed_tree(rng, 3, dtype)
    local_exp_in = random_field(rng, len(mixed.targets), 3, dtype)
    attrs = dict(kind=0, block_size=block, kahan=kahan, remove_self_interaction=True)
    whole = leaf_leaf(mixed, EPS, local_exp_in, **attrs)[2]
    np.testing.assert_array_equal(leaf_leaf(mixed, EPS, local_exp_in, **attrs)[2], whole)

    records = local_exp_in.copy()
    for first, end in [(0, 4), (4, 4), (4, 11)]:
        assert leaf_leaf(mixed, EPS, records, out=records, leaf_range=(first, end), **attrs)[0] == 0
        later = mixed.target_leaf_offsets[end]
        np.testing.assert_array_equal(records[later:], local_exp_in[later:])
    np.testing.assert_array_equal(records, whole)


@pytest.mark.parametrize("dtype", DTYPES)
def test_null_list_is_the_identity_list(dtype):
    rng = np.random.default_rng(29)
    listed, block, _ = listed_runs(rng, 3, dtype)
    local_exp_in = random_field(rng, len(listed.targets), 3, dtype)
    _, _, with_list = leaf_leaf(listed, EPS, local_exp_in, block_size=block, kind=1)
    _, _, null_list = leaf_leaf(listed._replace(interaction_list=None), EPS, local_exp_in,
                                block_size=block, kind=1)
    np.testing.assert_array_equal(null_list, with_list)
