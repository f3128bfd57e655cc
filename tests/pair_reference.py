"""Plain reference sums for the pair kernels, in extended precision.

Written from the mathematics alone: G(s) is the pair potential at the softened
squared distance s = |x_j - x_i|^2 + eps^2 and F = -2 dG/ds the gradient
factor, so that grad phi_i = sum_j m_j F(s_ij) (x_j - x_i).
"""
import numpy as np

KINDS = {0: "InverseDistance", 1: "LogDistance", 2: "Distance"}
WIDE = np.longdouble


def potential(kind, s):
    s = np.asarray(s, dtype=WIDE)
    with np.errstate(divide="ignore", invalid="ignore"):
        if kind == 0:
            return -1 / np.sqrt(s)
        if kind == 1:
            return np.log(s) / 2
        return np.sqrt(s)


def gradient_factor(kind, s):
    s = np.asarray(s, dtype=WIDE)
    with np.errstate(divide="ignore", invalid="ignore"):
        if kind == 0:
            return -(s ** WIDE(-1.5))
        if kind == 1:
            return -1 / s
        return -1 / np.sqrt(s)


def direct_sums(pos_mass, eps, kind, remove_self_interaction):
    """(phi, grad, phi_scale, grad_scale) for every point over all points.

    The scales are the sums of the terms' magnitudes, against which a
    compensated float sum's error is judged.
    """
    x = pos_mass[:, :-1].astype(WIDE)
    m = pos_mass[:, -1].astype(WIDE)
    eps2 = WIDE(eps) ** 2
    dx = x[None, :, :] - x[:, None, :]          # [i, j] = x_j - x_i
    s = (dx * dx).sum(-1) + eps2
    phi_terms = m[None, :] * potential(kind, s)
    grad_terms = (m[None, :] * gradient_factor(kind, s))[..., None] * dx
    phi = phi_terms.sum(1)
    if remove_self_interaction:
        phi = phi - m * potential(kind, eps2)
    return (phi, grad_terms.sum(1), np.abs(phi_terms).sum(1),
            np.abs(grad_terms).sum(1))


def random_points(rng, n, dim, dtype, spread=1.0):
    """n points in a cube with positive masses."""
    pos_mass = np.empty((n, dim + 1), dtype=dtype)
    pos_mass[:, :dim] = rng.uniform(-spread, spread, size=(n, dim))
    pos_mass[:, dim] = rng.uniform(0.25, 2.0, size=n)
    return pos_mass
