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


def backward_pair_terms(targets, target_cotangents, sources, source_cotangents, eps, kind):
    """(terms, magnitudes), each [i, j, dim + 1]: what the pair of target i and
    source j adds to the gradient of L = sum_k g_k phi_k + h_k . grad phi_k by
    target i's coordinates and mass, where (g_k, h_k) is a point's cotangent;
    in float64, by JAX's reverse mode.

    Two shares of L meet in the pair: i's own, g_i m_j G(s) + h_i . d/dx_i m_j G(s),
    differentiated by x_i, and j's with i as its source, weighted by j's
    cotangent, differentiated by x_i and m_i. `magnitudes` adds up the two
    parts' magnitudes, against which a float sum's error is judged. Only G is
    written here: F and the second derivatives are JAX's.
    """
    length = targets.shape[1]
    terms, magnitudes = _backward_pair_terms(kind)(
        _padded(targets), _padded(target_cotangents, mass=False), _padded(sources),
        _padded(source_cotangents, mass=False), float(eps))
    keep = [*range(length - 1), 6]
    return np.asarray(terms)[..., keep], np.asarray(magnitudes)[..., keep]


def _padded(records, mass=True):
    """Records padded to six coordinates, which changes no distance, so that
    one compiled function serves every dim: point records keep their mass
    last, cotangent records their potential first."""
    pad = np.zeros((len(records), 7 - records.shape[1]))
    parts = [records[:, :-1], pad, records[:, -1:]] if mass else [records, pad]
    return np.hstack(parts).astype(np.float64)


def jax_potential(kind):
    return {0: lambda s: -1 / jnp.sqrt(s), 1: lambda s: jnp.log(s) / 2, 2: jnp.sqrt}[kind]


@functools.lru_cache(maxsize=None)
def _backward_pair_terms(kind):
    potential = jax_potential(kind)

    def share_of_L(target, source, target_cotangent, eps):
        # g_i m_j G(s) + h_i . d/dx_i [m_j G(s)]
        def phi(y):
            return source[-1] * potential(jnp.sum((source[:-1] - y) ** 2) + eps**2)
        return (target_cotangent[0] * phi(target[:-1])
                + target_cotangent[1:] @ jax.grad(phi)(target[:-1]))

    def pair(target, target_cotangent, source, source_cotangent, eps):
        as_target = jax.grad(share_of_L, 0)(target, source, target_cotangent, eps)
        as_source = jax.grad(share_of_L, 1)(source, target, source_cotangent, eps)
        return as_target + as_source, jnp.abs(as_target) + jnp.abs(as_source)

    over_sources = jax.vmap(pair, (None, None, 0, 0, None))
    return jax.jit(jax.vmap(over_sources, (0, 0, None, None, None)))


def backward_gradients(pos_mass, cotangent, eps, kind, remove_self_interaction):
    """(grad, scale): the gradient of L with respect to every point's
    coordinates and mass for the direct sums over all pairs, the self pairs
    included, and the magnitudes that a float sum's error is judged against."""
    terms, magnitudes = backward_pair_terms(pos_mass, cotangent, pos_mass, cotangent, eps, kind)
    grad, scale = terms.sum(1), magnitudes.sum(1)
    if remove_self_interaction:
        # Without the self pair's m_i G(eps^2) in phi_i, its derivative
        # g_i G(eps^2) by m_i goes too.
        self_term = cotangent[:, 0] * float(potential(kind, eps**2))
        grad[:, -1] -= self_term
        scale[:, -1] += np.abs(self_term)
    return grad, scale
