"""Example pipeline over a synthetic SAM acquisition.

Run with ./run.sh example. Each step prints what it did. The pictures (C-scan, B-scan, A-scan)
go to build/pictures of the checkout, or to the directory given as the first argument.
"""
import os
import pathlib
import sys
import tempfile

import numpy as np

import veltrax as vx
import veltrax.plot


def step(title):
    print(f"\n== {title}")


def metadata_step(rng):
    """Builds an acquisition header and two label sets, then merges the labels by name."""
    step("header and labels")
    header = vx.SAMHeader(scanspline=64, nlines=32, scanlen=512, samplerate=250.0, tzero=1200,
                          resolution=25.0, mode="echo", cellid="demo-1",
                          extra={"operator": "lab", "gain_db": 12.5, "gates": [120, 380]})
    t = header.time()
    print(f"header: {header.nlines} x {header.scanspline} A-scans of {header.scanlen} samples "
          f"at {header.samplerate} MHz, time axis {t[0]:.0f} .. {t[-1]:.0f} ns; hash {header.__hash__():#018x}")
    print(f"header extra: {header.extra}")

    n = header.nlines * header.scanspline
    first = vx.SAMLabels(rng.choice([-1, 0, 1, 2], size=n), ["healthy", "crack", "void"])
    second = vx.SAMLabels(rng.choice([-1, 0, 1, 2], size=n), ["healthy", "Void", "delamination"])
    merged = vx.merge_labels([first, second])
    print(f"labels: {first.class_distribution()} + {second.class_distribution()}")
    print(f"merged by name: {merged.label_names}, {len(merged)} signals, {merged.class_distribution()}")
    merged.relabel({"void": "crack"})
    positives = int((merged.to_binary("crack") == 1).sum())
    print(f"voids relabelled as cracks: {merged.label_names}, {positives} positive signals for 'crack'")
    return header, merged


def synthetic_acquisition(rng, header, labels):
    """A-scans with one echo whose depth varies smoothly over the grid, plus noise."""
    n = header.nlines * header.scanspline
    t = np.arange(header.scanlen, dtype=np.float64)
    lines, cols = np.divmod(np.arange(n), header.scanspline)
    delay = 150 + 40 * np.sin(lines / 5.0) + 20 * np.cos(cols / 7.0)
    echo = np.exp(-(((t - delay[:, None]) / 12.0) ** 2)) * np.sin(0.6 * (t - delay[:, None]))
    data = np.clip(110 * echo + rng.normal(0, 4, (n, header.scanlen)), -128, 127).astype(np.int8)
    return vx.SAMScan.from_data(data, header, samlabels=labels)


def scan_files_step(rng, header, labels, workdir):
    """Writes an acquisition, reopens it lazily, rotates, mirrors and crops it, and saves the result."""
    step("scan files and grid transforms")
    n = header.nlines * header.scanspline
    # The merged set covers two acquisitions; this one takes the first half.
    scan = synthetic_acquisition(rng, header, vx.SAMLabels(labels.labels[:n], labels.label_names))
    raw_path = os.path.join(workdir, "acquisition.h5sam")
    scan.to_h5sam(raw_path)
    print(f"wrote {raw_path}: {len(scan)} A-scans, grid {scan.shape}, {os.path.getsize(raw_path) / 1e6:.2f} MB "
          f"(deflate 3, {scan.data.nbytes / 1e6:.2f} MB raw)")

    lazy = vx.SAMScan.from_file(raw_path, mmap=True)
    print(f"reopened lazily: loaded={lazy.loaded}, {len(lazy)} A-scans, classes {lazy.samlabels.class_distribution()}")
    lazy._rotate(90)
    print(f"rotated 90 degrees clockwise: grid {lazy.shape}, loaded={lazy.loaded}")
    lazy._mirror("x")
    lazy._rectangle_select_ip(8, 56, 4, 28)
    print(f"mirrored left/right and cropped to lines 8..56, columns 4..28: grid {lazy.shape}, {len(lazy)} A-scans")
    grid = scan.data.reshape(scan.nlines, scan.cols, scan.scanlen)
    expected = np.rot90(grid, -1)[:, ::-1][8:56, 4:28].reshape(-1, scan.scanlen)
    print(f"A-scans match NumPy's rot90/flip/slice of the original grid: {np.array_equal(lazy.data, expected)}")
    out_path = os.path.join(workdir, "acquisition_cropped.h5sam")
    lazy.to_h5sam(out_path)
    back = vx.SAMScan(out_path)
    same = np.array_equal(back.data, lazy.data) and list(back.labels) == list(lazy.labels)
    print(f"saved {out_path} and read it back: grid {back.shape}, identical={same}, "
          f"classes {back.samlabels.class_distribution()}")
    return back


