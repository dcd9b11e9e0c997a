"""Extract pocketfft_hdronly.h from a pinned, hash-checked source distribution.

Usage: fetch_pocketfft.py OUTDIR PROJECT VERSION SHA256 MEMBER

The archive is looked up on the package index that pip is configured to use
(PIP_INDEX_URL, pip's configuration, else pip's default index) and is accepted
only when its SHA-256 equals the pinned value.
"""
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import urllib.request


def index_url():
    url = os.environ.get("PIP_INDEX_URL")
    if url:
        return url
    try:
        out = subprocess.run([sys.executable, "-m", "pip", "config", "get", "global.index-url"],
                             capture_output=True, text=True, check=False).stdout.strip()
        if out:
            return out
    except OSError:
        pass
    from pip._internal.models.index import PyPI  # pip's own default index
    return PyPI.simple_url


def main():
    outdir, project, version, sha256, member = sys.argv[1:6]
    filename = f"{project}-{version}.tar.gz"
    req = urllib.request.Request(index_url().rstrip("/") + f"/{project}/",
                                 headers={"Accept": "application/vnd.pypi.simple.v1+json"})
    with urllib.request.urlopen(req, timeout=120) as resp:
        files = json.load(resp)["files"]
    entry = next((f for f in files if f["filename"] == filename), None)
    if entry is None:
        sys.exit(f"fetch_pocketfft: {filename} not found on the package index")
    with urllib.request.urlopen(entry["url"], timeout=600) as resp:
        blob = resp.read()
    digest = hashlib.sha256(blob).hexdigest()
    if digest != sha256:
        sys.exit(f"fetch_pocketfft: SHA-256 mismatch for {filename}: {digest}")
    with tarfile.open(fileobj=io.BytesIO(blob), mode="r:gz") as tar:
        data = tar.extractfile(f"{project}-{version}/{member}").read()
    os.makedirs(outdir, exist_ok=True)
    tmp = os.path.join(outdir, "pocketfft_hdronly.h.tmp")
    with open(tmp, "wb") as fh:
        fh.write(data)
    os.replace(tmp, os.path.join(outdir, "pocketfft_hdronly.h"))


if __name__ == "__main__":
    main()
