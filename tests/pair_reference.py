"""Plain reference sums for the pair kernels, in extended precision, and
reference gradients of them by JAX's automatic differentiation in float64.

Written from the mathematics alone: G(s) is the pair potential at the softened
squared distance s = |x_j - x_i|^2 + eps^2 and F = -2 dG/ds the gradient
factor, so that grad phi_i = sum_j m_j F(s_ij) (x_j - x_i).
"""
import functools

import jax
import jax.numpy as jnp
import numpy as np

jax.config.update("jax_enable_x64", True)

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


def field_terms(targets, sources, eps, kind):
    """The pair terms of every target i and source j, points given as
    (x, m) rows: potential terms [i, j] = m_j G(s_ij), gradient terms
    [i, j, d] = m_j F(s_ij) (x_j - x_i)[d]."""
    x = targets[:, :-1].astype(WIDE)
    y = sources[:, :-1].astype(WIDE)
    m = sources[:, -1].astype(WIDE)
    dx = y[None, :, :] - x[:, None, :]          # [i, j] = x_j - x_i
    s = (dx * dx).sum(-1) + WIDE(eps) ** 2
    phi_terms = m[None, :] * potential(kind, s)
    grad_terms = (m[None, :] * gradient_factor(kind, s))[..., None] * dx
    return phi_terms, grad_terms


def direct_sums(pos_mass, eps, kind, remove_self_interaction):
    """(phi, grad, phi_scale, grad_scale) for every point over all points.

    The scales are the sums of the terms' magnitudes, against which a
    compensated float sum's error is judged.
    """
    phi_terms, grad_terms = field_terms(pos_mass, pos_mass, eps, kind)
    phi = phi_terms.sum(1)
    if remove_self_interaction:
        m = pos_mass[:, -1].astype(WIDE)
        phi = phi - m * potential(kind, WIDE(eps) ** 2)
    return (phi, grad_terms.sum(1), np.abs(phi_terms).sum(1),
            np.abs(grad_terms).sum(1))


def random_points(rng, n, dim, dtype, spread=1.0):
    """n points in a cube with positive masses."""
    pos_mass = np.empty((n, dim + 1), dtype=dtype)
    pos_mass[:, :dim] = rng.uniform(-spread, spread, size=(n, dim))
    pos_mass[:, dim] = rng.uniform(0.25, 2.0, size=n)
    return pos_mass



def backward_gradients(pos_mass, cotangent, eps, kind, remove_self_interaction):
    """(grad, scale): the gradient of L = sum_i g_i phi_i + h_i . grad phi_i with
    respect to every point's coordinates and mass, with (g_i, h_i) = cotangent[i]
    and (phi, grad phi) the direct sums; in float64, by JAX's reverse mode.

    L is a sum over ordered pairs (i, j), the self pairs included, of the pair's
    share of phi_i and grad phi_i; JAX differentiates each share by both of its
    points, and `scale` adds up the magnitudes of those derivatives, against
    which a float sum's error is judged. Only G is written here: F and the
    second derivatives are JAX's.
    """
    n, length = pos_mass.shape
    # Padded to six coordinates, which changes no distance, so that one compiled
    # function serves every dim.
    pad = np.zeros((n, 7 - length))
    points = np.hstack([pos_mass[:, :-1], pad, pos_mass[:, -1:]]).astype(np.float64)
    cotangents = np.hstack([cotangent, pad]).astype(np.float64)
    grad, scale = _backward_pairs(kind)(points, cotangents, float(eps),
                                        bool(remove_self_interaction))
    keep = [*range(length - 1), 6]
    return np.asarray(grad)[:, keep], np.asarray(scale)[:, keep]


@functools.lru_cache(maxsize=None)
def _backward_pairs(kind):
    potential = {0: lambda s: -1 / jnp.sqrt(s), 1: lambda s: jnp.log(s) / 2,
                 2: jnp.sqrt}[kind]

    def share_of_L(target, source, target_cotangent, eps):
        # g_i m_j G(s) + h_i . d/dx_i [m_j G(s)]
        def phi(y):
            return source[-1] * potential(jnp.sum((source[:-1] - y) ** 2) + eps**2)
        return (target_cotangent[0] * phi(target[:-1])
                + target_cotangent[1:] @ jax.grad(phi)(target[:-1]))

    by_both_points = jax.grad(share_of_L, argnums=(0, 1))
    over_pairs = jax.vmap(jax.vmap(by_both_points, (None, 0, None, None)),
                          (0, None, 0, None))

    @jax.jit
    def run(pos_mass, cotangent, eps, remove):
        # [i, j]: pair (i, j)'s share differentiated by its target i and by its
        # source j.
        by_target, by_source = over_pairs(pos_mass, pos_mass, cotangent, eps)
        grad = by_target.sum(1) + by_source.sum(0)
        scale = jnp.abs(by_target).sum(1) + jnp.abs(by_source).sum(0)
        # Without the self pair's m_i G(eps^2) in phi_i, its derivative
        # g_i G(eps^2) by m_i goes too.
        self_term = jnp.where(remove, cotangent[:, 0] * potential(eps**2), 0.0)
        return grad.at[:, -1].add(-self_term), scale.at[:, -1].add(jnp.abs(self_term))

    return run
