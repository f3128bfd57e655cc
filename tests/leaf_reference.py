"""Trees of leaves and reference near-field sums over them.

A target leaf's source sequence is built from the leaf structures alone: the
particles of the source leaves at its list positions, in list order, each
leaf's particles ascending. The reference sums it in extended precision.
"""
from typing import NamedTuple, Optional

import numpy as np

import jax
import jax.numpy as jnp

from pair_reference import (WIDE, backward_pair_terms, field_terms, jax_potential, potential,
                            random_points)


class LeafTree(NamedTuple):
    targets: np.ndarray               # (targets, dim + 1)
    sources: np.ndarray               # (sources, dim + 1)
    target_leaf_offsets: np.ndarray   # int32, one more than target leaves
    source_leaf_offsets: np.ndarray   # int32, one more than source leaves
    interaction_offsets: np.ndarray   # int32, one more than target leaves
    interaction_list: Optional[np.ndarray]  # int32; None: position p is leaf p

    @property
    def num_target_leaves(self):
        return len(self.target_leaf_offsets) - 1

    def targets_of(self, leaf):
        return np.arange(self.target_leaf_offsets[leaf], self.target_leaf_offsets[leaf + 1])

    def source_leaves_of(self, leaf):
        positions = np.arange(self.interaction_offsets[leaf], self.interaction_offsets[leaf + 1])
        return positions if self.interaction_list is None else self.interaction_list[positions]

    def source_sequence(self, leaf):
        offsets = self.source_leaf_offsets
        runs = [np.arange(offsets[s], offsets[s + 1]) for s in self.source_leaves_of(leaf)]
        return np.concatenate(runs) if runs else np.zeros(0, dtype=np.int64)


def offsets_of(sizes, start=0):
    return (start + np.concatenate([[0], np.cumsum(sizes)])).astype(np.int32)


def tree(rng, dim, dtype, target_sizes, source_sizes, lists):
    """Random particles in leaves of the given sizes; lists[L] holds the
    source leaves of target leaf L."""
    return LeafTree(
        targets=random_points(rng, int(np.sum(target_sizes)), dim, dtype),
        sources=random_points(rng, int(np.sum(source_sizes)), dim, dtype),
        target_leaf_offsets=offsets_of(target_sizes),
        source_leaf_offsets=offsets_of(source_sizes),
        interaction_offsets=offsets_of([len(l) for l in lists]),
        interaction_list=np.array([s for l in lists for s in l], dtype=np.int32))


def runs(lengths):
    """Lists of consecutive source leaves, each run starting where the
    previous one ends: what a tree without interaction_list describes."""
    ends = np.cumsum(lengths)
    return [list(range(end - length, end)) for end, length in zip(ends, lengths)]


def one_set_tree(rng, dim, dtype, leaf_sizes, lists):
    """Targets and sources one point set with one leaf partition."""
    t = tree(rng, dim, dtype, leaf_sizes, leaf_sizes, lists)
    return t._replace(sources=t.targets)


# Trees that the kernels' tests share: each gives (tree, block size, leaf range).
EPS = 0.05


def mixed_tree(rng, dim, dtype):
    """Block 64 over leaves of 1 (64 groups of one) to 64 particles (one
    group), dividing the block or not; lists of 0, 1, 32, 33 and 70 entries
    with repeats and empty source leaves; a sequence of exactly two blocks
    over three leaves (segments split across tiles), one of exactly one block
    and one of empty leaves only. The range leaves the first and the last
    leaf out."""
    block = 64
    source_sizes = rng.integers(0, 40, size=30)
    source_sizes[::6] = 0
    empty = list(np.flatnonzero(source_sizes == 0))
    two_blocks, one_block = [30, 31, 32], [33]
    source_sizes = np.concatenate([source_sizes, [40, 50, 38, 64]])

    def pick(k):
        return list(rng.integers(0, 30, size=k))

    leaves = [(5, pick(3)), (1, pick(70)), (64, pick(0)), (33, pick(1)), (7, pick(32)),
              (16, pick(33)), (40, two_blocks), (1, one_block + empty[:1]), (20, empty),
              (3, pick(70)), (64, pick(12))]
    sizes, lists = zip(*leaves)
    return tree(rng, dim, dtype, sizes, source_sizes, lists), block, (1, len(leaves) - 1)


def one_set(rng, dim, dtype):
    """Targets and sources one set: each leaf's list holds the leaf itself
    (twice) and two others, so self pairs meet the self-term removal."""
    sizes = [32, 9, 17, 1, 30, 4]
    lists = [[leaf, (leaf + 1) % 6, leaf, (leaf + 3) % 6] for leaf in range(6)]
    return one_set_tree(rng, dim, dtype, sizes, lists), 32, (0, 6)