def conditioning_step(rng):
    """Filters, normalises, smooths and envelopes a matrix of synthetic A-scans."""
    step("signal conditioning (preprocessing)")
    pp = vx.preprocessing
    fs = 100e6
    t = np.arange(1024) / fs
    depth = rng.uniform(2e-6, 8e-6, size=(256, 1))
    echoes = np.exp(-((t - depth) / 2e-7) ** 2) * np.sin(2 * np.pi * 15e6 * t)
    x = (echoes + 0.2 * rng.standard_normal(echoes.shape)).astype(np.float32)
    band = pp.bp(x, 5e6, 25e6, fs)
    print(f"band-passed {x.shape[0]} signals of {x.shape[1]} samples (5-25 MHz at 100 MHz): "
          f"noise rms {np.std(x[:, :150]):.3f} -> {np.std(band[:, :150]):.3f}")
    low = pp.lp(x, 20e6, fs)
    smooth = pp.savgol(pp.medfilt(low, 5), 11, 3)
    flat = pp.detrend(smooth)
    print(f"low-passed, median (5) and Savitzky-Golay (11, 3) smoothed, detrended: "
          f"mean {float(np.abs(flat.mean(axis=1)).max()):.2e} at most")
    env = pp.moving_average(pp.envelope(band), 9)
    peak = env.argmax(axis=1) / fs
    print(f"envelope peaks found each echo {np.median(peak - depth[:, 0]) * 1e9:.0f} ns late "
          f"(the forward-only filter's delay)")
    norm = pp.normalize(env, "max")
    gated = pp.gate(norm, 100, 900)
    print(f"normalised each envelope to its own maximum (max {norm.max():.2f}) and gated samples "
          f"100..900 -> {gated.shape}")


def time_domain_step(rng):
    """Downsamples, Z-gates and images a synthetic acquisition."""
    step("time-domain operations (SAMScan)")
    lines, cols, scanlen = 40, 60, 1024
    t = np.arange(scanlen)
    surface = 200 + 40 * np.sin(np.linspace(0, 3, cols))[None, :] + 10 * rng.standard_normal((lines, cols))
    x = 115 * np.exp(-((t - surface.reshape(-1, 1)) / 6.0) ** 2) * np.cos(0.7 * t)
    defect = np.zeros((lines, cols), bool)
    defect[10:20, 25:40] = True
    x += defect.reshape(-1, 1) * 60 * np.exp(-((t - surface.reshape(-1, 1) - 180) / 6.0) ** 2)
    data = np.clip(np.rint(x + rng.normal(0, 3, x.shape)), -128, 127).astype(np.int8)
    scan = vx.SAMScan.from_data(data, vx.SAMHeader(cols, lines, scanlen, 200.0, 1000, 25.0))
    print(f"scan {scan.shape}, {scanlen} samples at {scan.header.samplerate} MHz, tzero {scan.header.tzero} ns")
    half = scan._downsampled(2, "decimate")
    print(f"decimated by 2: {half.header.scanlen} samples at {half.header.samplerate} MHz, "
          f"downsample_factor {half.header.downsample_factor}")
    window = half._time_range_select(1500.0, 3500.0)
    print(f"time window 1500-3500 ns: {window.header.scanlen} samples, tzero {window.header.tzero} ns")
    gated = scan._zgate_copy(0.5, 400)
    starts = gated.starts
    aligned = "folded into tzero" if starts is None else f"starts {int(starts.min())}..{int(starts.max())}"
    print(f"Z-gated on the surface echo (threshold 0.5): {gated.header.scanlen} samples, {aligned}")
    # Cut the gated A-scans to their samples 150..250 (between 750 and 1250 ns after the surface echo).
    sub = gated.copy()
    sub.starts = None
    period = 1000.0 / sub.header.samplerate
    below = sub._time_range_select(sub.header.tzero + 150 * period, sub.header.tzero + 250 * period)
    img = below.image("absmax")
    print(f"C-scan 'absmax' of {below.header.scanlen} samples below the surface {img.shape}: "
          f"defect area mean {img[defect].mean():.0f}, elsewhere {img[~defect].mean():.0f}")
    power = scan.image("power")
    print(f"C-scan 'power' {power.shape} {power.dtype}: {float(power.min()):.0f} .. {float(power.max()):.0f}")
    return scan


