"""The CUDA flavour on a real GPU, called from JAX as users do. Skipped where
JAX has no GPU (as on every machine here)."""

import pytest

import cuda_flavour


def test_direct_pair_summation_from_jax():
    cuda_flavour.installed_module("corvane")
    result = cuda_flavour.run("""
        import jax
        try:
            gpus = jax.devices("gpu")
        except RuntimeError:
            gpus = []
        if not gpus:
            print(json.dumps("no gpu"))
            raise SystemExit
        jax.config.update("jax_enable_x64", True)
        import corvane
        from pair_reference import direct_sums, random_points

        jax.ffi.register_ffi_target("corvane_direct", corvane.DirectPairSummation(),
                                    platform="CUDA")

        def direct(pos_mass, eps, kind, block_size):
            call = jax.ffi.ffi_call("corvane_direct",
                                    jax.ShapeDtypeStruct(pos_mass.shape, pos_mass.dtype))
            return np.asarray(call(
                jax.device_put(pos_mass, gpus[0]),
                jax.device_put(np.array([eps], pos_mass.dtype), gpus[0]),
                remove_self_interaction=np.bool_(True), kahan=np.bool_(True),
                radial_kernel_kind=np.int32(kind), block_size=np.uint64(block_size)))

        failures = []
        for dtype in (np.float32, np.float64):
            for kind in (0, 1, 2):
                pos_mass = random_points(np.random.default_rng(kind), 500, 3, dtype)
                outs = [direct(pos_mass, 0.05, kind, b) for b in (32, 128, 1000)]
                if not all((o == outs[0]).all() for o in outs):
                    failures.append(f"{dtype.__name__} kind {kind}: block size changes bits")
                phi, grad, phi_scale, grad_scale = direct_sums(pos_mass, 0.05, kind, True)
                # Also for InverseDistance in double, whose approximate
                # reciprocal square root must not lose half its bits.
                tol = 64 * np.finfo(dtype).eps
                if not ((abs(outs[0][:, 0] - phi) <= tol * phi_scale).all()
                        and (abs(outs[0][:, 1:] - grad) <= tol * grad_scale).all()):
                    failures.append(f"{dtype.__name__} kind {kind}: far from the reference")
        print(json.dumps(failures))
    """)
    if result == "no gpu":
        pytest.skip("JAX sees no GPU here")
    assert result == []