def listed_runs(rng, dim, dtype):
    """Lists of consecutive source leaves, each run starting where the
    previous one ends, some empty; block 96 is no power of two."""
    lengths = [3, 0, 7, 40, 2]
    source_sizes = rng.integers(0, 30, size=sum(lengths))
    return tree(rng, dim, dtype, [50, 12, 96, 1, 30], source_sizes, runs(lengths)), 96, (0, 5)


def without_list(rng, dim, dtype):
    """The same lists given by a null interaction_list: each leaf's list
    positions are its source leaves."""
    leaves, block, leaf_range = listed_runs(rng, dim, dtype)
    return leaves._replace(interaction_list=None), block, leaf_range


TREES = [mixed_tree, one_set, without_list]


def random_field(rng, n, dim, dtype):
    return rng.uniform(-1, 1, size=(n, dim + 1)).astype(dtype)


def leaf_leaf_sums(tree, eps, kind, remove_self_interaction, local_exp_in, leaf_range):
    """(expected, scale, terms): the output records, local_exp_in where no
    processed leaf writes; the sum of the magnitudes of what each component
    adds up, against which rounding is judged; and the number of pair terms
    that each target sums."""
    expected = local_exp_in.astype(WIDE)
    scale = np.abs(expected)
    terms = np.zeros(len(expected), dtype=np.int64)
    for leaf in range(*leaf_range):
        t = tree.targets_of(leaf)
        sources = tree.sources[tree.source_sequence(leaf)]
        phi_terms, grad_terms = field_terms(tree.targets[t], sources, eps, kind)
        expected[t, 0] += phi_terms.sum(1)
        expected[t, 1:] += grad_terms.sum(1)
        scale[t, 0] += np.abs(phi_terms).sum(1)
        scale[t, 1:] += np.abs(grad_terms).sum(1)
        terms[t] = phi_terms.shape[1]
        if remove_self_interaction:
            self_terms = tree.targets[t, -1].astype(WIDE) * potential(kind, WIDE(eps) ** 2)
            expected[t, 0] -= self_terms
            scale[t, 0] += np.abs(self_terms)
    return expected, scale, terms


def bwd_leaf_leaf_sums(tree, target_cotangent, source_cotangent, eps, kind,
                       remove_self_interaction, initial, leaf_range):
    """(expected, scale): the gradient records that the backward near-field
    sums give, `initial` where no processed leaf writes: per target, the
    backward pair terms summed over its leaf's source sequence, less g_t G(eps^2)
    on the mass when the self term is removed; and the magnitudes that rounding
    is judged against."""
    terms, magnitudes = backward_pair_terms(tree.targets, target_cotangent, tree.sources,
                                            source_cotangent, eps, kind)
    expected = initial.astype(np.float64)
    scale = np.zeros_like(expected)
    self_terms = target_cotangent[:, 0] * float(potential(kind, WIDE(eps) ** 2))
    for leaf in range(*leaf_range):
        t = tree.targets_of(leaf)
        sequence = tree.source_sequence(leaf)
        expected[t] = terms[t][:, sequence].sum(1)
        scale[t] = magnitudes[t][:, sequence].sum(1)
        if remove_self_interaction:
            expected[t, -1] -= self_terms[t]
            scale[t, -1] += np.abs(self_terms[t])
    return expected, scale


def near_field_gradient(tree, cotangent, eps, kind, remove_self_interaction):
    """For targets and sources one point set, every leaf processed: the
    gradient, by every point's coordinates and mass, of
    L = sum_t g_t phi_t + h_t . grad phi_t over the near-field sums (phi_t,
    grad phi_t) of the forward operation, without its input record; by JAX's
    reverse mode of a plain float64 sum, in which grad phi_t is the derivative
    by the target's own coordinates."""
    n = len(tree.targets)
    # How often each point occurs in each target's source sequence.
    occurrences = np.zeros((n, n))
    for leaf in range(tree.num_target_leaves):
        np.add.at(occurrences, (tree.targets_of(leaf)[:, None], tree.source_sequence(leaf)[None]),
                  1)
    G = jax_potential(kind)

    def L(pos_mass):
        x, m = pos_mass[:, :-1], pos_mass[:, -1]

        def phi_at(y, weights):
            return jnp.sum(weights * m * G(jnp.sum((x - y) ** 2, axis=1) + eps**2))

        phi = jax.vmap(phi_at)(x, occurrences)
        grad_phi = jax.vmap(jax.grad(phi_at))(x, occurrences)
        if remove_self_interaction:
            phi = phi - m * G(eps**2)
        return jnp.sum(cotangent[:, 0] * phi) + jnp.sum(cotangent[:, 1:] * grad_phi)

    return np.asarray(jax.grad(L)(jnp.asarray(tree.targets, dtype=jnp.float64)))
