"""The posterior samples of a fit from emcee's ensemble sampler (a method
of ``Fit``) and the autocorrelation time of its chain."""

from __future__ import annotations

import math

import numpy as np

from .problem import AUTOCORRELATION_TIMES



def _autocorrelation(sampler):
    """emcee's integrated autocorrelation time of the chain so far, the
    largest over the parameters, in steps, and whether the chain is at least
    AUTOCORRELATION_TIMES of it long (emcee's own test of a trustworthy
    estimate); (None, False) while no estimate can be made."""
    import emcee
    try:
        return float(np.max(sampler.get_autocorr_time(tol=AUTOCORRELATION_TIMES))), True
    except emcee.autocorr.AutocorrError:
        tau = sampler.get_autocorr_time(tol=0, quiet=True)
    except (ValueError, FloatingPointError):
        return None, False
    tau = float(np.max(tau))
    return (tau if math.isfinite(tau) and tau > 0 else None), False


class _Mcmc:
    """The MCMC stage, for ``Fit``."""

    def _mcmc(self):
        import emcee
        ndim, nw = len(self.p.free), self.mcmc_walkers
        rng = np.random.RandomState(self.seed)
        err = np.array([self.results["uncertainty"][n] for n in self.p.names])
        scale = np.where(np.isfinite(err) & (err > 0), err, 0.01 * (self.p.hi - self.p.lo))
        start = self.best + 0.5 * scale * rng.standard_normal((nw, ndim))
        start = np.clip(start, self.p.lo + 1e-9 * (self.p.hi - self.p.lo),
                        self.p.hi - 1e-9 * (self.p.hi - self.p.lo))

        def log_prob(X):
            X = np.atleast_2d(X)
            inside = np.all((X >= self.p.lo) & (X <= self.p.hi), axis=1)
            out = np.full(len(X), -np.inf)
            if inside.any():
                evs = self.evaluate(X[inside], "mcmc", quiet=True)
                out[inside] = [-0.5 * e["chi_square"] for e in evs]
            return out

        sampler = emcee.EnsembleSampler(nw, ndim, log_prob, vectorize=True)
        sampler.random_state = rng.get_state()
        with self.progress.steps(self.mcmc_steps) as shown:
            told = ""  # the autocorrelation time, estimated every 10 steps
            for k, _ in enumerate(sampler.sample(start, iterations=self.mcmc_steps), 1):
                if k % 10 == 0 or k == self.mcmc_steps:
                    tau, enough = _autocorrelation(sampler)
                    if tau is not None:
                        told = f", autocorrelation time {tau:.3g} steps" + (
                            "" if enough else f" (the chain is {k / tau:.3g} of them)")
                shown.update(k, note=f"acceptance {np.mean(sampler.acceptance_fraction):.2f}"
                             + told)
            shown.close(last_line=True)
        burn = self.mcmc_steps // 2
        tau, enough = _autocorrelation(sampler)
        if not enough:
            self.progress.say(
                f"warning: the chain of {self.mcmc_steps} steps is "
                + (f"{self.mcmc_steps / tau:.3g} autocorrelation times ({tau:.3g} steps)"
                   if tau is not None else "too short for an autocorrelation time")
                + f"; the samples and their contours want at least {AUTOCORRELATION_TIMES} "
                  "(--mcmc-steps)")
        chain = sampler.get_chain(discard=burn, flat=True)
        self.samples = chain
        self.results["mcmc"] = {
            "walkers": nw, "steps": self.mcmc_steps, "burn_in": burn,
            "acceptance": float(np.mean(sampler.acceptance_fraction)),
            "autocorrelation_time": tau, "autocorrelation_times": (
                self.mcmc_steps / tau if tau else None),
            "mean": dict(zip(self.p.names, chain.mean(axis=0).tolist())),
            "std": dict(zip(self.p.names, chain.std(axis=0).tolist())),
            "quantiles_16_50_84": {n: np.percentile(chain[:, i], [16, 50, 84]).tolist()
                                   for i, n in enumerate(self.p.names)},
            "samples": chain.tolist()}

    # -- products
