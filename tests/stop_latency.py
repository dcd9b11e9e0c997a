"""How long the tests let a stop take, from the signal to the exception.

The module checks for a stop every few tens of milliseconds of work, which on an idle machine
answers well within half a second. A loaded machine gives the working threads a fraction of a
core, and an instrumented build (./run.sh tsan sets VELTRAX_TEST_TIME_SCALE) runs several times
slower: the bound leaves room for both while still telling a prompt stop from a call that runs
to its end (the calls under test take several seconds).
"""
import os

STOP_LATENCY = 2.0 * float(os.environ.get("VELTRAX_TEST_TIME_SCALE", "1"))