def pictures_step(scan: vx.SAMScan, outdir: pathlib.Path) -> None:
    """Saves the acquisition with the buried defect and draws its C-scan, a B-scan and an A-scan."""
    step("pictures (veltrax.plot)")
    from matplotlib.figure import Figure

    outdir.mkdir(parents=True, exist_ok=True)
    acquisition = outdir / "synthetic.h5sam"
    scan.to_h5sam(str(acquisition))
    # The defect echo lies 900 ns below the surface echo under lines 10..20, columns 25..40.
    pictures = {
        "cscan.png": lambda ax: veltrax.plot.cscan(acquisition, "absmax", ax, surface=0.5, depth=(750.0, 1250.0)),
        "bscan.png": lambda ax: veltrax.plot.bscan(acquisition, line=15, ax=ax),
        "ascan.png": lambda ax: veltrax.plot.ascan(acquisition, 15, 30, ax, envelope=True),
    }
    for name, draw in pictures.items():
        fig = Figure(figsize=(8, 6), layout="constrained")
        ax = draw(fig.add_subplot())
        fig.savefig(outdir / name)
        print(f"{', '.join(ax.get_title().splitlines())} -> {outdir / name}")
    print(f"try: veltrax info {acquisition}   (or veltrax cscan/bscan/ascan/convert/import/view, each with --help)")
    data_in_and_out_step(acquisition, outdir)
    viewer_step(acquisition, outdir)


def data_in_and_out_step(acquisition: pathlib.Path, outdir: pathlib.Path) -> None:
    """Reads single A-scans without loading the file, imports a raw array, writes C-scans as data
    and shows the errors a user gets for a missing or mistaken file."""
    step("data in and out (partial reads, import, C-scan data, errors)")
    import contextlib
    import io

    import veltrax.cli

    lazy = vx.SAMScan(str(acquisition), mmap=True)
    one = lazy[15, 30]
    print(f"A-scan (15, 30) of a lazy scan: {one.shape[-1]} samples read from the chunk holding it, "
          f"loaded={lazy.loaded}")
    raw = outdir / "imported.npy"
    np.save(raw, (np.arange(8 * 10 * 64, dtype=np.int16).reshape(8, 10, 64) % 600) - 300)
    said = io.StringIO()
    with contextlib.redirect_stdout(said):
        veltrax.cli.main(["import", str(raw), "-o", str(outdir / "imported.h5sam"), "--samplerate", "200"])
    imported = vx.SAMScan(str(outdir / "imported.h5sam"))
    print(f"veltrax import of an int16 .npy: {said.getvalue().strip().splitlines()[-1]}; "
          f"range {imported.data.min()} .. {imported.data.max()}, scale recorded: "
          f"{imported.header.extra.get('import_scale')}")
    from veltrax.export import write_cscan

    image = vx.SAMScan(str(acquisition))._time_range_select(3000.0, 3500.0).image("absmax")
    gate = {"mode": "absmax", "window_ns": [3000.0, 3500.0]}
    written = [write_cscan(outdir / f"cscan_data.{fmt}", image, pixel_mm=0.025, gate=gate, units="counts")
               for fmt in ("tiff", "npy", "csv")]
    print("C-scan 3000-3500 ns as data with its mm scale and gate: " + ", ".join(p.name for p in written))
    renamed = outdir / "renamed.h5samd"
    renamed.write_bytes(acquisition.read_bytes())
    for wrong, load in ((outdir / "missing.h5sam", vx.SAMScan), (renamed, vx.SAMDataset.load)):
        try:
            load(str(wrong))
        except RuntimeError as e:  # a missing file's error is also a FileNotFoundError
            kind = "FileNotFoundError" if isinstance(e, FileNotFoundError) else "RuntimeError"
            print(f"opening {wrong.name}: {kind}: {str(e).splitlines()[0][:120]}")


