"""Trees of leaves and reference near-field sums over them.

A target leaf's source sequence is built from the leaf structures alone: the
particles of the source leaves at its list positions, in list order, each
leaf's particles ascending. The reference sums it in extended precision.
"""
from typing import NamedTuple, Optional

import numpy as np

from pair_reference import WIDE, field_terms, potential, random_points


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
