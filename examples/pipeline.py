"""Example pipeline over a synthetic SAM acquisition.

Run with ./run.sh example. Each step prints what it did.
"""
import numpy as np

import _veltrax as vx


def step(title):
    print(f"\n== {title}")


def main():
    rng = np.random.default_rng(7)
    step("module")
    print(vx.__doc__)


if __name__ == "__main__":
    main()