def viewer_step(acquisition: pathlib.Path, outdir: pathlib.Path) -> None:
    """Starts `veltrax view` on the acquisition without a browser window and photographs its page
    in a headless Chromium (Debian's, driven by Playwright; needs veltrax[view])."""
    step("viewer (veltrax view)")
    import socket
    import subprocess

    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        print("skipped: the screenshot needs playwright (pip install playwright) and chromium (apt)")
        return
    if not os.path.exists("/usr/bin/chromium"):
        print("skipped: the screenshot needs Debian's chromium (apt-get install chromium)")
        return
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen([sys.executable, "-m", "veltrax", "view", "--no-browser", "--port", str(port),
                               str(acquisition)], stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout is not None
        line = ""
        while "serving on" not in line and server.poll() is None:
            line = server.stdout.readline()
        print(line.strip())
        # The browser and its driver run outside any sanitizer preload this script may run under.
        preload = os.environ.pop("LD_PRELOAD", None)
        try:
            p = sync_playwright().start()
        finally:
            if preload is not None:
                os.environ["LD_PRELOAD"] = preload
        try:
            browser = p.chromium.launch(executable_path="/usr/bin/chromium", args=["--no-sandbox"])
            page = browser.new_page(viewport={"width": 1560, "height": 1000})
            page.goto(f"http://127.0.0.1:{port}/")
            page.locator(".vx-header").get_by_text("lines").wait_for(timeout=60000)
            # The buried defect: 900 ns below the surface echo, under lines 10..20, columns 25..40.
            page.locator(".vx-gate-kind").get_by_text("surface").click()
            for field, value in ((".vx-d1 input", "1250"), (".vx-d0 input", "750"), (".vx-line input", "15"),
                                 (".vx-col input", "30")):
                page.locator(field).fill(value)
                page.locator(field).press("Enter")
            page.locator(".vx-envelope input").check()
            page.wait_for_timeout(1500)
            out = outdir / "viewer.png"
            page.screenshot(path=str(out))
            browser.close()
        finally:
            p.stop()
        print(f"viewer page with the C-scan 750-1250 ns below the surface and the A-scan at line 15, "
              f"column 30 -> {out}")
    finally:
        server.terminate()
        server.wait(10)


def synthetic_scan(rng, nlines, cols, scanlen, names):
    """A scan of decaying echoes at varying depths, labelled with random classes."""
    t = np.arange(scanlen)
    depth = rng.integers(scanlen // 8, scanlen // 2, size=(nlines * cols, 1))
    u = t[None, :] - depth
    signals = 100 * np.exp(-np.abs(u) / 20.0) * np.cos(0.5 * u) + rng.normal(0, 2, (nlines * cols, scanlen))
    header = vx.SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=250.0, tzero=0,
                          resolution=25.0)
    labels = vx.SAMLabels(rng.choice([0, 1, 2], size=nlines * cols), names)
    return vx.SAMScan.from_data(np.clip(signals, -128, 127).astype(np.int8), header, samlabels=labels)


def dataset_step(rng):
    """Pools two scans into a dataset, preprocesses it, saves, reloads and converts scan files directly."""
    step("dataset")
    a = synthetic_scan(rng, 16, 24, 400, ["healthy", "crack", "void"])
    b = synthetic_scan(rng, 12, 20, 320, ["healthy", "Void", "delamination"])
    ds = vx.SAMDataset([a, b], pad_value=0.0)
    print(f"pooled {ds.cube_counts} A-scans into X {ds.X.shape} float32 (scan lengths {ds.scanlens}, "
          f"padded to {ds.maxlen}); classes {ds.dataset_label_names}: {ds.class_distribution()}")
    sp = ds.spatial
    print(f"provenance of row {len(sp) - 1}: cube {sp.idx[-1]} at x = {sp.x[-1]:.3f} mm, y = {sp.y[-1]:.3f} mm")

    ds._preprocess("bp", cutoff_low=10e6, cutoff_high=60e6, fs=250e6)
    ds._preprocess("envelope")
    ds._preprocess("gate", start=40, end=296)
    ds._preprocess("normalize", mode="max")
    print(f"band-passed, enveloped, gated to {ds.maxlen} samples and normalised: X in "
          f"[{ds.X.min():.2f}, {ds.X.max():.2f}]")
    ds.Z = ds.X.reshape(ds.num_samples, -1, 8).mean(axis=2)  # a coarse feature matrix
    order = rng.permutation(ds.num_samples)
    ds.train_indices, ds.test_indices = order[: ds.num_samples * 4 // 5], order[ds.num_samples * 4 // 5:]
    print(f"features Z {ds.Z.shape}; {len(ds.train_indices)} rows for training; cube 1 as an array "
          f"{ds.get_cube_X(1).shape}, its labels {ds.get_cube_labels(1).shape}")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "pooled.h5samd")
        ds.save(path)
        back = vx.SAMDataset.load(path)
        same = np.array_equal(back.X, ds.X) and back.Z is not None and np.array_equal(back.Z, ds.Z)
        split_kept = np.array_equal(back.train_indices, ds.train_indices)
        print(f"saved {os.path.getsize(path) / 1024:.0f} KiB to .h5samd and reloaded: X and Z identical: {same}; "
              f"train/test split restored: {split_kept}")

        paths = []
        for name, scan in (("a", a), ("b", b)):
            paths.append(os.path.join(tmp, f"{name}.h5sam"))
            scan.to_h5sam(paths[-1])
        converted = vx.SAMDataset.convert_from_paths(paths, os.path.join(tmp, "converted.h5samd"))
        pooled_again = vx.SAMDataset([a, b])
        print(f"converted {len(paths)} .h5sam files one at a time: X {converted.X.shape}, equal to pooling in "
              f"memory: {np.array_equal(converted.X, pooled_again.X)}, labels {converted.dataset_label_names}")
    return ds


def training_step(ds, workdir):
    """Lazy reads of a .h5samd file, a few training steps through the PyTorch dataset, and Dask workers."""
    step("training and scale-out")
    path = os.path.join(workdir, "train.h5samd")
    ds.save(path)
    with vx.io.open_h5samd(path) as f:
        rows = [7, 0, 7, len(f) - 1]
        batch = f.X[rows, :16]
        print(f"opened {os.path.basename(path)} lazily: X {f.X.shape} in chunks {f.X.chunks}; rows {rows} "
              f"read on demand equal the pooled matrix: {np.array_equal(batch, ds.X[rows, :16])}; "
              f"split of {len(f.train_indices)}/{len(f.test_indices)} rows")

    import torch
    from torch.utils.data import DataLoader

    from veltrax.torch import ChunkBatchSampler, SAMDDataset

    torch.manual_seed(0)
    train = SAMDDataset(path, target="labels", split="train")
    loader = DataLoader(train, num_workers=2,
                        batch_sampler=ChunkBatchSampler(train, 32, buffer_chunks=2, seed=0, num_workers=2))
    classes = len(ds.dataset_label_names)
    model = torch.nn.Sequential(torch.nn.Linear(train[0][0].numel(), 16), torch.nn.ReLU(),
                                torch.nn.Linear(16, classes))
    opt = torch.optim.Adam(model.parameters(), lr=1e-2)
    epoch_losses = []
    for _ in range(3):
        losses = []
        for x, y in loader:
            loss = torch.nn.functional.cross_entropy(model(x), y)
            opt.zero_grad()
            loss.backward()
            opt.step()
            losses.append(loss.item())
        epoch_losses.append(sum(losses) / len(losses))
    print(f"trained a tiny classifier for {len(epoch_losses)} epochs of {len(losses)} steps on {len(train)} "
          f"training rows (2 DataLoader workers, chunk-shuffled): mean loss per epoch "
          + " -> ".join(f"{v:.3f}" for v in epoch_losses))

    from dask.distributed import Client, LocalCluster

    import veltrax.dask

    scans = []
    for k in range(3):
        scans.append(os.path.join(workdir, f"part{k}.h5sam"))
        synthetic_scan(np.random.default_rng(k), 8, 12, 256, ["healthy", "crack"]).to_h5sam(scans[-1])
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        peaks = veltrax.dask.map_scans(scans, lambda scan: int(np.abs(scan.data).max()), client=client)
        distributed, serial = (os.path.join(workdir, f"{kind}.h5samd") for kind in ("distributed", "serial"))
        veltrax.dask.convert(scans, distributed, client=client)
        vx.io.convert_h5sam_to_h5samd(scans, serial)
        mean = veltrax.dask.from_h5samd(distributed).mean().compute()
    same = np.array_equal(vx.SAMDataset.load(distributed).X, vx.SAMDataset.load(serial).X)
    print(f"on a 2-worker Dask cluster: peak amplitude of each scan {peaks}; converted {len(scans)} .h5sam files "
          f"in parallel, equal to the serial conversion: {same}; "
          f"mean of X computed chunk by chunk {float(mean):.4f}")


def spectra_and_features(scan):
    """Welch PSDs and power spectrograms of every A-scan, and features of the spectra."""
    step("spectra and features")
    freqs, psd = scan.psd(nperseg=128, noverlap=64)
    peak = freqs[np.argmax(psd.mean(axis=0))]
    print(f"Welch PSD of {psd.shape[0]} A-scans: {psd.shape[1]} bins up to {freqs[-1] / 1e6:.0f} MHz, "
          f"mean spectrum peaks at {peak / 1e6:.1f} MHz")
    _, times, sxx = scan.power_spectrogram(64, 32)
    print(f"power spectrogram: {sxx.shape[1]} bins x {sxx.shape[2]} frames per A-scan, "
          f"frame centres {times[0] * 1e9:.0f} .. {times[-1] * 1e9:.0f} ns")
    u = vx.utils
    features = {
        "kurtosis": u.kurt(scan.data.astype(np.float32)),
        "spectral entropy (bits)": u.spectral_entropy(psd),
        "spectral flatness": u.spectral_flatness(psd),
        "spectral centroid (MHz)": u.spectral_centroid(freqs, psd) / 1e6,
        "energy >= 40 MHz / below": u.spectral_energy_ratio(freqs, psd, 40e6),
    }
    for name, values in features.items():
        print(f"  {name:<26s} mean {values.mean():9.4f}   range [{values.min():.4f}, {values.max():.4f}]")


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    picture_dir = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "build" / "pictures"
    rng = np.random.default_rng(7)
    step("module")
    print(f"{vx.__doc__.splitlines()[0]} (version {vx.__version__})")
    header, labels = metadata_step(rng)
    with tempfile.TemporaryDirectory() as workdir:
        scan_files_step(rng, header, labels, workdir)
    conditioning_step(rng)
    pictures_step(time_domain_step(rng), picture_dir)
    ds = dataset_step(rng)
    with tempfile.TemporaryDirectory() as workdir:
        training_step(ds, workdir)
    spectra_and_features(synthetic_acquisition(rng, header, None))


if __name__ == "__main__":
    main()
