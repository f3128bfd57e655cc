"""Numbers of the all-pairs summation, run on the CPU stand-in."""
import numpy as np
import pytest

from cpu_device import sentinel_like
from pair_calls import direct
from pair_reference import direct_sums, potential, gradient_factor, random_points

DTYPES = [np.float32, np.float64]
KINDS = [0, 1, 2]


def assert_close_to_reference(out, pos_mass, eps, kind, remove):
    phi, grad, phi_scale, grad_scale = direct_sums(pos_mass, eps, kind, remove)
    # A compensated sum of terms that each carry a few roundings.
    tolerance = 16 * np.finfo(pos_mass.dtype).eps
    assert np.all(np.abs(out[:, 0] - phi) <= tolerance * phi_scale)
    assert np.all(np.abs(out[:, 1:] - grad) <= tolerance * grad_scale)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("dim", [2, 3, 4, 5, 6])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("remove", [False, True])
def test_matches_reference(kind, dim, dtype, remove):
    rng = np.random.default_rng([kind, dim, remove])
    n = 45  # three tiles of 16, the last one short
    pos_mass = random_points(rng, n, dim, dtype)
    out = sentinel_like((n + 3, dim + 1), dtype)
    code, message, out = direct(pos_mass, 0.05, out, kind=kind, block_size=16,
                                remove_self_interaction=remove)
    assert (code, message) == (0, "")
    assert_close_to_reference(out[:n], pos_mass, 0.05, kind, remove)
    # Records beyond n are not the kernel's.
    assert np.all(out[n:] == sentinel_like((3, dim + 1), dtype))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("dim", [3, 5])
def test_same_bits_for_every_block_size_and_kahan(kind, dtype, dim):
    # Every thread sums its sources in the same order whatever the tiling, and
    # the sums are compensated whatever kahan says.
    pos_mass = random_points(np.random.default_rng(7), 300, dim, dtype)
    results = [direct(pos_mass, 0.1, kind=kind, block_size=block, kahan=kahan)
               for block in (1, 7, 32, 64, 256, 1024) for kahan in (True, False)]
    for code, message, out in results:
        assert (code, message) == (0, "")
        np.testing.assert_array_equal(out, results[0][2])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", KINDS)
def test_two_points_have_opposite_gradients(kind, dtype):
    pos_mass = np.array([[0.5, -1.0, 0.25, 1.0], [1.5, 0.5, -0.75, 1.0]], dtype=dtype)
    eps = 0.5
    for remove in (False, True):
        code, _, out = direct(pos_mass, eps, kind=kind, remove_self_interaction=remove)
        assert code == 0
        np.testing.assert_array_equal(out[0, 1:], -out[1, 1:])
        dx = (pos_mass[1, :3] - pos_mass[0, :3]).astype(np.float64)
        s = (dx * dx).sum() + eps * eps
        rtol = 8 * np.finfo(dtype).eps
        np.testing.assert_allclose(out[0, 1:], float(gradient_factor(kind, s)) * dx,
                                   rtol=rtol)
        expected_phi = float(potential(kind, s)) + (0 if remove else float(potential(kind, eps**2)))
        np.testing.assert_allclose(out[:, 0], expected_phi, rtol=rtol, atol=rtol)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", KINDS)
def test_single_point(kind, dtype):
    pos_mass = np.array([[0.3, -0.2, 1.5]], dtype=dtype)
    eps = 0.75
    self_value = float(potential(kind, eps * eps))
    _, _, kept = direct(pos_mass, eps, kind=kind)
    _, _, removed = direct(pos_mass, eps, kind=kind, remove_self_interaction=True)
    assert np.all(kept[0, 1:] == 0) and np.all(removed[0, 1:] == 0)
    rtol = 4 * np.finfo(dtype).eps
    np.testing.assert_allclose(kept[0, 0], 1.5 * self_value, rtol=rtol)
    assert abs(removed[0, 0]) <= rtol * abs(1.5 * self_value)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", KINDS)
def test_softening_sign_does_not_matter(kind, dtype):
    pos_mass = random_points(np.random.default_rng(3), 20, 2, dtype)
    _, _, plus = direct(pos_mass, 0.2, kind=kind, remove_self_interaction=True)
    _, _, minus = direct(pos_mass, -0.2, kind=kind, remove_self_interaction=True)
    np.testing.assert_array_equal(plus, minus)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", KINDS)
def test_zero_softening(kind, dtype):
    # The self pair is singular: its gradient term is (m F(0)) * 0 = NaN.
    pos_mass = random_points(np.random.default_rng(5), 10, 3, dtype)
    _, _, out = direct(pos_mass, 0.0, kind=kind, block_size=4)
    assert np.all(np.isnan(out[:, 1:]))
    if kind == 2:
        assert np.all(np.isfinite(out[:, 0]))
    else:
        # -inf from the self pair meets the remaining compensated steps: NaN,
        # except for the last point, whose self pair is the last term summed.
        assert np.all(np.isnan(out[:-1, 0]))
        assert out[-1, 0] == -np.inf


@pytest.mark.parametrize("dtype", DTYPES)
def test_massless_source_adds_nothing(dtype):
    rng = np.random.default_rng(11)
    pos_mass = random_points(rng, 12, 3, dtype)
    with_ghost = np.vstack([pos_mass, random_points(rng, 1, 3, dtype)])
    with_ghost[-1, -1] = 0
    _, _, out = direct(pos_mass, 0.1)
    _, _, ghost_out = direct(with_ghost, 0.1)
    assert_close_to_reference(ghost_out, with_ghost, 0.1, 0, False)
    np.testing.assert_allclose(ghost_out[:-1], out, rtol=4 * np.finfo(dtype).eps)
    # The massless point still receives its full field.
    assert np.all(ghost_out[-1, 1:] != 0)


@pytest.mark.parametrize("kahan", [True, False])
def test_sums_are_compensated(kahan):
    # With Distance, eps = 1 and every point at one place, G = 1: point 0's
    # potential is the sum of the masses, 1 first (point 0 itself), then 599
    # of 3e-8 each, below half an ulp of 1 in float, which a plain float sum
    # would drop every time. Both values of kahan compensate.
    n = 600
    pos_mass = np.zeros((n, 3), np.float32)
    pos_mass[0, 2] = 1
    pos_mass[1:, 2] = 3e-8
    code, _, out = direct(pos_mass, 1.0, kind=2, block_size=128, kahan=kahan)
    assert code == 0
    exact = 1 + (n - 1) * np.float64(np.float32(3e-8))
    assert abs(out[0, 0] - exact) <= 2 * np.finfo(np.float32).eps
