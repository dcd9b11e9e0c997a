"""Extract pocketfft_hdronly.h from a pinned, hash-checked source distribution.

Usage: fetch_pocketfft.py OUTDIR PROJECT VERSION SHA256 MEMBER

The archive is looked up through the package index's simple API (PEP 691 JSON): the index
named by PIP_INDEX_URL, else PyPI. Only the standard library is used, so this runs inside
any isolated build environment. The archive is accepted only when its SHA-256 equals the
pinned value; a copy is kept in VELTRAX_DOWNLOAD_CACHE (default ~/.cache/veltrax-downloads)
so later builds, isolated or not, need no download.
"""
import hashlib
import io
import json
import os
import ssl
import sys
import tarfile
import urllib.parse
import urllib.request

DEFAULT_INDEX = "https://pypi.org/simple"


def ssl_context():
    # pip's certificate bundle setting, when there is one, is the machine's trust store.
    bundle = os.environ.get("PIP_CERT") or os.environ.get("SSL_CERT_FILE")
    return ssl.create_default_context(cafile=bundle if bundle and os.path.isfile(bundle) else None)


def download(project, filename):
    index = os.environ.get("PIP_INDEX_URL") or DEFAULT_INDEX
    ctx = ssl_context()
    req = urllib.request.Request(index.rstrip("/") + f"/{project}/",
                                 headers={"Accept": "application/vnd.pypi.simple.v1+json"})
    with urllib.request.urlopen(req, timeout=120, context=ctx) as resp:
        files = json.load(resp)["files"]
    entry = next((f for f in files if f["filename"] == filename), None)
    if entry is None:
        sys.exit(f"fetch_pocketfft: {filename} not found on {index}")
    url = urllib.parse.urljoin(resp.geturl(), entry["url"])
    with urllib.request.urlopen(url, timeout=600, context=ctx) as resp:
        return resp.read()


def main():
    outdir, project, version, sha256, member = sys.argv[1:6]
    filename = f"{project}-{version}.tar.gz"
    cache_dir = os.environ.get("VELTRAX_DOWNLOAD_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "veltrax-downloads")
    cached = os.path.join(cache_dir, filename)
    blob = None
    if os.path.isfile(cached):
        with open(cached, "rb") as fh:
            blob = fh.read()
        if hashlib.sha256(blob).hexdigest() != sha256:
            blob = None
    if blob is None:
        blob = download(project, filename)
        digest = hashlib.sha256(blob).hexdigest()
        if digest != sha256:
            sys.exit(f"fetch_pocketfft: SHA-256 mismatch for {filename}: {digest}")
        try:
            os.makedirs(cache_dir, exist_ok=True)
            with open(cached + ".tmp", "wb") as fh:
                fh.write(blob)
            os.replace(cached + ".tmp", cached)
        except OSError:
            pass  # a read-only home only costs the next build a download
    with tarfile.open(fileobj=io.BytesIO(blob), mode="r:gz") as tar:
        data = tar.extractfile(f"{project}-{version}/{member}").read()
    os.makedirs(outdir, exist_ok=True)
    tmp = os.path.join(outdir, "pocketfft_hdronly.h.tmp")
    with open(tmp, "wb") as fh:
        fh.write(data)
    os.replace(tmp, os.path.join(outdir, "pocketfft_hdronly.h"))


if __name__ == "__main__":
    main()
