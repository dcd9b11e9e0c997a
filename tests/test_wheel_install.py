"""The self-contained wheel on a machine without the libraries it bundles.

Runs only when VELTRAX_TEST_WHEEL asks for it (CI does): a wheel path, or `1` for the
newest manylinux wheel in dist/ (./run.sh wheel). Needs root, debootstrap and unshare; the
bare Debian 12 root is cached outside the checkout and made when missing."""
import glob
import os
import shlex
import shutil
import subprocess
import tempfile

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ASKED = os.environ.get("VELTRAX_TEST_WHEEL", "")

pytestmark = pytest.mark.skipif(not ASKED, reason="set VELTRAX_TEST_WHEEL=1 (or a wheel path) to try the wheel")


def wheel_under_test():
    if ASKED not in ("1", "dist"):
        assert os.path.isfile(ASKED), f"VELTRAX_TEST_WHEEL names no file: {ASKED}"
        return os.path.abspath(ASKED)
    wheels = sorted(glob.glob(os.path.join(REPO, "dist", "veltrax-*-manylinux*.whl")), key=os.path.getmtime)
    assert wheels, "no manylinux wheel in dist/: run ./run.sh wheel"
    return wheels[-1]


@pytest.fixture(scope="module")
def debian_root():
    assert os.geteuid() == 0, "making and entering the Debian root needs root"
    for tool in ("debootstrap", "unshare", "chroot"):
        assert shutil.which(tool), f"{tool} is missing"
    out = subprocess.run([os.path.join(REPO, "packaging", "debian12_root.sh")], capture_output=True, text=True,
                         timeout=1800)
    assert out.returncode == 0, out.stderr[-4000:]
    return out.stdout.strip().splitlines()[-1]


ROOT_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def in_root(root, script, timeout):
    """Runs a shell script inside `root` with its own /proc, the host's /dev, and the host's
    name resolution and certificate bundle (so pip reaches the package index the way the
    host does), in a clean environment. The mounts live in a private mount namespace and
    vanish with it."""
    bundle = next((b for b in (os.environ.get("PIP_CERT"), os.environ.get("SSL_CERT_FILE"), ROOT_BUNDLE)
                   if b and os.path.isfile(b)), None)
    env = ["PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/root", "LANG=C.UTF-8"]
    if os.environ.get("PIP_INDEX_URL"):
        env.append("PIP_INDEX_URL=" + os.environ["PIP_INDEX_URL"])
    r = shlex.quote(root)
    mounts = [f"mount -t proc proc {r}/proc", f"mount --bind /dev {r}/dev",
              f"touch {r}/etc/resolv.conf", f"mount --bind /etc/resolv.conf {r}/etc/resolv.conf"]
    if bundle:
        mounts += [f"mkdir -p {r}/etc/ssl/certs", f"touch {r}{ROOT_BUNDLE}",
                   f"mount --bind {shlex.quote(bundle)} {r}{ROOT_BUNDLE}"]
        env.append("PIP_CERT=" + ROOT_BUNDLE)
    outer = (f"set -e; mount --make-rprivate /; {'; '.join(mounts)}; "
             f"exec chroot {r} /usr/bin/env -i {' '.join(map(shlex.quote, env))} /bin/sh -c {shlex.quote(script)}")
    return subprocess.run(["unshare", "--mount", "--fork", "/bin/sh", "-c", outer], capture_output=True, text=True,
                          timeout=timeout)


def test_wheel_runs_in_a_bare_debian_root(debian_root):
    wheel = wheel_under_test()
    # The root itself must lack what the wheel bundles, or the run proves nothing.
    listed = in_root(debian_root, "dpkg-query -W -f '${Package}\\n'", timeout=120)
    assert listed.returncode == 0, listed.stderr
    assert not [p for p in listed.stdout.split() if p.startswith(("libhdf5", "libdeflate", "libisal"))]

    work = tempfile.mkdtemp(prefix="veltrax-smoke-", dir=os.path.join(debian_root, "tmp"))
    try:
        shutil.copy(wheel, work)
        shutil.copy(os.path.join(REPO, "tests", "wheel_smoke.py"), work)
        inside = "/tmp/" + os.path.basename(work)
        name = os.path.basename(wheel)
        script = (f"set -e; cd {inside}; python3 -m venv venv; "
                  f"venv/bin/python -m pip install -q --disable-pip-version-check './{name}[plot]'; "
                  f"cd /; {inside}/venv/bin/python {inside}/wheel_smoke.py")
        run = in_root(debian_root, script, timeout=1800)
        assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-6000:]
        assert "HDF5 1.14." in run.stdout and "smoke ok" in run.stdout, run.stdout
    finally:
        shutil.rmtree(work, ignore_errors=True)
